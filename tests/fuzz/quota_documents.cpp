// A libFuzzer target for the readers of the quota documents a scope keeps in the shared database (the
// front end and earlier versions write the same rows): the instance document, the alert state and a
// credential document. The first byte picks the reader, the rest is the stored text. Any text answers a
// document or an error, never a crash; a document that reads is written back, reads the same, and is
// written the same again. Run by scripts/fuzz.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"
#include "quota_v2/documents.hpp"
#include "util/json_writer.hpp"

using namespace quillmere;
using namespace quillmere::quota_v2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto text = fuzz::text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto file = store::parse_instances_file(text);
      if (!file) return 0;
      auto written = store::write_instances_file(*file);
      FUZZ_CHECK(written);
      auto again = store::parse_instances_file(*written);
      FUZZ_CHECK(again && *again == *file);
      FUZZ_CHECK(store::write_instances_file(*again) == written);
      return 0;
    }
    case 1: {
      auto state = alert::parse_alert_state(text);
      if (!state) return 0;
      const std::string written = alert::write_alert_state(*state);
      auto again = alert::parse_alert_state(written);
      FUZZ_CHECK(again && *again == *state);
      FUZZ_CHECK(alert::write_alert_state(*again) == written);
      return 0;
    }
    default: {
      auto credential = store::parse_credential(text);
      if (!credential) return 0;
      const std::string written = quillmere::util::strict_json::write_value(quillmere::quota::model::credential_to_json(*credential));
      auto again = store::parse_credential(written);
      FUZZ_CHECK(again && *again == *credential);
      return 0;
    }
  }
}
