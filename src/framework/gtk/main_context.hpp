// Work queued for the GTK main thread, and objects that must die there.
#pragma once

#include <glib.h>

#include <functional>

namespace quillmere::framework::gtk {

// Queues `fn` on the default main context, which only the main thread iterates. Safe from any thread,
// also before the loop runs and after it ended (then it never runs). Unlike g_main_context_invoke it
// never runs `fn` on the calling thread: that one would, on a worker, whenever the main thread does not
// hold the context (before the loop starts).
void invoke_on_main_context(std::function<void()> fn, int priority = G_PRIORITY_DEFAULT);

}  // namespace quillmere::framework::gtk

#include <memory>

#include "framework/backend.hpp"

namespace quillmere::framework::gtk {

// A shared handle whose object is destroyed on the main thread: the last owner may be a worker (a
// command answered from a task), but the object holds WebKit handles.
template <class T>
std::shared_ptr<T> main_thread_owned(T* object, const Backend& backend) {
  return std::shared_ptr<T>(object, [&backend](T* p) {
    if (backend.is_main_thread())
      delete p;
    else
      invoke_on_main_context([p] { delete p; });
  });
}

}  // namespace quillmere::framework::gtk
