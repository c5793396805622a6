// The patch system's state record: whatever a file holds reads to some record (the default when it is
// damaged), and that record written back reads the same and is written to the same bytes.
#include "fuzz_check.hpp"
#include "hotpatch/state.hpp"

using namespace quillmere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const hotpatch::HotpatchState state = hotpatch::parse_state(fuzz::text(data, size));
  const std::string written = hotpatch::serialize_state(state);
  const hotpatch::HotpatchState again = hotpatch::parse_state(written);
  FUZZ_CHECK(again == state);
  FUZZ_CHECK(hotpatch::serialize_state(again) == written);
  return 0;
}
