// The global-shortcut facility: system-wide key combinations with a handler each.
//
//   parse("Ctrl+Shift+T")                 the facility's text form: modifier names and one key, joined
//                                         by "+", any case, spaces around the names ignored
//   register_shortcut(app, keys, handler) claims the combination; fails when it is held already (by
//                                         this process or another program)
//   unregister(app, keys)                 gives it back; fails when it is not held
//   is_registered(app, keys)
//   unregister_all(app)                   gives back every combination claimed through the facility
//
// Each call may come from any thread; the work is done on the main thread and has finished when the
// call returns. Handlers run on the main thread with the pressed state (the desktop's grab reports
// presses only). The facility must have been registered with the app builder (`facility()`).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <optional>
#include <string_view>

#include "framework/app.hpp"
#include "framework/types.hpp"
#include "util/result.hpp"

namespace quillmere::framework::global_shortcuts {

// The front end's shortcut text, checked before any key is claimed.
struct ParsedShortcut {
  std::string key_name;  // upper case
  bool ctrl = false, alt = false, shift = false, meta = false;
  bool operator==(const ParsedShortcut&) const = default;
};

// Modifier names and exactly one key joined by "+", with at least one of ctrl, alt or meta; the key name
// itself is not checked. Nothing when the text is not acceptable.
std::optional<ParsedShortcut> parse_shortcut(std::string_view text);

enum class ShortcutState { Pressed, Released };

struct ShortcutEvent {
  std::uint32_t id = 0;  // the combination's identity (`shortcut_id`)
  ShortcutState state = ShortcutState::Pressed;
};

using Handler = std::function<void(const App&, const Accelerator&, ShortcutEvent)>;

// Modifier names: Ctrl, Control, CmdOrCtrl, CommandOrControl; Alt, Option; Shift; Super, Meta, Cmd,
// Command, Win. Keys: A-Z, 0-9, F1-F24, Space, Enter (Return), Tab, Escape (Esc), Backspace, Delete,
// Insert, Home, End, PageUp, PageDown, Up, Down, Left, Right (also ArrowUp...), Minus, Equal, Comma,
// Period, Slash, Backslash, Semicolon, Quote, BracketLeft, BracketRight, Backquote, Numpad0-Numpad9,
// NumpadAdd, NumpadSubtract, NumpadMultiply, NumpadDivide, NumpadDecimal, NumpadEnter, PrintScreen,
// ScrollLock, Pause; "KeyA" and "Digit1" name letters and digits too.
Result<Accelerator> parse(std::string_view text);

std::uint32_t shortcut_id(const Accelerator& keys);

Status register_shortcut(const App& app, const Accelerator& keys, Handler handler);
Status unregister(const App& app, const Accelerator& keys);
bool is_registered(const App& app, const Accelerator& keys);
Status unregister_all(const App& app);

// The text forms: parse, then as above. A text that does not parse fails with the parser's error.
Status register_shortcut(const App& app, std::string_view text, Handler handler);
Status unregister(const App& app, std::string_view text);

Facility facility();

}  // namespace quillmere::framework::global_shortcuts
