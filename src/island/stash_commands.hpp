// The stash's IPC commands: the store (add, list, touch, remove, stat), the icon, reveal and drag
// answers, and the stash menu window. Every one runs as a task; any window may call them.
#pragma once

#include "dispatch/invoke.hpp"

namespace quillmere::island::stash {

// stash_add, stash_list, stash_touch, stash_remove, stash_stat, stash_icon, reveal_in_explorer,
// stash_start_drag, stash_menu_open, stash_menu_close, stash_menu_is_open.
void register_commands(dispatch::Registry& registry);

}  // namespace quillmere::island::stash
