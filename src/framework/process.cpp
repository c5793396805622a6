#include "framework/process.hpp"
#include "framework/paths.hpp"
#include "util/log.hpp"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace quillmere::framework::process {

Status spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return fail("no program to start");
  std::vector<char*> raw;
  raw.reserve(argv.size() + 1);
  for (const auto& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
  raw.push_back(nullptr);
  // Without DO_NOT_REAP_CHILD GLib starts the program through a short-lived intermediate child that it
  // waits for, so the program itself is adopted by init and never becomes our zombie.
  GError* error = nullptr;
  auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_CHILD_INHERITS_STDIN);
  if (!g_spawn_async(nullptr, raw.data(), nullptr, flags, nullptr, nullptr, nullptr, &error)) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return fail(text);
  }
  return {};
}

namespace {

std::string args_error(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

}  // namespace

void exec_restart_if_requested(const App& app) {
  auto request = app.state<RestartRequest>();
  if (!request || !request->requested.load()) return;
  std::vector<std::string> args = process_arguments();
  if (args.empty()) args.emplace_back("quillmere");
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  ::execv("/proc/self/exe", argv.data());
  util::log_line(fmt::format("[main] 重启失败: {}", std::strerror(errno)));
}

Facility facility() {
  return [](App& app) -> Result<bool> {
    app.manage(std::make_shared<RestartRequest>());
    app.register_plugin_command("plugin:process|exit", [](const Invocation& call) {
      int code = 0;
      const auto& args = call.args();
      if (args.is_object() && args.contains("code") && !args["code"].is_null()) {
        const auto& v = args["code"];
        if (!v.is_number_integer() || v.get<std::int64_t>() < INT32_MIN || v.get<std::int64_t>() > INT32_MAX) {
          call.reject(args_error("exit", "code", fmt::format("invalid type: {}, expected i32", v.type_name())));
          return true;
        }
        code = static_cast<int>(v.get<std::int64_t>());
      }
      call.resolve(nullptr);
      call.app().exit(code);
      return true;
    });
    app.register_plugin_command("plugin:process|restart", [](const Invocation& call) {
      auto app = call.app();
      if (auto request = app.state<RestartRequest>()) request->requested.store(true);
      call.resolve(nullptr);
      app.exit(0);
      return true;
    });
    return true;
  };
}

}  // namespace quillmere::framework::process
