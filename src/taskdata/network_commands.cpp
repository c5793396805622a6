#include "taskdata/network.hpp"

namespace quillmere::commands {

void register_network_commands(invoke::Registry& registry) {
  registry.add({"check_update", invoke::Run::Async, {},
                [](const framework::Invocation& call, const invoke::Args&) -> Result<nlohmann::ordered_json> {
                  auto r = check_update(call.app());
                  if (!r) return fail(r.error());
                  return to_json(*r);
                }});
  registry.add({"diagnose_sync_connection",
                invoke::Run::Async,
                {invoke::required("url", invoke::ArgType::String), invoke::required("insecure", invoke::ArgType::Bool)},
                [](const framework::Invocation&, const invoke::Args& args) -> Result<nlohmann::json> {
                  auto r = diagnose_sync_connection(args.get<std::string>("url"), args.get<bool>("insecure"));
                  if (!r) return fail(r.error());
                  return nlohmann::json(*r);
                }});
  invoke::Param relay_args = invoke::required("args", invoke::ArgType::Object);
  relay_args.refine = [](const nlohmann::json& v) -> std::optional<std::string> {
    auto parsed = parse_ai_local_post_args(v);
    if (!parsed) return parsed.error();
    return std::nullopt;
  };
  registry.add({"ai_local_post", invoke::Run::Async, {relay_args},
                [](const framework::Invocation&, const invoke::Args& args) -> Result<nlohmann::ordered_json> {
                  auto parsed = parse_ai_local_post_args(args.get<nlohmann::json>("args"));
                  if (!parsed) return fail(parsed.error());
                  auto r = ai_local_post(*parsed);
                  if (!r) return fail(r.error());
                  return nlohmann::ordered_json{{"status", r->status}, {"body", r->body}};
                }});
}

}  // namespace quillmere::commands
