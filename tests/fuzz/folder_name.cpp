// Folder names in modified UTF-7: any bytes either decode to valid UTF-8 or are refused, ASCII without
// "&" decodes to itself, and every UTF-8 text written in the form (by the encoder below, which splits
// runs at random points) decodes back to itself.
#include <string>

#include "email/mutf7.hpp"
#include "fuzz_check.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

using namespace quillmere;

namespace {

void flush_run(std::u16string& run, std::string& out) {
  if (run.empty()) return;
  std::string bytes;
  for (char16_t u : run) {
    bytes += static_cast<char>(u >> 8);
    bytes += static_cast<char>(u & 0xFF);
  }
  std::string b64 = util::base64::encode(bytes);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  for (char& c : b64)
    if (c == '/') c = ',';
  out += "&" + b64 + "-";
  run.clear();
}

// `cuts` decides where a run of non-ASCII characters is closed early (never inside a surrogate pair).
std::string encode(const std::u32string& text, std::string_view cuts) {
  std::string out;
  std::u16string run;
  std::size_t k = 0;
  for (char32_t cp : text) {
    if (cp >= 0x20 && cp <= 0x7E) {
      flush_run(run, out);
      out += cp == '&' ? std::string("&-") : std::string(1, static_cast<char>(cp));
      continue;
    }
    if (cp >= 0x10000) {
      run += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      run += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      run += static_cast<char16_t>(cp);
    }
    if (!cuts.empty() && (static_cast<unsigned char>(cuts[k++ % cuts.size()]) & 1)) flush_run(run, out);
  }
  flush_run(run, out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::fields(fuzz::text(data, size), 2);
  const std::string_view raw = parts[0];
  if (auto decoded = email::mutf7::decode(raw)) {
    FUZZ_CHECK(util::utf8::valid(*decoded));
    if (raw.find('&') == std::string_view::npos) FUZZ_CHECK(*decoded == raw);
  }
  const std::string text = util::utf8::lossy(raw);
  const std::string encoded = encode(*util::utf8::code_points(text), parts[1]);
  auto back = email::mutf7::decode(encoded);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == text);
  return 0;
}
