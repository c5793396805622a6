/*
 * Binds the three network commands to the dispatcher: each handler takes its arguments, makes one
 * call and turns the result into JSON or passes the error text on. No limits are given here, so
 * the defaults of the declarations apply.
 */
#include "taskdata/network.hpp"

namespace quillmere::taskdata {

void register_network_commands(dispatch::Registry& registry) {
  registry.add({"check_update", dispatch::Run::Async, {},
                [](const framework::Invocation& call, const dispatch::Args&) -> Result<nlohmann::ordered_json> {
                  auto r = check_update(call.app());
                  if (!r) return fail(r.error());
                  return to_json(*r);
                }});
  registry.add({"diagnose_sync_connection",
                dispatch::Run::Async,
                {dispatch::required("url", dispatch::ArgType::String), dispatch::required("insecure", dispatch::ArgType::Bool)},
                [](const framework::Invocation&, const dispatch::Args& args) -> Result<nlohmann::json> {
                  auto r = diagnose_sync_connection(args.get<std::string>("url"), args.get<bool>("insecure"));
                  if (!r) return fail(r.error());
                  return nlohmann::json(*r);
                }});
  dispatch::Param relay_args = dispatch::required("args", dispatch::ArgType::Object);
  // Runs the same parser as the handler but keeps only its error, so malformed relay arguments are
  // reported as an argument error.
  relay_args.refine = [](const nlohmann::json& v) -> std::optional<std::string> {
    auto parsed = parse_ai_local_post_args(v);
    if (!parsed) return parsed.error();
    return std::nullopt;
  };
  registry.add({"ai_local_post", dispatch::Run::Async, {relay_args},
                [](const framework::Invocation&, const dispatch::Args& args) -> Result<nlohmann::ordered_json> {
                  // Decoded again because the check above does not hand over its parsed value.
                  auto parsed = parse_ai_local_post_args(args.get<nlohmann::json>("args"));
                  if (!parsed) return fail(parsed.error());
                  auto r = ai_local_post(*parsed);
                  if (!r) return fail(r.error());
                  // A relayed HTTP error status is still an answer here: the number is passed on,
                  // and only a failed Result becomes a command error.
                  return nlohmann::ordered_json{{"status", r->status}, {"body", r->body}};
                }});
}

}  // namespace quillmere::taskdata
