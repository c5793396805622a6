// The stash's path rules on a real directory tree: trimming, refusals, canonical paths through links,
// the case-folded key (full Unicode lower-casing, bytes that are not UTF-8), and the icon file names.
#include "island/stash_path.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/test_app.hpp"

namespace st = quillmere::island::stash;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

class StashPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::canonical(home.root()) / "u";
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "Doc.PDF") << "pdf";
    fs::create_symlink(dir / "Doc.PDF", dir / "link");
    fs::create_symlink(dir / "sub", dir / "sublink");
  }
  // The key of a path under the (ASCII, lower-case) temp root.
  static std::string key_of(std::string path) {
    for (char& c : path) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c == '/') c = '\\';
    }
    return path;
  }
  quillmere::testing::TempHome home;
  fs::path dir;
};

TEST_F(StashPaths, AcceptedPathsResolveToTheirCanonicalTarget) {
  const std::string d = dir.string();
  struct Case {
    std::string input;
    std::string canonical;
  } cases[] = {
      {" \t" + d + "/Doc.PDF\u3000\n", d + "/Doc.PDF"},  // Unicode blanks trimmed at both ends
      {d + "/link", d + "/Doc.PDF"},                     // a link gives its target, and the target's key
      {d + "//sub/./", d + "/sub"},                      // doubled separators, "." and a trailing slash
      {d + "/sublink", d + "/sub"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    auto got = st::normalize_stash_path(c.input);
    ASSERT_TRUE(got) << c.input << ": " << got.error();
    EXPECT_EQ(got->canonical, fs::path(c.canonical)) << c.input;
    EXPECT_EQ(got->text, c.canonical) << c.input;
    EXPECT_EQ(got->key, c.canonical == "/" ? "" : key_of(c.canonical)) << c.input;
  }
}

TEST_F(StashPaths, RefusedPathsNameTheTrimmedText) {
  const std::string d = dir.string();
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {"", "stash:invalid:空路径"},
      {" \u00a0\t", "stash:invalid:空路径"},
      {" u/Doc.PDF ", "stash:invalid:非绝对路径 u/Doc.PDF"},
      {"~/Doc.PDF", "stash:invalid:非绝对路径 ~/Doc.PDF"},
      // Refused even though the path exists.
      {" " + d + "/sub/../Doc.PDF", "stash:invalid:含上级目录成分 " + d + "/sub/../Doc.PDF"},
      {d + "/..", "stash:invalid:含上级目录成分 " + d + "/.."},
      {d + "/missing ", "stash:invalid:" + d + "/missing 不存在或不可访问（No such file or directory）"},
      {d + "/Doc.PDF/x", "stash:invalid:" + d + "/Doc.PDF/x 不存在或不可访问（Not a directory）"},
  };
  for (const auto& c : cases) {
    auto got = st::normalize_stash_path(c.input);
    ASSERT_FALSE(got) << c.input;
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST_F(StashPaths, ATextWithANulIsNotCutShortAtTheNul) {
  // Cut at the NUL the text would name the existing Doc.PDF.
  const std::string input = dir.string() + "/Doc.PDF" + std::string(1, '\0') + "x";
  auto got = st::normalize_stash_path(input);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error(), ::testing::StartsWith("stash:invalid:" + input + " 不存在或不可访问（"));
}

TEST_F(StashPaths, TheKeyFoldsCaseWithFullUnicodeLowerCasing) {
  struct Case {
    std::string text;
    std::string key;
  } cases[] = {
      {"/home/U/Doc.PDF", "\\home\\u\\doc.pdf"},
      {"/ÄÖÜ/ẞ", "\\äöü\\ß"},
      {"/\u039f\u0394\u039f\u03a3", "\\\u03bf\u03b4\u03bf\u03c2"},            // a final capital sigma becomes the final form
      {"/\u03a3", "\\\u03c3"},                  // alone it is no word end
      {"/İ", "\\i\u0307"},            // one letter lowered to two code points
      {"/a/b///", "\\a\\b"},          // every trailing separator removed
      {"/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(st::path_key(c.text), c.key) << c.text;
}

TEST_F(StashPaths, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  const fs::path odd = dir / std::string("Na\xff" "me");
  std::ofstream(odd) << "x";
  auto got = st::normalize_stash_path(dir.string() + "/Na\xef\xbf\xbd" "me");
  EXPECT_FALSE(got);  // the replacement character names another file
  // A link to it: the canonical path holds the raw byte, the texts the replacement character.
  fs::create_symlink(odd, dir / "odd");
  got = st::normalize_stash_path((dir / "odd").string());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->canonical, odd);
  EXPECT_EQ(got->text, dir.string() + "/Na\uFFFDme");
  EXPECT_EQ(got->key, key_of(dir.string()) + "\\na\uFFFDme");
}

TEST(StashJoin, ComponentsAreRebuiltAndParentComponentsRefused) {
  struct Case {
    std::string input;
    std::optional<std::string> out;
  } cases[] = {
      {"/home/u//a/./b", "/home/u/a/b"},
      {"/a/b/", "/a/b"},
      {"//a", "/a"},
      {"/", "/"},
      {"/./.", "/"},
      {"/a/.../b", "/a/.../b"},
      {"/a/../b", std::nullopt},
      {"/..", std::nullopt},
      {"/a/..", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(st::join_checked_components(c.input), c.out) << c.input;
}

TEST(StashIconKey, TheFileNameFollowsKindAndExtension) {
  const fs::path cache = "/cache";
  struct Case {
    std::string kind;
    std::string path;
    std::string file;
  } cases[] = {
      {"file", "/p/photo.JPG", "jpg.png"},
      {"file", "/p/archive.tar.gz", "gz.png"},
      {"file", "/p/.bashrc", "file.png"},  // the only dot first
      {"file", "/p/.bashrc.Bak", "bak.png"},
      {"file", "/p/README", "file.png"},
      {"file", "/p/name.", "file.png"},
      {"file", "/p/b.x|y", "x_y.png"},
      {"file", "/p/a.\"*:<>?\\|", "________.png"},
      {"file", "/p/doc.PDF/", "pdf.png"},
      {"file", "/p/x.tar/.", "tar.png"},
      {"file", "/p/x.y/..", "file.png"},
      {"file", "/", "file.png"},
      {"file", "/p/t.ÄB", "Äb.png"},  // ASCII letters only are lowered
      {"folder", "/p/photo.JPG", "folder.png"},
      {"Folder", "/p/photo.JPG", "jpg.png"},  // the kind is compared exactly
      {"", "/p/a.txt", "txt.png"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(st::icon_cache_path(cache, c.kind, c.path), cache / c.file) << c.kind << " " << c.path;
}

}  // namespace
