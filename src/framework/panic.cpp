#include "framework/panic.hpp"

#include <sys/syscall.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>

namespace quillmere::framework {

namespace {

// The handler is swapped rarely and read on every panic; a shared_ptr copy keeps a handler alive while it
// runs even if another thread replaces it meanwhile.
std::mutex g_handler_mutex;
std::shared_ptr<const PanicHandler> g_handler;

thread_local std::optional<std::string> t_name;
// Set while this thread is inside the handler: a panic raised by the handler itself is not reported again.
thread_local bool t_reporting = false;

std::shared_ptr<const PanicHandler> current_handler() {
  std::lock_guard lock(g_handler_mutex);
  return g_handler;
}

[[noreturn]] void terminate_handler() {
  static const std::source_location here = std::source_location::current();
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const Panic&) {
      // Already reported where it was raised; it escaped every guard.
    } catch (const std::exception& e) {
      report_panic({e.what(), here});
    } catch (...) {
      report_panic({std::nullopt, here});
    }
  } else {
    report_panic({std::nullopt, here});
  }
  _exit(101);
}

}  // namespace

void set_panic_handler(PanicHandler handler) {
  auto next = handler ? std::make_shared<const PanicHandler>(std::move(handler)) : nullptr;
  std::lock_guard lock(g_handler_mutex);
  g_handler = std::move(next);
}

void report_panic(const PanicInfo& info) {
  if (t_reporting) return;
  auto handler = current_handler();
  if (!handler) return;
  t_reporting = true;
  try {
    (*handler)(info);
  } catch (...) {
    // The handler never fails outward.
  }
  t_reporting = false;
}

void panic(std::optional<std::string> message, std::source_location location) {
  report_panic({message, location});
  if (is_process_main_thread()) _exit(101);
  throw Panic{message.value_or(std::string())};
}

void set_thread_name(std::string name) {
  // The kernel keeps 15 bytes; that copy is only for debuggers, reports use the full name.
  std::size_t cut = std::min<std::size_t>(name.size(), 15);
  while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  std::string short_name = name.substr(0, cut);
  if (!is_process_main_thread()) (void)pthread_setname_np(pthread_self(), short_name.c_str());
  t_name = std::move(name);
}

std::optional<std::string> thread_name() { return t_name; }

bool is_process_main_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

void run_guarded(const std::function<void()>& body, std::source_location location) {
  try {
    body();
  } catch (const Panic&) {
    // Reported when it was raised.
  } catch (const std::exception& e) {
    report_panic({e.what(), location});
  } catch (...) {
    report_panic({std::nullopt, location});
  }
}

void install_terminate_handler() { std::set_terminate(terminate_handler); }

}  // namespace quillmere::framework
