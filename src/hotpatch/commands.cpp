#include "hotpatch/commands.hpp"

#include "hotpatch/settings.hpp"
#include "hotpatch/state.hpp"
#include "hotpatch/update.hpp"

namespace quillmere::hotpatch {

using nlohmann::json;

namespace {

json optional_json(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

HotpatchState current_state(const framework::App& app) {
  auto root = hotpatch_root(app);
  return root ? read_state(*root) : HotpatchState{};
}

Result<json> null_or(Status status) {
  if (!status) return fail(status.error());
  return json(nullptr);
}

}  // namespace

nlohmann::ordered_json hotpatch_state(const framework::App& app) {
  BootSnapshot boot = boot_state_snapshot(app);
  HotpatchState state = current_state(app);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["shellVersion"] = app.context().package.version;
  out["appliedVersion"] = optional_json(state.applied_version);
  out["pending"] = state.pending;
  out["bannedPatchVersion"] = optional_json(state.banned_patch_version);
  out["active"] = boot.active;
  return out;
}

nlohmann::ordered_json hotpatch_boot(const framework::App& app) {
  BootSnapshot boot = boot_state_snapshot(app);
  HotpatchState state = current_state(app);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["active"] = boot.active;
  out["baseUrl"] = boot.active ? std::string(kPatchOrigin) : std::string();
  out["patchVersion"] = optional_json(boot.patch_version);
  out["shellVersion"] = app.context().package.version;
  out["appliedVersion"] = optional_json(state.applied_version);
  return out;
}

Status hotpatch_disable(const framework::App& app) {
  auto root = hotpatch_root(app);
  if (!root) return {};
  auto written = update_state(app, *root, [&](HotpatchState& state) {
    state.pending = false;
    state.boot_count_since_confirm = 0;
    quarantine_current(app, *root, state, "用户回退内置版本");
    return true;
  });
  if (!written) return written;
  if (auto boot = app.state<BootState>()) {
    std::lock_guard lock(boot->mutex);
    boot->patch_version.reset();
    boot->active = false;
  }
  append_log(app, "用户回退内置版本");
  return {};
}

Status hotpatch_confirm_ok(const framework::App& app) {
  auto root = hotpatch_root(app);
  if (!root) return {};
  bool confirmed = false;
  auto written = update_state(app, *root, [&](HotpatchState& state) {
    if (!state.pending) return false;
    state.pending = false;
    state.boot_count_since_confirm = 0;
    confirmed = true;
    return true;
  });
  if (!written) return written;
  if (confirmed) append_log(app, "补丁页挂载确认（pending 清除）");
  return {};
}

void register_commands(dispatch::Registry& registry) {
  registry.add({"hotpatch_state", dispatch::Run::Sync, {},
                [](const framework::Invocation& call, const dispatch::Args&) -> Result<nlohmann::ordered_json> {
                  return hotpatch_state(call.app());
                }});
  registry.add({"hotpatch_boot", dispatch::Run::Sync, {},
                [](const framework::Invocation& call, const dispatch::Args&) -> Result<nlohmann::ordered_json> {
                  return hotpatch_boot(call.app());
                }});
  registry.add({"hotpatch_disable", dispatch::Run::Sync, {},
                [](const framework::Invocation& call, const dispatch::Args&) -> Result<json> {
                  return null_or(hotpatch_disable(call.app()));
                }});
  registry.add({"hotpatch_confirm_ok", dispatch::Run::Sync, {},
                [](const framework::Invocation& call, const dispatch::Args&) -> Result<json> {
                  return null_or(hotpatch_confirm_ok(call.app()));
                }});
  registry.add({"hotpatch_check", dispatch::Run::Async, {},
                [](const framework::Invocation& call, const dispatch::Args&) -> Result<nlohmann::ordered_json> {
                  auto app = call.app();
                  auto result = hotpatch_check(app, feed_url(app));
                  if (!result) return fail(result.error());
                  return to_json(*result);
                }});
  registry.add({"hotpatch_apply", dispatch::Run::Async, {},
                [](const framework::Invocation& call, const dispatch::Args&) -> Result<json> {
                  auto app = call.app();
                  auto version = hotpatch_apply(app, feed_url(app));
                  if (!version) return fail(version.error());
                  return json(*version);
                }});
  registry.add({"hotpatch_e2e_seed", dispatch::Run::Async,
                {dispatch::required("version", dispatch::ArgType::String), dispatch::required("zipB64", dispatch::ArgType::String)},
                [](const framework::Invocation& call, const dispatch::Args& args) -> Result<json> {
                  return null_or(hotpatch_e2e_seed(call.app(), args.get<std::string>("version"),
                                                   args.get<std::string>("zipB64")));
                }});
}

}  // namespace quillmere::hotpatch
