// The database configuration file: a file that reads, written back, reads to the same value and the
// same bytes.
#include "fuzz_check.hpp"
#include "taskdata/db_location.hpp"

using namespace quillmere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = quillmere::taskdata::parse_db_config(fuzz::text(data, size));
  if (!config) return 0;
  const std::string written = quillmere::taskdata::serialize_db_config(*config);
  auto again = quillmere::taskdata::parse_db_config(written);
  FUZZ_CHECK(again && *again == *config);
  FUZZ_CHECK(quillmere::taskdata::serialize_db_config(*again) == written);
  return 0;
}
