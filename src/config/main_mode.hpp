// The process-wide test-mode flag. The entry sets it once, before any other thread exists, when the
// command line holds the test switch; the predicate also honours QUILLMERE_E2E="1", read at every call.
#pragma once

#include <atomic>

namespace quillmere::config {

inline constexpr const char* kE2eSwitch = "--quillmere-e2e";

// Set true at most once by the entry, never cleared.
extern std::atomic<bool> E2E_MODE;

// True when any argument (the program path included) equals the switch, byte for byte.
bool scan_e2e_switch(int argc, char** argv);

// True when E2E_MODE is set, else when QUILLMERE_E2E is exactly "1" at this moment.
bool is_e2e_mode();

}  // namespace quillmere::config
