// Global shortcuts of the GTK backend: passive key grabs on the X root window through keybinder.
#include <gdk/gdkx.h>
#include <keybinder.h>
// Xlib's macro would replace our Status type below.
#undef Status

#include <fmt/format.h>

#include "framework/gtk/gtk_backend.hpp"
#include "framework/gtk/main_context.hpp"

namespace quillmere::framework::gtk {

namespace {

// keybinder's form: "<Control><Shift>t".
std::string keybinder_text(const Accelerator& keys) {
  std::string out;
  if (keys.ctrl) out += "<Control>";
  if (keys.alt) out += "<Alt>";
  if (keys.shift) out += "<Shift>";
  if (keys.super) out += "<Super>";
  return out + keys.keysym;
}

void on_key(const char*, void* data) {
  // keybinder walks its list of bindings while it calls: the press is handled once that walk is over.
  auto on_press = static_cast<GtkBackend::KeyGrab*>(data)->on_press;
  invoke_on_main_context([on_press] { on_press(); });
}

}  // namespace

Status GtkBackend::grab_shortcut(const Accelerator& keys, std::function<void()> on_press) {
  assert_main("grab_shortcut");
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display) || !keybinder_supported())
    return fail("global shortcuts need an X11 display");
  if (!keybinder_ready_) {
    keybinder_init();
    // Cooked accelerators compare the shifted key symbol ("T" for Shift+t): Ctrl+Shift+T would never match.
    keybinder_set_use_cooked_accelerators(FALSE);
    keybinder_ready_ = true;
  }
  const std::string text = keybinder_text(keys);
  if (key_grabs_.contains(text)) return fail(fmt::format("{} is already grabbed", keys.text()));
  const guint keyval = gdk_keyval_from_name(keys.keysym.c_str());
  if (keyval == 0 || keyval == GDK_KEY_VoidSymbol) return fail(fmt::format("the key {} is unknown", keys.key));
  if (XKeysymToKeycode(GDK_DISPLAY_XDISPLAY(display), keyval) == 0)
    return fail(fmt::format("the key {} is not on this keyboard", keys.key));
  auto grab = std::make_unique<KeyGrab>(KeyGrab{std::move(on_press)});
  if (!keybinder_bind_full(text.c_str(), on_key, grab.get(), nullptr))
    return fail(fmt::format("{} is already taken by another program", keys.text()));
  key_grabs_.emplace(text, std::move(grab));
  return {};
}

Status GtkBackend::ungrab_shortcut(const Accelerator& keys) {
  assert_main("ungrab_shortcut");
  const std::string text = keybinder_text(keys);
  auto it = key_grabs_.find(text);
  if (it == key_grabs_.end()) return fail(fmt::format("{} is not grabbed", keys.text()));
  keybinder_unbind_all(text.c_str());
  key_grabs_.erase(it);
  return {};
}

}  // namespace quillmere::framework::gtk
