// A libFuzzer target for the readers of the settings window's instance records and of the stored list of
// browser directories awaiting removal: the first byte picks the reader, the rest is JSON text. A reader
// answers a record or an error, never a crash; a list that reads is written back and reads the same.
// Run by scripts/fuzz.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quota_v2/dir_cleanup.hpp"
#include "quota_v2/instance_commands.hpp"
#include "util/strict_json.hpp"

using namespace quillmere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto list = quota_v2::legacy_cleanup::parse_pending_list(text);
      if (!list) return 0;
      auto again = quota_v2::legacy_cleanup::parse_pending_list(quota_v2::legacy_cleanup::write_pending_list(*list));
      if (!again || *again != *list) std::abort();
      return 0;
    }
    case 1:
    case 2: {
      auto value = quillmere::util::strict_json::parse_value(text);
      if (!value || !value->is_object()) return 0;
      if (data[0] % 3 == 1) {
        (void)quota_v2::commands::read_upsert_args(*value);
      } else {
        (void)quota_v2::commands::read_update_args(*value);
      }
      return 0;
    }
  }
  return 0;
}
