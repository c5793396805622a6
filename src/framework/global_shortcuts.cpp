/*
 * Lets the app claim key combinations and runs a handler when one is pressed. `parse` turns text
 * into an `Accelerator`, whose canonical text is the key under which `register_shortcut` records
 * the claim after the backend has grabbed it. A press comes back through `pressed`, which looks
 * the claim up by that text and calls its handler. Claims are added and removed on the main thread
 * through `on_main`, while the mutex covers readers elsewhere. The facility has to be set up
 * first, or registering and unregistering fail. `parse_shortcut` is a separate, more lenient
 * reader that touches no claims.
 */
#include "framework/global_shortcuts.hpp"

#include <glib.h>

#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "framework/backend.hpp"
#include "framework/panic.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quillmere::framework::global_shortcuts {

namespace {

constexpr const char* kNotRegistered = "the global-shortcut facility is not registered";
constexpr const char* kNoMainThread = "the main thread cannot be reached";

// The facility's state in the app: the claimed combinations by canonical text.
struct Claims {
  struct Entry {
    Accelerator keys;
    // Shared so that `pressed` can take a copy of the entry and keep the handler alive even if the
    // claim is removed while it runs.
    std::shared_ptr<const Handler> handler;
  };
  std::mutex mutex;
  std::map<std::string, Entry> entries;
};

struct NamedKey {
  std::string_view name;    // lower case, as compared
  std::string_view key;     // canonical
  std::string_view keysym;  // X keysym
};

// Several spellings lead to one canonical name, so "esc" and "escape" end up as the same claim.
// The first column must stay lower case, because it is compared with lower-cased input.
constexpr NamedKey kNamedKeys[] = {
    {"space", "Space", "space"},
    {"enter", "Enter", "Return"},
    {"return", "Enter", "Return"},
    {"tab", "Tab", "Tab"},
    {"escape", "Escape", "Escape"},
    {"esc", "Escape", "Escape"},
    {"backspace", "Backspace", "BackSpace"},
    {"delete", "Delete", "Delete"},
    {"del", "Delete", "Delete"},
    {"insert", "Insert", "Insert"},
    {"home", "Home", "Home"},
    {"end", "End", "End"},
    {"pageup", "PageUp", "Page_Up"},
    {"pagedown", "PageDown", "Page_Down"},
    {"up", "Up", "Up"},
    {"arrowup", "Up", "Up"},
    {"down", "Down", "Down"},
    {"arrowdown", "Down", "Down"},
    {"left", "Left", "Left"},
    {"arrowleft", "Left", "Left"},
    {"right", "Right", "Right"},
    {"arrowright", "Right", "Right"},
    {"minus", "Minus", "minus"},
    {"equal", "Equal", "equal"},
    {"comma", "Comma", "comma"},
    {"period", "Period", "period"},
    {"slash", "Slash", "slash"},
    {"backslash", "Backslash", "backslash"},
    {"semicolon", "Semicolon", "semicolon"},
    {"quote", "Quote", "apostrophe"},
    {"bracketleft", "BracketLeft", "bracketleft"},
    {"bracketright", "BracketRight", "bracketright"},
    {"backquote", "Backquote", "grave"},
    {"numpadadd", "NumpadAdd", "KP_Add"},
    {"numpadsubtract", "NumpadSubtract", "KP_Subtract"},
    {"numpadmultiply", "NumpadMultiply", "KP_Multiply"},
    {"numpaddivide", "NumpadDivide", "KP_Divide"},
    {"numpaddecimal", "NumpadDecimal", "KP_Decimal"},
    {"numpadenter", "NumpadEnter", "KP_Enter"},
    {"printscreen", "PrintScreen", "Print"},
    {"scrolllock", "ScrollLock", "Scroll_Lock"},
    {"pause", "Pause", "Pause"},
};

// The key of one lower-cased name: canonical name and keysym, or nothing.
std::optional<std::pair<std::string, std::string>> key_named(std::string_view name) {
  std::string_view bare = name;
  // The long forms shrink to the bare character: "keya" becomes "a" and "digit7" becomes "7". The
  // size is tested first, so the index is always in range.
  if (bare.size() == 4 && bare.starts_with("key") && bare[3] >= 'a' && bare[3] <= 'z') bare.remove_prefix(3);
  if (bare.size() == 6 && bare.starts_with("digit") && bare[5] >= '0' && bare[5] <= '9') bare.remove_prefix(5);
  if (bare.size() == 1 && bare[0] >= 'a' && bare[0] <= 'z')
    return std::make_pair(std::string(1, util::ascii_upper(bare[0])), std::string(bare));
  if (bare.size() == 1 && bare[0] >= '0' && bare[0] <= '9') return std::make_pair(std::string(bare), std::string(bare));
  // Accepts F1 to F24. "f05" is refused for its leading zero and "f25" for its value; with at most
  // two digits `n` can't overflow.
  if (bare.size() >= 2 && bare.size() <= 3 && bare[0] == 'f') {
    int n = 0;
    bool digits = true;
    for (char c : bare.substr(1)) {
      if (c < '0' || c > '9') digits = false;
      n = n * 10 + (c - '0');
    }
    if (digits && bare[1] != '0' && n >= 1 && n <= 24) return std::make_pair(fmt::format("F{}", n), fmt::format("F{}", n));
  }
  if (bare.size() == 7 && bare.starts_with("numpad") && bare[6] >= '0' && bare[6] <= '9')
    return std::make_pair(fmt::format("Numpad{}", bare[6]), fmt::format("KP_{}", bare[6]));
  for (const auto& named : kNamedKeys)
    if (named.name == bare) return std::make_pair(std::string(named.key), std::string(named.keysym));
  return std::nullopt;
}

std::shared_ptr<Claims> claims_of(const App& app) { return app.state<Claims>(); }

// Runs `op` on the main thread and answers its status; the loop may have ended.
Status on_main(const App& app, const std::function<Status()>& op) {
  // This value stands unless `op` runs, so a main loop that has ended shows up as an error.
  // Capturing by reference works because the call waits for `op` to finish.
  Status status = fail(kNoMainThread);
  app.run_on_main_and_wait([&] { status = op(); });
  return status;
}

void pressed(const std::weak_ptr<AppCore>& weak, const std::string& name) {
  // The backend's callback holds only a weak reference, so a grabbed shortcut doesn't keep the app
  // alive. A press that arrives after the app is gone is dropped.
  auto core = weak.lock();
  if (!core) return;
  App app(core);
  auto claims = claims_of(app);
  if (!claims) return;
  Claims::Entry entry;
  {
    std::lock_guard lock(claims->mutex);
    auto it = claims->entries.find(name);
    // The claim may have been removed between the key press and this lookup.
    if (it == claims->entries.end()) return;
    entry = it->second;
  }
  // Runs after the lock is released, so a handler may register or unregister shortcuts without
  // deadlocking on the claims.
  run_guarded([&] { (*entry.handler)(app, entry.keys, ShortcutEvent{shortcut_id(entry.keys), ShortcutState::Pressed}); });
}

// Full Unicode upper case, one character at a time (so no locale's context rule applies: "i" is "I").
std::string upper(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const auto b = static_cast<unsigned char>(text[at]);
    if (b < 0x80) {
      out += util::ascii_upper(static_cast<char>(b));
      ++at;
      continue;
    }
    const util::utf8::Step step = util::utf8::decode(text, at);
    std::string_view one = text.substr(at, step.length);
    at += step.length;
    if (step.code_point == util::utf8::kInvalid) {  // passed on as it is
      out += one;
      continue;
    }
    // One character may become several, as "ß" becomes "SS". The length is passed because the view
    // isn't null-terminated, and GLib's result has to be freed here.
    gchar* up = g_utf8_strup(one.data(), static_cast<gssize>(one.size()));
    out += up;
    g_free(up);
  }
  return out;
}

}  // namespace

Result<Accelerator> parse(std::string_view text) {
  const auto refuse = [&](std::string why) { return fail(fmt::format("unrecognised shortcut \"{}\": {}", text, why)); };
  if (util::trim_ascii(text).empty()) return refuse("it is empty");
  Accelerator keys;
  bool have_key = false;
  std::size_t start = 0;
  // The bound includes `text.size()` so that a trailing "+" yields one last empty piece: "Ctrl+"
  // is refused as missing a name instead of passing as a bare modifier.
  while (start <= text.size()) {
    std::size_t end = text.find('+', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = util::trim_ascii(text.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) return refuse("a name is missing around \"+\"");
    const std::string name = util::ascii_lower(piece);
    // "cmdorctrl" means Ctrl here, whereas "cmd" alone means Super in the branch below. Repeating
    // a modifier has no effect, since it only sets a flag again.
    if (name == "ctrl" || name == "control" || name == "cmdorctrl" || name == "commandorcontrol") {
      keys.ctrl = true;
    } else if (name == "alt" || name == "option") {
      keys.alt = true;
    } else if (name == "shift") {
      keys.shift = true;
    } else if (name == "super" || name == "meta" || name == "cmd" || name == "command" || name == "win") {
      keys.super = true;
    } else {
      // Modifiers may stand before or after the key, but there can be only one key: "K+Ctrl"
      // parses and "Ctrl+K+L" doesn't.
      if (have_key) return refuse("it names more than one key");
      auto key = key_named(name);
      if (!key) return refuse(fmt::format("\"{}\" is not a key name", piece));
      keys.key = std::move(key->first);
      keys.keysym = std::move(key->second);
      have_key = true;
    }
    if (end == text.size()) break;
  }
  if (!have_key) return refuse("it names no key");
  return keys;
}

std::uint32_t shortcut_id(const Accelerator& keys) {
  // FNV-1a over the canonical text: the same combination always has the same identity.
  std::uint32_t hash = 2166136261u;
  // The xor has to come before the multiplication, and the unsigned product wraps modulo 2^32 as
  // the algorithm expects. Changing the canonical text of a combination changes its identity too.
  for (unsigned char c : keys.text()) hash = (hash ^ c) * 16777619u;
  return hash;
}

Status register_shortcut(const App& app, const Accelerator& keys, Handler handler) {
  auto claims = claims_of(app);
  if (!claims) return fail(kNotRegistered);
  auto shared = std::make_shared<const Handler>(std::move(handler));
  // Check, grab and record all run on the main thread, as do the removals, so no other claim can
  // slip in between them although the lock is dropped in the middle.
  return on_main(app, [&]() -> Status {
    const std::string name = keys.text();
    {
      std::lock_guard lock(claims->mutex);
      if (claims->entries.contains(name)) return fail(fmt::format("{} is already registered", name));
    }
    std::weak_ptr<AppCore> weak = app.core();
    // The lock is not held during the grab, because `pressed` takes the same mutex. A failed grab
    // returns before anything is recorded, so the combination stays free.
    if (auto grabbed = app.backend().grab_shortcut(keys, [weak, name] { pressed(weak, name); }); !grabbed)
      return grabbed;
    std::lock_guard lock(claims->mutex);
    claims->entries[name] = Claims::Entry{keys, shared};
    return {};
  });
}

Status unregister(const App& app, const Accelerator& keys) {
  auto claims = claims_of(app);
  if (!claims) return fail(kNotRegistered);
  return on_main(app, [&]() -> Status {
    const std::string name = keys.text();
    {
      std::lock_guard lock(claims->mutex);
      if (!claims->entries.contains(name)) return fail(fmt::format("{} is not registered", name));
    }
    // The claim is erased only after the backend has let go; if that fails, the combination stays
    // registered and its handler keeps working.
    if (auto released = app.backend().ungrab_shortcut(keys); !released) return released;
    std::lock_guard lock(claims->mutex);
    claims->entries.erase(name);
    return {};
  });
}

// Can be called from any thread: it reads under the lock and doesn't go through the main thread.
// Without the facility it answers false, not an error.
bool is_registered(const App& app, const Accelerator& keys) {
  auto claims = claims_of(app);
  if (!claims) return false;
  std::lock_guard lock(claims->mutex);
  return claims->entries.contains(keys.text());
}

Status unregister_all(const App& app) {
  auto claims = claims_of(app);
  if (!claims) return fail(kNotRegistered);
  return on_main(app, [&]() -> Status {
    std::map<std::string, Claims::Entry> all;
    {
      std::lock_guard lock(claims->mutex);
      // The claims are emptied in one step, so a press that arrives from here on finds no entry
      // and is ignored.
      all.swap(claims->entries);
    }
    std::string errors;
    for (const auto& [name, entry] : all) {
      // One failure doesn't stop the rest: every combination is tried, and the errors are joined
      // with "; ".
      if (auto released = app.backend().ungrab_shortcut(entry.keys); !released)
        errors += (errors.empty() ? "" : "; ") + released.error();
    }
    if (!errors.empty()) return fail(std::move(errors));
    return {};
  });
}

Status register_shortcut(const App& app, std::string_view text, Handler handler) {
  auto keys = parse(text);
  if (!keys) return fail(keys.error());
  return register_shortcut(app, *keys, std::move(handler));
}

Status unregister(const App& app, std::string_view text) {
  auto keys = parse(text);
  if (!keys) return fail(keys.error());
  return unregister(app, *keys);
}

Facility facility() {
  return [](App& app) -> Result<bool> {
    // The claims live in the app's state, which is where `claims_of` finds them; without this step
    // it has nothing to return.
    app.manage(std::make_shared<Claims>());
    return true;
  };
}

std::optional<ParsedShortcut> parse_shortcut(std::string_view text) {
  ParsedShortcut out;
  bool have_key = false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('+', start);
    const std::string_view raw = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const std::string_view piece = util::trim_white_space(raw);
    // Empty pieces are skipped here, unlike in `parse`: "Ctrl++K" reads as Ctrl and K.
    if (!piece.empty()) {
      const std::string name = util::ascii_lower(piece);
      if (name == "ctrl" || name == "control" || name == "cmdorctrl") {
        out.ctrl = true;
      } else if (name == "alt" || name == "option") {
        out.alt = true;
      } else if (name == "shift") {
        out.shift = true;
      } else if (name == "meta" || name == "super" || name == "cmd" || name == "command" || name == "win") {
        out.meta = true;
      } else {
        if (have_key) return std::nullopt;
        // The key isn't looked up in the table of known names, so "ctrl+é" gives "É". Lowering and
        // then raising the case makes "k" and "K" the same key.
        out.key_name = upper(name);
        have_key = true;
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Shift alone isn't enough: "Shift+K" gives nothing, while "Ctrl+Shift+K" is accepted. A text
  // without a key gives nothing either.
  if (!have_key || !(out.ctrl || out.alt || out.meta)) return std::nullopt;
  return out;
}

}  // namespace quillmere::framework::global_shortcuts
