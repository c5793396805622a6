// A folder of the program replaced by a link to a folder of the user's files, with another user file
// beside the link target: what the user owns is recorded once, so a test can show that an operation
// left it exactly as it was (nothing deleted, changed or added there).
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quillmere::testing {

class LinkedFolder {
 public:
  // `place` becomes a link to `user_root`/"target", which holds `files` (name, bytes); `user_root` also
  // holds "beside.txt".
  LinkedFolder(const std::filesystem::path& place, std::filesystem::path user_root,
               const std::vector<std::pair<std::string, std::string>>& files)
      : user_root_(std::move(user_root)) {
    namespace fs = std::filesystem;
    fs::create_directories(user_root_ / "target");
    for (const auto& [name, bytes] : files) write(user_root_ / "target" / name, bytes);
    write(user_root_ / "beside.txt", "the user's own notes");
    fs::create_directories(place.parent_path());
    std::error_code ec;
    fs::remove_all(place, ec);
    fs::create_directory_symlink(user_root_ / "target", place);
    before_ = listing();
  }

  // Every entry below the user's folder with its bytes (a link by its target).
  std::map<std::string, std::string> listing() const {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(user_root_); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), user_root_).string();
      if (it->is_symlink())
        out[rel] = "-> " + fs::read_symlink(it->path()).string();
      else if (it->is_regular_file() && it->file_size() > (1u << 20))
        out[rel] = "<" + std::to_string(it->file_size()) + " bytes>";  // a large (sparse) file: its size
      else if (it->is_regular_file())
        out[rel] = read(it->path());
      else
        out[rel] = "<dir>";
    }
    return out;
  }
  const std::map<std::string, std::string>& before() const { return before_; }

  static void write(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }
  static std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

 private:
  std::filesystem::path user_root_;
  std::map<std::string, std::string> before_;
};

}  // namespace quillmere::testing
