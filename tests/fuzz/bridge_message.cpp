// The bridge message reader and the dispatcher's argument decoding against every registered command.
// A message that reads, written again from what was read, reads the same, both written compactly and
// spread over lines (which the short path for calls without arguments never takes); its arguments are decoded
// against the command it names, or (for an unknown name) against a registered command picked from the
// name, so every command's parameters meet arbitrary bodies. Decoded arguments hold every required
// parameter, and decoding what was decoded gives the same arguments.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/gtk/bridge.hpp"
#include "fuzz_check.hpp"
#include "dispatch/invoke.hpp"
#include "shell/commands_registry.hpp"

using namespace quillmere;

namespace {
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kPage = "quillmere://localhost/index.html?window=main";

// The declared parameters that come from the body, with their decoded values.
nlohmann::json body_of(const quillmere::dispatch::CommandSpec& spec, const quillmere::dispatch::Args& args) {
  nlohmann::json body = nlohmann::json::object();
  for (const auto& param : spec.params)
    if (param.type != quillmere::dispatch::ArgType::State)
      if (const auto* value = args.find(param.key)) body[param.key] = *value;
  return body;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string origin = framework::gtk::bridge::message_origin(kPage);
  auto call = framework::gtk::bridge::read_message(fuzz::text(data, size), kToken, origin);
  if (!call) return 0;
  FUZZ_CHECK(!call->command.empty() && !call->args.is_null());
  const nlohmann::json written = nlohmann::json::array({call->command, call->args});
  for (int indent : {-1, 1}) {
    const std::string message = std::string(kToken) + "\n" + std::string(kPage) + "\n" + written.dump(indent);
    auto again = framework::gtk::bridge::read_message(message, kToken, origin);
    FUZZ_CHECK(again && again->command == call->command && again->args == call->args);
  }

  static const auto commands = quillmere::shell::program_registry().all();
  auto spec = quillmere::shell::program_registry().find(call->command);
  if (!spec) spec = commands[std::hash<std::string>{}(call->command) % commands.size()];
  const auto registered = [](const quillmere::dispatch::Param&) { return true; };
  auto args = quillmere::dispatch::decode_args(*spec, call->args, registered);
  if (!args) return 0;
  for (const auto& param : spec->params)
    if (!param.optional && param.type != quillmere::dispatch::ArgType::State) FUZZ_CHECK(args->has(param.key));
  const nlohmann::json body = body_of(*spec, *args);
  auto decoded_again = quillmere::dispatch::decode_args(*spec, body, registered);
  FUZZ_CHECK(decoded_again && body_of(*spec, *decoded_again) == body);
  return 0;
}
