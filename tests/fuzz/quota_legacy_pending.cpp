// A libFuzzer target for the reader of the legacy clean-up's stored list of unverified leftovers
// ("quota_legacy_cleanup_v2_pending"): any text answers a list or nothing, never a crash, and a list that
// reads is written back and reads the same. Run by scripts/fuzz.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quota_v2/legacy_cleanup.hpp"

using namespace quillmere::quota_v2::legacy_cleanup;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto objects = parse_pending_objects(text);
  if (!objects) return 0;
  auto again = parse_pending_objects(write_pending_objects(*objects));
  if (!again || *again != *objects) std::abort();
  return 0;
}
