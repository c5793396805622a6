// The clipboard entry's metadata reader: never fails loudly, reads the same document the same way with
// blanks around it, and a document it calls usable has the version and keys the accessors rely on.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "island/clipboard_meta.hpp"

using namespace quillmere;
using namespace quillmere::island::clipboard;

namespace {
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "==fuzz== property failed: %s\n", what);
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_entry_meta(text);
  auto padded = parse_entry_meta(" \r\n\t" + text + "\n ");
  check(parsed.has_value() == padded.has_value(), "blanks around the document change nothing");
  auto usable = deserialize_entry_meta(text);
  if (usable) {
    check(parsed.has_value(), "usable implies parsed");
    check(usable->v == 1 && !usable->subtype.empty() && !usable->dedupe_key.empty(), "usable form");
  }
  IslandClipboardEntry entry;
  entry.meta_json = text;
  entry.file_path = "/fallback";
  auto paths = entry_file_paths(entry);
  check(!paths.empty(), "a file_path is always the fallback");
  if (!usable || !usable->files || usable->files->empty()) check(paths == std::vector<std::string>{"/fallback"}, "fallback");
  (void)image_stored(entry);
  return 0;
}
