// Auto-type and password copy. On this platform typing into another window, asking for the foreground
// window and writing the clipboard are not available: after their own checks these answer the
// unsupported-platform texts. What works fully is the hot-key (claimed through the global-shortcut
// facility; each press starts one task that logs the outcome) and the readiness query.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/window_labels.hpp"
#include "dispatch/invoke.hpp"
#include "framework/app.hpp"
#include "framework/global_shortcuts.hpp"
#include "util/poisonable_mutex.hpp"
#include "util/result.hpp"

namespace quillmere::vault::autotype {

inline constexpr std::string_view kTriggerWindow = config::kDynamicIslandWindow;
inline constexpr std::string_view kUnsupported = "autotype:unsupported_platform";
inline constexpr std::string_view kClipboardUnsupported = "clipboard:unsupported_platform";

// The hot-key now claimed for auto-type (its trimmed text). One per app, created on first use; its
// lock is held across the facility's claim and release, on the main thread.
struct HotkeyState {
  util::PoisonableMutex mutex;
  std::optional<std::string> shortcut;
};
std::shared_ptr<HotkeyState> hotkey_state(const framework::App& app);

// The synchronous command (main thread): absent, null or blank removes the hot-key.
Result<nlohmann::json> autotype_register_shortcut(const framework::App& app, std::optional<std::string> shortcut);
// Claims the recorded hot-key again when the facility no longer holds it (after a release of every
// combination); a failure is written to standard error.
void reclaim_hotkey(const framework::App& app);

void on_hotkey(const framework::App& app, const framework::Accelerator& keys,
               framework::global_shortcuts::ShortcutEvent event);
void hotkey_task(const framework::App& app);
// Always a failure on this platform: the vault's text, or kUnsupported once the entries loaded.
Status perform_autotype(const framework::App& app, const std::optional<std::string>& entry_id);

Result<nlohmann::json> autotype_trigger(const framework::App& app, std::string_view window_label,
                                        const std::optional<std::string>& entry_id);
Result<nlohmann::json> autotype_ready(const framework::App& app);
Result<nlohmann::json> autotype_foreground();
Result<nlohmann::json> vault_copy_password(const framework::App& app, const std::string& entry_id);

// autotype_register_shortcut, autotype_trigger, autotype_ready, autotype_foreground, vault_copy_password.
void register_commands(dispatch::Registry& registry);

}  // namespace quillmere::vault::autotype
