// Unrecoverable errors. QM_PANIC(msg) hands the message and its source location to the process-wide
// handler on the failing thread, then ends that thread's work: on the main thread the process exits
// (101); elsewhere a Panic unwinds to the task or thread guard, which ends only that task.
#pragma once

#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace quillmere::framework {

struct PanicInfo {
  std::optional<std::string> message;
  std::source_location location;
};

// Thrown after the handler ran; guards catch it without reporting again.
struct Panic {
  std::string message;
};

using PanicHandler = std::function<void(const PanicInfo&)>;

// Replaces the handler (the default one does nothing: nothing is printed on standard error).
void set_panic_handler(PanicHandler handler);

[[noreturn]] void panic(std::optional<std::string> message,
                        std::source_location location = std::source_location::current());

// Calls the handler only (for faults caught after the fact, such as an exception escaping a task).
void report_panic(const PanicInfo& info);

// Thread names for reports: set by the threads we start. The main thread is the process's first thread.
void set_thread_name(std::string name);
// The name, or nothing for a thread started without one.
std::optional<std::string> thread_name();
bool is_process_main_thread();

// Runs `body`; a Panic or an escaping exception ends it quietly (an exception is reported first).
void run_guarded(const std::function<void()>& body,
                 std::source_location location = std::source_location::current());

// std::terminate and uncaught exceptions on the main thread: report, then _exit(101).
void install_terminate_handler();

}  // namespace quillmere::framework

#define QM_PANIC(msg) ::quillmere::framework::panic(std::string(msg))
#define QM_ASSERT(cond, msg)                    \
  do {                                          \
    if (!(cond)) QM_PANIC(msg);                 \
  } while (0)
