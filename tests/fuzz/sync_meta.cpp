// The shared-folder sync metadata: read → write → read gives the same value and the same bytes.
#include "fuzz_check.hpp"
#include "taskdata/sync.hpp"

using namespace quillmere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto meta = quillmere::taskdata::parse_sync_meta(fuzz::text(data, size));
  if (!meta) return 0;
  const std::string written = quillmere::taskdata::serialize_sync_meta(*meta);
  auto again = quillmere::taskdata::parse_sync_meta(written);
  FUZZ_CHECK(again && *again == *meta);
  FUZZ_CHECK(quillmere::taskdata::serialize_sync_meta(*again) == written);
  return 0;
}
