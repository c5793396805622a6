// A libFuzzer target for the pure readers of outside bytes: the strict JSON reader (tree, object and
// stream forms), UTF-8, Base64 and percent-decoding. Each must answer a Result and never crash, and what
// the readers accept must survive the writer and a second read unchanged. Run by scripts/fuzz.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/base64.hpp"
#include "util/json_writer.hpp"
#include "util/percent.hpp"
#include "util/strict_json.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

using namespace quillmere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto value = quillmere::util::strict_json::parse_value(bytes)) {
    // Accepted text holds only UTF-8 strings: written and read again it is the same value.
    const std::string written = quillmere::util::strict_json::write_value(*value);
    auto again = quillmere::util::strict_json::parse_value(written);
    if (!again || *again != *value) std::abort();
  }
  (void)quillmere::util::strict_json::parse_object(bytes, "struct Fuzz");

  const bool valid = util::utf8::valid(bytes);
  if (valid != !util::utf8::error(bytes)) std::abort();
  if (!util::utf8::valid(util::utf8::lossy(bytes))) std::abort();
  if (valid && util::utf8::lossy(bytes) != bytes) std::abort();
  (void)util::trim_white_space(bytes);

  if (auto decoded = util::base64::decode(bytes)) {
    if (util::base64::encode(*decoded) != bytes) std::abort();  // only the canonical form decodes
  }
  (void)util::percent_decode(bytes);
  return 0;
}
