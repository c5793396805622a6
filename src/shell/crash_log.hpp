// The crash log: every unrecoverable error appends one entry to "app-panic.log" and nothing goes to
// standard error. The directory is $LOCALAPPDATA or $APPDATA with the identifier and "logs", else "logs"
// beside the executable. Failures inside the handler drop the entry silently.
#pragma once

#include <filesystem>

#include "framework/panic.hpp"
#include "util/result.hpp"

namespace quillmere::shell::crash_log {

inline constexpr const char* kFileName = "app-panic.log";
inline constexpr const char* kAppIdentifier = "com.quillmere.app";
inline constexpr const char* kE2eIdentifier = "com.quillmere.e2e";
// Backtraces are captured only when this variable is set to anything but "0".
inline constexpr const char* kBacktraceVariable = "QUILLMERE_BACKTRACE";

// Replaces the process's panic handler. `e2e_switch` is the command-line scan, not the test-mode predicate.
void install(bool e2e_switch);

// The crash-log directory for this moment's environment.
Result<std::filesystem::path> directory(bool e2e_switch);

// Appends the entry for `info` as the handler does, on the calling thread.
void write_entry(const framework::PanicInfo& info, bool e2e_switch);

}  // namespace quillmere::shell::crash_log
