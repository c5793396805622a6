// The stash menu: a small borderless window `stash-menu` that the island opens at the pointer for one
// stash entry. Each open builds a fresh window (any old one is destroyed first) and each close destroys
// it; its page learns the entry's kind and id from its URL, so both are checked to hold only characters
// that need no escaping there.
#pragma once

#include <string>
#include <string_view>

#include "config/window_labels.hpp"
#include "framework/app.hpp"
#include "framework/runtime.hpp"
#include "framework/types.hpp"
#include "util/result.hpp"

namespace quillmere::island::stash {

inline constexpr std::string_view kStashMenuLabel = config::kStashMenuWindow;

// The window's build properties for a checked kind and id (hidden; shown once placed).
framework::WindowOptions stash_menu_window_options(std::string_view kind, std::string_view entry_id);

// Opens the menu with its top-left corner at (x, y) physical pixels. `clock` paces the wait for an old
// menu window to be gone (at most 30 × 10 ms).
Status stash_menu_open(const framework::App& app, const std::string& kind, const std::string& entry_id, double x,
                       double y, framework::Clock& clock);
void stash_menu_close(const framework::App& app);
bool stash_menu_is_open(const framework::App& app);

}  // namespace quillmere::island::stash
