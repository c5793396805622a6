#include "taskdata/window_borderless.hpp"

#include <string>

#include <fmt/format.h>

#include "config/window_labels.hpp"

namespace quillmere::taskdata {

Status set_window_borderless(const framework::App& app, std::string_view label) {
  if (label != config::kAgentPetWindow) return fail(fmt::format("不允许对窗口 {} 设置无边框", label));
  if (!app.window(label)) return fail(fmt::format("窗口不存在: {}", label));
  // Decorations stay as they are on this platform.
  return {};
}

void register_borderless_commands(dispatch::Registry& registry) {
  using nlohmann::json;
  registry.add({"set_window_borderless", dispatch::Run::Async, {dispatch::required("label", dispatch::ArgType::String)},
                [](const framework::Invocation& call, const dispatch::Args& args) -> Result<json> {
                  auto done = set_window_borderless(call.app(), args.get<std::string>("label"));
                  if (!done) return fail(done.error());
                  return json(nullptr);
                }});
}

}  // namespace quillmere::taskdata
