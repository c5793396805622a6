// Deleting one entry, many entries and the whole history with their picture files; pinning; the
// pause switch, which reloads the settings and is never written to the database.
#include <gmock/gmock.h>

#include <filesystem>

#include "island/clipboard_fixture.hpp"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

class ClipboardDelete : public ClipboardTest {
 protected:
  void SetUp() override {
    ClipboardTest::SetUp();
    open_database();
  }
  void pictures(const std::string& id) {
    write_file(store() / "images" / (id + ".bmp"), "BM-original");
    write_file(store() / "thumbs" / (id + ".webp"), "RIFF....WEBP");
  }
  bool has_pictures(const std::string& id) {
    return fs::exists(store() / "images" / (id + ".bmp")) || fs::exists(store() / "thumbs" / (id + ".webp"));
  }
};

TEST_F(ClipboardDelete, DeleteRemovesFilesOnlyOfImageEntries) {
  add({.id = "img", .kind = "image", .file_path = "x"});
  add({.id = "txt", .kind = "text"});
  add({.id = "Img2", .kind = "Image"});
  for (auto id : {"img", "txt", "Img2"}) pictures(id);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ok("island_clipboard_delete", {{"id", "img"}}), true);
  EXPECT_EQ(ok("island_clipboard_delete", {{"id", "txt"}}), true);
  EXPECT_EQ(ok("island_clipboard_delete", {{"id", "Img2"}}), true);
  EXPECT_EQ(ok("island_clipboard_delete", {{"id", "img"}}), false);  // already gone: no file touched
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(has_pictures("img"));
  EXPECT_TRUE(fs::exists(store() / "images" / "txt.bmp"));
  EXPECT_TRUE(fs::exists(store() / "thumbs" / "Img2.webp"));
  EXPECT_EQ(count_rows(), 0);
}

TEST_F(ClipboardDelete, FileThatCannotBeRemovedIsLoggedAndTheAnswerStaysTrue) {
  add({.id = "img", .kind = "image"});
  fs::create_directories(store() / "images" / "img.bmp");  // a directory in the file's place
  write_file(store() / "thumbs" / "img.webp", "RIFF....WEBP");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ok("island_clipboard_delete", {{"id", "img"}}), true);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("[island_clipboard] 清理应用自有图片失败（错误码 21，留待启动孤儿清理）"));
  EXPECT_TRUE(fs::is_directory(store() / "images" / "img.bmp"));
  EXPECT_TRUE(fs::exists(store() / "thumbs" / "img.webp"));  // the rest of the id is left to the start-up clean-up
}

TEST_F(ClipboardDelete, ClearRemovesEveryRowAndEveryRegularPictureFile) {
  for (int i = 0; i < 5; ++i) add({.id = "e" + std::to_string(i), .pinned = i < 2 ? 1 : 0});
  write_file(store() / "images" / "e1.bmp", "12345");
  write_file(store() / "thumbs" / "not-an-id.txt", "123");
  fs::create_directories(store() / "thumbs" / "sub");
  write_file(store() / "thumbs" / "sub" / "keep.webp", "x");
  write_file(home.root() / "outside.webp", "outside");
  fs::create_symlink(home.root() / "outside.webp", store() / "thumbs" / "link.webp");

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ok("island_clipboard_clear"), 5);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("[island_clipboard] 清空清理应用图片 n=2 freed=8B"));
  EXPECT_EQ(count_rows(), 0);
  EXPECT_FALSE(fs::exists(store() / "images" / "e1.bmp"));
  EXPECT_FALSE(fs::exists(store() / "thumbs" / "not-an-id.txt"));
  EXPECT_TRUE(fs::exists(store() / "thumbs" / "sub" / "keep.webp"));
  EXPECT_TRUE(fs::is_symlink(store() / "thumbs" / "link.webp"));
  EXPECT_EQ(read_file(home.root() / "outside.webp"), "outside");

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ok("island_clipboard_clear"), 0);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), Not(HasSubstr("清空清理")));
}

TEST_F(ClipboardDelete, DeleteManyInOneTransactionThenImageFiles) {
  add({.id = "a", .kind = "image"});
  add({.id = "b", .kind = "text", .file_path = "/somewhere"});
  add({.id = "c", .kind = "image"});
  for (auto id : {"a", "b", "c"}) pictures(id);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ok("island_clipboard_delete_many", {{"ids", json::array({"a", "a", "b", "missing"})}}), 2);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[island_clipboard] delete_many n=4 deleted=2 elapsed="));
  EXPECT_THAT(log, Not(HasSubstr("清理应用自有图片失败")));  // the repeated id finds its files gone
  EXPECT_FALSE(has_pictures("a"));
  EXPECT_TRUE(fs::exists(store() / "images" / "b.bmp"));
  EXPECT_TRUE(has_pictures("c"));
  EXPECT_EQ(count_rows(), 1);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ok("island_clipboard_delete_many", {{"ids", json::array()}}), 0);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("delete_many n=0 deleted=0"));
  EXPECT_THAT(error_of("island_clipboard_delete_many", {{"ids", json::array({"a", 1})}}), HasSubstr("invalid args `ids`"));
}

TEST_F(ClipboardDelete, FailedDeleteRollsBackTheWholeSelection) {
  add({.id = "a", .kind = "image"});
  add({.id = "guarded", .kind = "text"});
  pictures("a");
  ASSERT_TRUE(pool->execute("CREATE TRIGGER no_delete BEFORE DELETE ON island_clipboard WHEN old.id = 'guarded' "
                            "BEGIN SELECT RAISE(ABORT, 'guarded row'); END"));
  EXPECT_THAT(error_of("island_clipboard_delete_many", {{"ids", json::array({"a", "guarded"})}}),
              HasSubstr("事务内删除失败: "));
  EXPECT_EQ(count_rows(), 2);
  EXPECT_TRUE(has_pictures("a"));
}

TEST_F(ClipboardDelete, PinningAnswersWhetherARowChanged) {
  add({.id = "a"});
  EXPECT_EQ(ok("island_clipboard_set_pinned", {{"id", "a"}, {"pinned", true}}), true);
  EXPECT_EQ(ok("island_clipboard_set_pinned", {{"id", "a"}, {"pinned", true}}), true);
  EXPECT_EQ(ok("island_clipboard_get_detail", {{"id", "a"}})["pinned"], 1);
  EXPECT_EQ(ok("island_clipboard_set_pinned", {{"id", "a"}, {"pinned", false}}), true);
  EXPECT_EQ(ok("island_clipboard_get_detail", {{"id", "a"}})["pinned"], 0);
  EXPECT_EQ(ok("island_clipboard_set_pinned", {{"id", "nope"}, {"pinned", true}}), false);
  EXPECT_THAT(error_of("island_clipboard_set_pinned", {{"id", "a"}, {"pinned", 1}}), HasSubstr("invalid args `pinned`"));
}

TEST_F(ClipboardDelete, PauseReloadsSettingsAndWritesNothing) {
  ASSERT_TRUE(pool->execute("INSERT INTO user_settings (user_id, key, value, updated_at) VALUES "
                            "('local', 'island_clipboard_limit', '700', 0), "
                            "('local', 'island_clipboard_blacklist', ' Foo.EXE ,, bar.exe ', 0)"));
  auto state = t.app->state<island::clipboard::IslandClipboardState>();
  EXPECT_EQ(ok("island_clipboard_set_paused", {{"paused", true}}), nullptr);
  EXPECT_TRUE(state->paused.load());
  {
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(state->settings.history_limit, 700);
    EXPECT_EQ(state->settings.blacklist, (std::vector<std::string>{"foo.exe", "bar.exe"}));
  }
  auto stored = pool->query_one("SELECT count(*) AS n FROM user_settings WHERE key = 'island_clipboard_paused'");
  EXPECT_EQ((*stored)->integer("n").value(), 0);
  EXPECT_EQ(ok("island_clipboard_set_paused", {{"paused", false}}), nullptr);
  EXPECT_FALSE(state->paused.load());
  for (json bad : {json(1), json("true")})
    EXPECT_THAT(error_of("island_clipboard_set_paused", {{"paused", bad}}), HasSubstr("invalid args `paused`"));
}

}  // namespace
}  // namespace quillmere::testing
