#include "shell/app_commands.hpp"

#include <sys/utsname.h>

#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "shell/open_path.hpp"
#include "taskdata/sync_lock.hpp"
#include "framework/autostart.hpp"
#include "framework/process.hpp"
#include "config/main_mode.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"
#include "util/ascii.hpp"

namespace quillmere::shell::app_commands {

namespace {

// What a link may not hold anywhere: control characters and white space.
bool refused_in_url(char32_t c) {
  return c <= 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

Result<nlohmann::json> null_or(Status s) {
  if (!s) return fail(s.error());
  return nullptr;
}

}  // namespace

std::string get_app_version(const framework::App& app) { return app.context().package.version; }

bool is_e2e_mode_command() { return config::is_e2e_mode(); }

std::string hostname_answer(std::string_view nodename) {
  auto cps = util::utf8::code_points(nodename);
  if (!cps) return "Unknown";
  for (char32_t c : *cps)
    if (!util::is_white_space(c)) return std::string(nodename);
  return "Unknown";
}

std::string get_device_hostname() {
  struct utsname info{};
  if (::uname(&info) != 0) return "Unknown";
  return hostname_answer(info.nodename);
}

Status check_external_url(std::string_view url) {
  const std::string lower = util::ascii_lower(url);
  std::size_t prefix = 0;
  if (lower.size() >= 8 && lower.starts_with("https://"))
    prefix = 8;
  else if (lower.size() >= 7 && lower.starts_with("http://"))
    prefix = 7;
  else
    return fail(kBadUrl);
  auto cps = util::utf8::code_points(url);
  if (!cps) return fail(kBadUrl);
  for (char32_t c : *cps)
    if (refused_in_url(c)) return fail(kBadUrl);
  std::string_view rest = std::string_view(lower).substr(prefix);
  if (rest.substr(0, rest.find_first_of("/?#")).empty()) return fail(kBadUrl);
  return {};
}

Status open_external_url(std::string_view url) {
  if (auto s = check_external_url(url); !s) return s;
  if (auto s = framework::process::spawn_detached({"xdg-open", std::string(url)}); !s)
    return fail(fmt::format("打开链接失败: {}", s.error()));
  return {};
}

Status open_logs_folder(const framework::App& app) {
  auto data = app.data_dir();
  if (!data) return fail(data.error());
  const std::filesystem::path dir = *data / "logs";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The answer stays null either way; showing the folder is what the user asked for.
  if (!ec) {
    if (auto s = framework::process::spawn_detached({"xdg-open", dir.string()}); !s)
      util::log_line(fmt::format("[main] 打开日志目录失败: {}", s.error()));
  }
  return {};
}

Status set_autostart_enabled(const framework::App& app, bool enabled) {
  auto launcher = app.state<framework::autostart::AutoLaunch>();
  if (!launcher) return fail("the autostart facility is not registered");
  return enabled ? launcher->enable() : launcher->disable();
}

Result<bool> is_autostart_enabled(const framework::App& app) {
  auto launcher = app.state<framework::autostart::AutoLaunch>();
  if (!launcher) return fail("the autostart facility is not registered");
  return launcher->is_enabled();
}

Status send_report_now(const framework::App& app, std::string_view report_type, framework::Clock& clock) {
  nlohmann::ordered_json payload = {{"type", std::string(report_type)}, {"date", clock.now_ms()}};
  return app.emit("open-report-preview", payload);
}

void register_commands(dispatch::Registry& registry) {
  using dispatch::ArgType;
  using framework::Invocation;
  using Answer = Result<nlohmann::json>;
  const auto sync = dispatch::Run::Sync;

  registry.add({"get_app_version", sync, {}, [](const Invocation& call, const dispatch::Args&) -> Answer {
                  return get_app_version(call.app());
                }});
  registry.add({"is_e2e_mode_command", sync, {},
                [](const Invocation&, const dispatch::Args&) -> Answer { return is_e2e_mode_command(); }});
  registry.add({"get_device_hostname", sync, {},
                [](const Invocation&, const dispatch::Args&) -> Answer { return get_device_hostname(); }});
  registry.add({"open_external_url", sync, {dispatch::required("url", ArgType::String)},
                [](const Invocation&, const dispatch::Args& args) -> Answer {
                  return null_or(open_external_url(args.get<std::string>("url")));
                }});
  registry.add({"open_path", sync, {dispatch::required("path", ArgType::String)},
                [](const Invocation&, const dispatch::Args& args) -> Answer {
                  return null_or(open_path(args.get<std::string>("path")));
                }});
  registry.add({"open_logs_folder", sync, {}, [](const Invocation& call, const dispatch::Args&) -> Answer {
                  return null_or(open_logs_folder(call.app()));
                }});
  registry.add({"set_autostart_enabled", sync, {dispatch::required("enabled", ArgType::Bool)},
                [](const Invocation& call, const dispatch::Args& args) -> Answer {
                  return null_or(set_autostart_enabled(call.app(), args.get<bool>("enabled")));
                }});
  registry.add({"is_autostart_enabled", sync, {}, [](const Invocation& call, const dispatch::Args&) -> Answer {
                  auto on = is_autostart_enabled(call.app());
                  if (!on) return fail(on.error());
                  return *on;
                }});
  registry.add({"send_report_now", sync, {dispatch::required("reportType", ArgType::String)},
                [](const Invocation& call, const dispatch::Args& args) -> Answer {
                  return null_or(
                      send_report_now(call.app(), args.get<std::string>("reportType"), *framework::system_clock()));
                }});
  registry.add({"quit_app", sync, {}, [](const Invocation& call, const dispatch::Args&) -> Answer {
                  taskdata::release_sync_lock_and_exit(call.app());
                  return nullptr;
                }});
}

}  // namespace quillmere::shell::app_commands
