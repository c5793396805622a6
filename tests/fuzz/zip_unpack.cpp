// Patch archives unpacked into a staging folder: nothing is written beside it (a marker file there stays
// as it was and nothing joins it), nothing below it is a link, and no path written holds a ".." step.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fuzz_check.hpp"
#include "framework/contained_dir.hpp"
#include "hotpatch/install.hpp"

using namespace quillmere;
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kMarker = "left alone";

const fs::path& scratch() {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "quillmere-fuzz-zip-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return fs::path(pattern);
  }();
  return root;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& root = scratch();
  const fs::path staging = root / "staging", marker = root / "marker";
  std::error_code ec;
  fs::remove_all(staging, ec);
  fs::create_directories(staging);
  if (!fs::exists(marker)) std::ofstream(marker, std::ios::binary) << kMarker;

  auto folder = framework::ContainedDir::open(staging, {});
  FUZZ_CHECK(folder.has_value());
  (void)hotpatch::unpack_archive(fuzz::text(data, size), *folder);

  for (const auto& entry : fs::directory_iterator(root)) {
    FUZZ_CHECK(entry.path() == staging || entry.path() == marker);
    FUZZ_CHECK(!entry.is_symlink());
  }
  FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(marker)) && read_all(marker) == kMarker);
  for (auto it = fs::recursive_directory_iterator(staging); it != fs::recursive_directory_iterator(); ++it) {
    FUZZ_CHECK(!it->is_symlink());
    FUZZ_CHECK(it->is_regular_file() || it->is_directory());
    FUZZ_CHECK(fuzz::no_parent_step(fs::relative(it->path(), staging).generic_string()));
  }
  return 0;
}
