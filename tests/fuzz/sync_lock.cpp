// The sync lock file "<device id>|<unix seconds>|<pid>": a lock that reads, written in that form, reads
// the same; the freshness rule never overflows and holds a lock taken right now.
#include <limits>
#include <string>

#include "fuzz_check.hpp"
#include "taskdata/sync_lock.hpp"

using namespace quillmere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto lock = quillmere::taskdata::parse_sync_lock(fuzz::text(data, size));
  if (!lock) return 0;
  FUZZ_CHECK(lock->device_id.find('|') == std::string::npos);
  auto again = quillmere::taskdata::parse_sync_lock(lock->device_id + "|" + std::to_string(lock->timestamp) + "|1");
  FUZZ_CHECK(again && *again == *lock);
  FUZZ_CHECK(quillmere::taskdata::sync_lock_is_fresh(lock->timestamp, lock->timestamp));
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max(), kMin = std::numeric_limits<std::int64_t>::min();
  for (std::int64_t now : {kMin, kMin + 1, std::int64_t{0}, kMax - 1, kMax})
    (void)quillmere::taskdata::sync_lock_is_fresh(lock->timestamp, now);
  return 0;
}
