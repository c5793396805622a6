// The stash's icon, reveal and drag commands through the dispatcher: icons served from a fixture cache
// as PNG data URLs, every icon failure as the bare "stash:icon", and the fixed answers of this platform
// after each command's own path checks.
#include "island/stash_actions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "island/stash_path.hpp"
#include "taskdata/db_app.hpp"

namespace st = quillmere::island::stash;
namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::StartsWith;

namespace {

class StashActions : public quillmere::testing::dbapp::DbAppTest {
 protected:
  // The base SetUp runs first. The root is made canonical so that the strings built from `dir`
  // contain no link, and an error that quotes a path can be compared in full.
  void SetUp() override {
    DbAppTest::SetUp();
    dir = fs::canonical(home.root()) / "items";
    fs::create_directories(dir / "folder");
    std::ofstream(dir / "Report.PDF") << "%PDF";
    fs::create_symlink(dir / "folder", dir / "folderlink");
  }
  // Only names the folder and creates nothing, so each test chooses whether the cache is absent,
  // filled or blocked by a file.
  fs::path cache() const { return home.root() / ".local/share/com.quillmere.app" / st::kIconCacheDirName; }
  void put_icon(const std::string& name, const std::string& bytes) {
    fs::create_directories(cache());
    std::ofstream(cache() / name, std::ios::binary) << bytes;
  }
  // Uses EXPECT because ASSERT cannot return from a function with a value. An unexpected success
  // yields an empty string, so the caller's comparison fails as well and shows which case it was.
  std::string error_of(const std::string& command, json args) {
    auto r = call(command, std::move(args));
    EXPECT_FALSE(r) << command << " answered " << (r ? r->dump() : "");
    return r ? std::string() : r.error();
  }
  fs::path dir;
};

TEST_F(StashActions, IconsComeFromTheCacheByKindAndExtension) {
  // Holds bytes outside plain text, so the encoder must treat the file as raw data: 8 bytes become
  // 12 base64 characters, the last one padding.
  put_icon("folder.png", std::string("\x89PNG\r\n\x1a\n", 8));
  put_icon("pdf.png", "pdf-icon");
  put_icon("file.png", "generic");
  put_icon("gz.png", "gz");
  // None of the paths needs to exist except Report.PDF, since the icon follows from kind and name.
  // Kind "folder" wins over the .PDF ending, "archive.tar.gz" uses only its last extension, and a
  // name with no dot, or with only a leading one, falls back to file.png.
  struct Case {
    std::string path, kind, url;
  } cases[] = {
      {"/anything/at all.PDF", "folder", "data:image/png;base64,iVBORw0KGgo="},
      {"  " + dir.string() + "/Report.PDF\t", "file", "data:image/png;base64,cGRmLWljb24="},
      {"/x/archive.tar.gz", "file", "data:image/png;base64,Z3o="},
      {"/x/README", "file", "data:image/png;base64,Z2VuZXJpYw=="},
      {"/x/.profile", "file", "data:image/png;base64,Z2VuZXJpYw=="},
  };
  for (const auto& c : cases) {
    auto r = call("stash_icon", {{"path", c.path}, {"kind", c.kind}});
    ASSERT_TRUE(r) << c.path << ": " << r.error();
    EXPECT_EQ(*r, json(c.url)) << c.path;
  }
}

TEST_F(StashActions, IconFailuresCollapseToTheBareCode) {
  // No cache yet: the look-up creates it, empty, and fails without detail.
  EXPECT_EQ(error_of("stash_icon", {{"path", "/x/a.txt"}, {"kind", "file"}}), "stash:icon");
  EXPECT_TRUE(fs::is_directory(cache()));
  EXPECT_TRUE(fs::is_empty(cache()));
  // An icon that is a folder cannot be read.
  fs::create_directories(cache() / "txt.png");
  EXPECT_EQ(error_of("stash_icon", {{"path", "/x/a.txt"}, {"kind", "file"}}), "stash:icon");
  // A bad path keeps its own message instead of the bare code. " ./a.txt" is still relative once
  // its blank is trimmed, and blank text gets the same answer as relative text.
  for (const char* path : {"", "   ", "x/a.txt", " ./a.txt"})
    EXPECT_EQ(error_of("stash_icon", {{"path", path}, {"kind", "file"}}), "stash:invalid:图标路径须为绝对路径") << path;
}

TEST_F(StashActions, ACacheThatCannotBeCreatedIsTheBareCode) {
  // Only the parent is created, leaving the cache's own name free for a regular file that blocks
  // the folder.
  fs::create_directories(cache().parent_path());
  std::ofstream(cache()) << "a file where the folder belongs";
  EXPECT_EQ(error_of("stash_icon", {{"path", "/x/a.txt"}, {"kind", "file"}}), "stash:icon");
}

// The cases follow the order of the checks: blank, relative, "..", missing, then the platform's
// answer. Messages quote the trimmed path. A missing file is "stash:not_found" here, while the
// drag command reports it as "stash:invalid".
TEST_F(StashActions, RevealChecksThePathThenAnswersUnsupported) {
  const std::string d = dir.string();
  struct Case {
    std::string path, error;
  } cases[] = {
      {" \t ", "stash:invalid:空路径"},
      {" items/Report.PDF", "stash:invalid:非绝对路径 items/Report.PDF"},
      {d + "/folder/../Report.PDF", "stash:invalid:含上级目录成分 " + d + "/folder/../Report.PDF"},  // exists
      {" " + d + "/gone.txt ", "stash:not_found:" + d + "/gone.txt"},
      {d + "/Report.PDF", "stash:reveal:仅支持 Windows"},
      {d + "//folderlink/.", "stash:reveal:仅支持 Windows"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of("reveal_in_explorer", {{"path", c.path}}), c.error) << c.path;
}

// The refusals carry the same texts as normalize_stash_path, including the system's reason for a
// missing file. The last two cases pass each check, one after trimming and one through a link, and
// so reach the platform's answer.
TEST_F(StashActions, DragNormalisesThePathThenAnswersUnsupported) {
  const std::string d = dir.string();
  struct Case {
    std::string path, error;
  } cases[] = {
      {"", "stash:invalid:空路径"},
      {"Report.PDF", "stash:invalid:非绝对路径 Report.PDF"},
      {d + "/folder/../Report.PDF", "stash:invalid:含上级目录成分 " + d + "/folder/../Report.PDF"},
      {d + "/gone.txt", "stash:invalid:" + d + "/gone.txt 不存在或不可访问（No such file or directory）"},
      {" " + d + "/Report.PDF ", "stash:drag:原生拖出仅支持 Windows"},
      {d + "/folderlink", "stash:drag:原生拖出仅支持 Windows"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of("stash_start_drag", {{"path", c.path}}), c.error) << c.path;
}

TEST_F(StashActions, ABodyThatDoesNotCompleteAnswersItsWrapper) {
  using R = quillmere::Status;
  // The exception must not escape to the caller: its text arrives as `why`, and the second
  // function turns it into the command's own error form.
  auto got = st::run_blocking<R>(
      *t.app, []() -> R { throw std::runtime_error("boom"); },
      [](std::string why) -> R { return quillmere::fail("stash:reveal:" + why); });
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error(), StartsWith("stash:reveal:"));
  EXPECT_THAT(got.error(), ::testing::HasSubstr("boom"));
}

TEST_F(StashActions, ABodyTheStoppingRuntimeDropsAnswersItsWrapperAsCancelled) {
  using R = quillmere::Status;
  // The shutdown comes before the call, so the body has no runtime to run on. `ran` then tells a
  // body that was dropped from one that ran and lost its answer.
  t.app->runtime().shutdown();
  bool ran = false;
  auto got = st::run_blocking<R>(
      *t.app, [&]() -> R { ran = true; return {}; },
      [](std::string why) -> R { return quillmere::fail("stash:reveal:" + why); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "stash:reveal:blocking task was cancelled before it answered");
  EXPECT_FALSE(ran);
}

// Arguments are decoded before the command's body runs, so these errors lack the "stash:" prefix.
TEST_F(StashActions, MistypedArgumentsAreTheFrameworksError) {
  EXPECT_EQ(error_of("stash_icon", {{"path", "/x"}}),
            "invalid args `kind` for command `stash_icon`: command stash_icon missing required key kind");
  EXPECT_THAT(error_of("reveal_in_explorer", {{"path", 5}}), StartsWith("invalid args `path` for command `reveal_in_explorer`"));
}

}  // namespace
