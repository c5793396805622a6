// The header-text readers and the charset conversion over arbitrary bytes: every shown text is UTF-8
// without NUL, a text without "=?" keeps its words, a label (first field), as a part's charset or as
// the message's declared one, never makes a conversion fail, and under the labels read as mail clients
// read them no unreadable bytes shift the line after them; the Date mend only widens the hour and the
// zone (by at most two bytes), the angle-address mend only drops words and keeps every angle bracket.
#include <algorithm>
#include <string>

#include "email/charset.hpp"
#include "email/header_mends.hpp"
#include "email/header_text.hpp"
#include "fuzz_check.hpp"
#include "util/utf8.hpp"

using namespace quillmere;

namespace {

void check_text(const std::string& text) {
  FUZZ_CHECK(util::utf8::valid(text));
  FUZZ_CHECK(text.find('\0') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = fuzz::fields(fuzz::text(data, size), 2);
  const std::string_view label = fields[0], raw = fields[1];
  const auto declared = email::charset::declared(label);
  check_text(email::header_text::unstructured(raw, declared));
  check_text(email::header_text::address_list(raw, declared));
  if (auto value = email::header_text::raw_parameter(raw, label))
    check_text(email::header_text::parameter_text(*value, declared));
  (void)email::header_text::media_type(raw);
  check_text(email::charset::text(raw, label));
  check_text(email::charset::text(raw, std::nullopt, declared));
  // SI and ESC ( B end any ISO-2022-JP shift; a line break is no trail byte of any two-byte charset
  const std::string tail = "\x0F\x1B(B\r\nabc";
  for (std::string_view wide : {"shift_jis", "iso-2022-jp", "euc-kr", "big5", "gbk", "iso-8859-1", "utf-8"})
    FUZZ_CHECK(email::charset::text(std::string(raw) + tail, wide).ends_with("\r\nabc"));
  if (util::utf8::valid(raw) && raw.find("=?") == std::string_view::npos)
    FUZZ_CHECK(email::header_text::decode_words(raw) == raw);
  if (auto date = email::header_mends::date(raw)) FUZZ_CHECK(date->size() >= raw.size() && date->size() <= raw.size() + 2);
  if (auto list = email::header_mends::angle_words(raw)) {
    FUZZ_CHECK(list->size() < raw.size());
    FUZZ_CHECK(std::count(list->begin(), list->end(), '<') == std::count(raw.begin(), raw.end(), '<'));
    FUZZ_CHECK(std::count(list->begin(), list->end(), '>') == std::count(raw.begin(), raw.end(), '>'));
  }
  return 0;
}
