/*
 * Registers the auto-type hot-key and answers the commands for auto-type and password copy. The
 * claimed combination is recorded in one HotkeyState per app, which both
 * autotype_register_shortcut and reclaim_hotkey read under its mutex. A key press travels from
 * on_hotkey to a spawned hotkey_task and on to perform_autotype, which autotype_trigger also uses
 * for calls from a window. Code that loads vault entries must wipe their passwords before it
 * returns, even though the outcome here is a failure in either case.
 */
#include "vault/autotype.hpp"

#include <fmt/format.h>

#include "framework/global_shortcuts.hpp"
#include "util/log.hpp"
#include "util/white_space.hpp"
#include "util/white_space.hpp"
#include "vault/session.hpp"
#include "framework/global_shortcuts.hpp"

namespace quillmere::vault::autotype {

namespace {

namespace gs = framework::global_shortcuts;
using nlohmann::json;

constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

// True when both texts name the same combination in the facility's reading.
bool same_combination(const std::string& a, const std::string& b) {
  // A text that does not parse equals nothing, not even itself.
  auto ka = gs::parse(a);
  auto kb = gs::parse(b);
  return ka && kb && *ka == *kb;
}

}  // namespace

std::shared_ptr<HotkeyState> hotkey_state(const framework::App& app) {
  if (auto state = app.state<HotkeyState>()) return state;
  app.manage(std::make_shared<HotkeyState>());  // keeps the first one if two callers race
  // Read back instead of returning the instance made above, so that racing callers share one mutex
  // and one record.
  return app.state<HotkeyState>();
}

Result<json> autotype_register_shortcut(const framework::App& app, std::optional<std::string> shortcut) {
  std::optional<std::string> wanted;
  if (shortcut) {
    std::string trimmed(util::trim_white_space(*shortcut));
    // Blank text leaves wanted empty, which from here on means removing the hot-key.
    if (!trimmed.empty()) wanted = std::move(trimmed);
  }
  // Checked before the lock is taken and before anything is claimed, so a mistyped shortcut leaves
  // the current one in force.
  if (wanted && !framework::global_shortcuts::parse_shortcut(*wanted)) return fail(fmt::format("无法识别的快捷键: {}", *wanted));

  auto state = hotkey_state(app);
  util::PoisonGuard guard(state->mutex);
  if (guard.poisoned()) return fail(fmt::format("autotype 热键状态锁不可用: {}", kPoisoned));
  // Also covers removal when no hot-key is recorded.
  if (wanted == state->shortcut) return nullptr;

  // Another spelling of the combination already held: nothing to claim or release.
  if (wanted && state->shortcut && same_combination(*wanted, *state->shortcut) &&
      gs::is_registered(app, *gs::parse(*state->shortcut))) {
    // Only the spelling on record changes here; the facility keeps its registration.
    state->shortcut = std::move(wanted);
    return nullptr;
  }
  // The new key is claimed before the old one is released, so a refusal leaves the old one working.
  if (wanted) {
    if (auto claimed = gs::register_shortcut(app, *wanted, on_hotkey); !claimed)
      return fail(fmt::format("快捷键 {} 注册失败（可能被系统或其他程序占用）: {}", *wanted, claimed.error()));
  }
  if (state->shortcut) {
    // A failed release is logged and does not undo the change; the record below moves on either
    // way.
    if (auto released = gs::unregister(app, *state->shortcut); !released)
      util::log_line(fmt::format("[autotype] 注销旧热键 {} 失败: {}", *state->shortcut, released.error()));
  }
  state->shortcut = std::move(wanted);
  return nullptr;
}

void reclaim_hotkey(const framework::App& app) {
  // The state's lock is only ever taken on the main thread, so registrations never interleave.
  app.run_on_main_and_wait([&] {
    auto state = hotkey_state(app);
    util::PoisonGuard guard(state->mutex);
    // With no recorded shortcut there is nothing to restore. A poisoned lock ends the attempt
    // without a message.
    if (guard.poisoned() || !state->shortcut) return;
    auto keys = gs::parse(*state->shortcut);
    // A combination the facility still holds is left alone, which makes repeated calls harmless.
    if (!keys || gs::is_registered(app, *keys)) return;
    if (auto claimed = gs::register_shortcut(app, *keys, on_hotkey); !claimed)
      util::log_line(fmt::format("[autotype] 重新注册热键 {} 失败: {}", *state->shortcut, claimed.error()));
  });
}

void on_hotkey(const framework::App& app, const framework::Accelerator&, gs::ShortcutEvent event) {
  // Letting the key go also raises an event; ignoring it keeps one press to one task.
  if (event.state != gs::ShortcutState::Pressed) return;
  // The task may run after this callback has returned, so it captures its own handle and not the
  // reference.
  framework::App handle = app;
  app.runtime().spawn([handle] { hotkey_task(handle); });
}

void hotkey_task(const framework::App& app) {
  // A hot-key press names no entry. There is also no caller to take the error, so it goes to the
  // log.
  Status outcome = perform_autotype(app, std::nullopt);
  if (!outcome) util::log_line(fmt::format("[autotype] 热键触发失败: {}", outcome.error()));
}

Status perform_autotype(const framework::App& app, const std::optional<std::string>&) {
  // The entries are loaded first so that a vault error, if there is one, is reported in preference
  // to the unsupported-platform text.
  auto entries = vault::load_entries_unlocked(app);
  if (!entries) return fail(entries.error());
  vault::wipe_passwords(*entries);
  return fail(std::string(kUnsupported));
}

Result<json> autotype_trigger(const framework::App& app, std::string_view window_label,
                              const std::optional<std::string>& entry_id) {
  // The window is checked before the vault is touched, so a call from another window causes no
  // decryption and is told nothing about the vault's state.
  if (window_label != kTriggerWindow) {
    util::log_line(fmt::format("[autotype] autotype_trigger 拒绝窗口: {}", window_label));
    return fail(dispatch::window_denied_error("autotype_trigger", window_label));
  }
  Status outcome = perform_autotype(app, entry_id);
  if (!outcome) return fail(outcome.error());
  return nullptr;
}

Result<json> autotype_ready(const framework::App& app) {
  auto pool = vault::db_pool(app);
  if (!pool) return fail(pool.error());
  auto user = vault::current_user_id(**pool);
  if (!user) return fail(user.error());
  // Ready means that a session key exists for the current user; no entry is decrypted to find out.
  // A failure to reach the pool or the user is an error, not a false.
  return json(vault::session_key_for_user(*user).has_value());
}

Result<json> autotype_foreground() { return fail(std::string(kUnsupported)); }

Result<json> vault_copy_password(const framework::App& app, const std::string& entry_id) {
  auto entries = vault::load_entries_unlocked(app);
  if (!entries) return fail(entries.error());
  // Stays the answer when no id matches, including for an empty vault.
  std::string answer = "vault:not_found";
  for (const auto& entry : *entries) {
    if (entry.id != entry_id) continue;
    // The password is only tested for emptiness and never leaves this function: an entry with a
    // password gives the clipboard text, one without gives vault:empty_password.
    answer = entry.password.empty() ? "vault:empty_password" : std::string(kClipboardUnsupported);
    // Leaves the loop instead of returning, so that the wipe below is reached on a match as well.
    break;
  }
  vault::wipe_passwords(*entries);
  return fail(std::move(answer));
}

void register_commands(dispatch::Registry& registry) {
  using dispatch::ArgType;
  using dispatch::Run;
  // Run::Sync keeps this command on the main thread, where the hot-key state's lock is taken.
  registry.add({"autotype_register_shortcut", Run::Sync, {dispatch::optional("shortcut", ArgType::String)},
                [](const framework::Invocation& call, const dispatch::Args& args) -> Result<json> {
                  return autotype_register_shortcut(call.app(), args.opt<std::string>("shortcut"));
                }});
  registry.add({"autotype_trigger", Run::Async,
                {dispatch::optional("entryId", ArgType::String), dispatch::optional("delayMs", ArgType::U32)},
                [](const framework::Invocation& call, const dispatch::Args& args) -> Result<json> {
                  // The label comes from the invocation and not from the arguments, so the page
                  // cannot choose what the window check sees.
                  return autotype_trigger(call.app(), call.window_label(), args.opt<std::string>("entryId"));
                }});
  registry.add({"autotype_ready", Run::Async, {},
                [](const framework::Invocation& call, const dispatch::Args&) -> Result<json> {
                  return autotype_ready(call.app());
                }});
  registry.add({"autotype_foreground", Run::Async, {},
                [](const framework::Invocation&, const dispatch::Args&) -> Result<json> { return autotype_foreground(); }});
  registry.add({"vault_copy_password", Run::Async, {dispatch::required("entryId", ArgType::String)},
                [](const framework::Invocation& call, const dispatch::Args& args) -> Result<json> {
                  return vault_copy_password(call.app(), args.get<std::string>("entryId"));
                }});
}

}  // namespace quillmere::vault::autotype
