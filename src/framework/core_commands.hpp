// The framework's own page commands that the front end uses, beside the event commands of the core:
//
//   plugin:app|version, plugin:app|name                    -> the package's version and name
//   plugin:window|show, |hide, |set_focus, |close, |start_dragging   {label?}  -> null
//   plugin:window|is_visible                               {label?}  -> bool
//   plugin:window|set_ignore_cursor_events                 {label?, value: bool} -> null
//   plugin:webview|create_webview_window                   {options: {...}} -> null
//
// `label` names the window acted on; without it, the calling window. The permission gate decides first
// which window may call which of these.
//
// create_webview_window opens one of the windows the front end owns (AppContext::front_end_windows) with
// a page of our own content; options (all but `label` optional):
// label, url (default "index.html?window=<label>"), title, width, height, minWidth, minHeight, x, y,
// center, visible, alwaysOnTop, decorations, transparent, shadow, resizable, skipTaskbar, focus.
#pragma once

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/types.hpp"
#include "util/result.hpp"

namespace quillmere::framework {

// The options of create_webview_window, checked: the label is one of the context's front_end_windows and
// the page is our own content for `app`.
Result<WindowOptions> webview_window_options(const App& app, const nlohmann::json& options);

void register_core_commands(App& app);

}  // namespace quillmere::framework
