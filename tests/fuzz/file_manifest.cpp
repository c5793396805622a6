// The patch file manifest and the entry-name rule: a sanitised name is relative, holds no ".." step and
// sanitises to itself; every listed file that passes the rule does too.
#include "fuzz_check.hpp"
#include "hotpatch/manifest.hpp"

using namespace quillmere;

namespace {
void check_name(std::string_view name) {
  auto path = hotpatch::sanitize_entry_path(name);
  if (!path) return;
  FUZZ_CHECK(fuzz::no_parent_step(*path));
  FUZZ_CHECK(!path->starts_with('/') && path->find(':') == std::string::npos);
  FUZZ_CHECK(path->find('\\') == std::string::npos);
  auto again = hotpatch::sanitize_entry_path(*path);
  FUZZ_CHECK(again && *again == *path);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);
  check_name(input);
  auto manifest = hotpatch::parse_patch_manifest(input);
  if (!manifest) return 0;
  FUZZ_CHECK(!manifest->files.empty() && manifest->files.contains("index.html"));
  for (const auto& [name, digest] : manifest->files) check_name(name);
  return 0;
}
