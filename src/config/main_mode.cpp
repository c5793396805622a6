#include "config/main_mode.hpp"

#include <cstdlib>
#include <cstring>

namespace quillmere::config {

std::atomic<bool> E2E_MODE{false};

bool scan_e2e_switch(int argc, char** argv) {
  // A byte-wise comparison with the ASCII switch: an argument that is not valid UTF-8 can never match,
  // and it does not stop the scan.
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr && std::strcmp(argv[i], kE2eSwitch) == 0) return true;
  }
  return false;
}

bool is_e2e_mode() {
  if (E2E_MODE.load(std::memory_order_seq_cst)) return true;
  const char* value = std::getenv("QUILLMERE_E2E");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace quillmere::config
