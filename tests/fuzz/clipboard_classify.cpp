// The clipboard text classifier: the same class with white space around the text, and values of the
// form each class promises (digits of a code, an http(s) target, a path in backslash form, colour
// notations that classify back to the same colour).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "island/clipboard_classify.hpp"
#include "util/ascii.hpp"

using namespace quillmere::island::clipboard::classify;

namespace {
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "==fuzz== property failed: %s\n", what);
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const TextClass cls = classify_text(text);
  const TextClass padded = classify_text(" \n" + text + "\xE3\x80\x80");  // U+3000 is white space too
  check(cls.index() == padded.index(), "white space around the text changes nothing");
  if (const auto* code = std::get_if<OneTimeCode>(&cls)) {
    check(code->code.size() >= 4 && code->code.size() <= 8, "code length");
    for (char c : code->code) check(c >= '0' && c <= '9', "code digits");
  }
  if (const auto* link = std::get_if<Link>(&cls)) {
    const std::string lower = quillmere::util::ascii_lower(link->href);
    check(lower.starts_with("http://") || lower.starts_with("https://"), "link target scheme");
  }
  if (const auto* path = std::get_if<Path>(&cls)) check(path->path.find('/') == std::string::npos, "backslash form");
  if (const auto* colour = std::get_if<Color>(&cls)) {
    const auto again = classify_text(colour->meta.hex);
    const auto* same = std::get_if<Color>(&again);
    check(same && same->meta.hex == colour->meta.hex, "hex classifies back to itself");
  }
  return 0;
}
