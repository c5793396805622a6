// Attachment names from a message: the cleaned name is a single usable file name (UTF-8, no separator,
// no control character, never "." or "..", never a dot file, at most 200 characters and 255 bytes, also
// with a clash counter and as the save dialog's suggestion), and the guarded join of any name into a
// folder either refuses or stays inside that folder.
#include <string>

#include "email/attachments.hpp"
#include "fuzz_check.hpp"
#include "util/utf8.hpp"

using namespace quillmere;

namespace {

bool single_name(std::string_view name) {
  if (name.empty() || name.starts_with(".") || !util::utf8::valid(name)) return false;
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  return true;
}

// A name without any step (raw "" or ".") joins to the folder itself; nothing ever joins outside it.
void check_inside(std::string_view dir, std::string_view joined) {
  if (joined == dir) return;
  FUZZ_CHECK(joined.starts_with(std::string(dir) + "/"));
  FUZZ_CHECK(fuzz::no_parent_step(joined.substr(dir.size())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::fields(fuzz::text(data, size), 2);
  const std::string_view raw = parts[0], mime_type = parts[1];
  const std::string cleaned = email::sanitize_filename(raw);
  FUZZ_CHECK(single_name(cleaned));
  FUZZ_CHECK(util::utf8::code_points(cleaned)->size() <= 200);
  FUZZ_CHECK(cleaned.size() <= 255);

  constexpr std::string_view kDir = "/home/u/下载";
  auto joined = email::attachment_target_path(kDir, cleaned);
  FUZZ_CHECK(joined.has_value());
  FUZZ_CHECK(*joined == std::string(kDir) + "/" + cleaned);
  if (auto any = email::attachment_target_path(kDir, raw)) check_inside(kDir, *any);

  const std::string suggested = email::suggested_file_name(raw, mime_type);
  FUZZ_CHECK(single_name(suggested));
  const std::string clash = email::clash_name(cleaned, 18446744073709551615ull);
  FUZZ_CHECK(single_name(clash));
  FUZZ_CHECK(clash.size() <= 255);
  auto clash_path = email::attachment_target_path(kDir, clash);
  FUZZ_CHECK(clash_path && *clash_path == std::string(kDir) + "/" + clash);
  return 0;
}
