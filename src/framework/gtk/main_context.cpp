#include "framework/gtk/main_context.hpp"

#include "framework/panic.hpp"

namespace quillmere::framework::gtk {

namespace {
gboolean run_once(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  run_guarded(*fn);
  return G_SOURCE_REMOVE;
}
void destroy(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

void invoke_on_main_context(std::function<void()> fn, int priority) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, priority);
  g_source_set_callback(source, run_once, new std::function<void()>(std::move(fn)), destroy);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace quillmere::framework::gtk
