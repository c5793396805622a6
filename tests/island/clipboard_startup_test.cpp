// The settings rules and the start-up task on an injected clock: it waits for the database, restores
// the pause switch, deletes one-time codes that expired by now (not one a millisecond later) and
// removes picture files no entry owns, leaving links and subdirectories alone.
#include <gmock/gmock.h>

#include <filesystem>
#include <thread>

#include "island/clipboard_fixture.hpp"
#include "island/clipboard_settings.hpp"
#include "shell/boot.hpp"
#include "support/linked_folder.hpp"
#include "support/manual_clock.hpp"
#include "taskdata/db_location.hpp"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;
namespace ic = quillmere::island::clipboard;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ClipboardSettingsRules, StoredTexts) {
  const std::pair<const char*, std::int64_t> limits[] = {
      {"50", 100}, {"5000", 2000}, {" 700", 500}, {"+700", 700}, {"-3", 100}, {"", 500}, {"7e2", 500},
      {"99999999999999999999", 500}};
  for (auto [text, want] : limits) EXPECT_EQ(ic::parse_limit_setting(text), want) << text;
  const std::pair<const char*, std::uint64_t> ttls[] = {
      {" 30 ", 30}, {"0", 0}, {"60", 60}, {"61", 10}, {"-5", 10}, {"abc", 10}, {"", 10}, {"\u30003\u3000", 3}};
  for (auto [text, want] : ttls) EXPECT_EQ(ic::parse_otp_ttl_setting(text), want) << text;
  EXPECT_EQ(ic::parse_blacklist_setting(" KeePass.EXE ,, ÄPP.exe ,"),
            (std::vector<std::string>{"keepass.exe", "äpp.exe"}));
  EXPECT_FALSE(ic::parse_blacklist_setting(" , ,, "));
}

class ClipboardStartup : public ClipboardTest {
 protected:
  static constexpr std::int64_t kNow = 1'767'000'000'000;
  void SetUp() override {
    ClipboardTest::SetUp();
    open_database();
  }
  std::string run(std::int64_t now = kNow) {
    auto key = quillmere::taskdata::db_connection_string(*t.app);
    ManualClock clock(now);
    t.app->state<quillmere::dispatch::boot_flags::DbReadyFlag>()->set();
    ::testing::internal::CaptureStderr();
    ic::startup_cleanup(*t.app, *key, clock);
    return ::testing::internal::GetCapturedStderr();
  }
  void setting(const std::string& key, const std::optional<std::string>& value, const std::string& user = "local") {
    ASSERT_TRUE(pool->execute("INSERT INTO user_settings (user_id, key, value, updated_at) VALUES (?, ?, ?, 0)",
                              {user, key, value ? db::Value(*value) : db::Value(nullptr)}));
  }
  std::string otp(std::int64_t expires, int v = 1) {
    return "{\"v\":" + std::to_string(v) + ",\"subtype\":\"otp\",\"dedupe_key\":\"k\",\"expires_at\":" +
           std::to_string(expires) + "}";
  }
  bool exists(const std::string& id) {
    auto row = pool->query_one("SELECT 1 AS x FROM island_clipboard WHERE id = ?", {id});
    return row && *row;
  }
};

TEST_F(ClipboardStartup, OneTimeCodesExpireAtNowInclusive) {
  add({.id = "now", .meta_json = otp(kNow)});
  add({.id = "later", .meta_json = otp(kNow + 1)});
  add({.id = "earlier", .meta_json = otp(kNow - 60000)});
  add({.id = "v2", .meta_json = otp(kNow - 1, 2)});
  add({.id = "file-kind", .kind = "file", .meta_json = otp(kNow - 1)});
  add({.id = "no-expiry", .meta_json = R"({"v":1,"subtype":"otp","dedupe_key":"k"})"});
  std::string log = run();
  EXPECT_THAT(log, HasSubstr("[island_clipboard] db ready signal received after "));
  EXPECT_THAT(log, HasSubstr("[island_clipboard] 启动 OTP 过期清理 n=2"));
  EXPECT_FALSE(exists("now"));
  EXPECT_FALSE(exists("earlier"));
  for (auto id : {"later", "v2", "file-kind", "no-expiry"}) EXPECT_TRUE(exists(id)) << id;
}

TEST_F(ClipboardStartup, PauseRestoredFromTheCurrentUsersSetting) {
  auto state = t.app->state<ic::IslandClipboardState>();
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1", true}, {"true", false}, {"01", false}, {std::nullopt, false}};
  for (const auto& [value, paused] : cases) {
    ASSERT_TRUE(pool->execute("DELETE FROM user_settings"));
    setting("island_clipboard_paused", value);
    setting("island_clipboard_paused", "1", "someone-else");
    state->paused = !paused;
    run();
    EXPECT_EQ(state->paused.load(), paused) << value.value_or("NULL");
  }
  ASSERT_TRUE(pool->execute("DELETE FROM user_settings"));
  state->paused = true;
  run();
  EXPECT_FALSE(state->paused.load());  // no row: off
}

TEST_F(ClipboardStartup, SettingsLoadedForTheCurrentUser) {
  ASSERT_TRUE(pool->execute("INSERT INTO app_state (key, value) VALUES ('current_user_id', 'u1')"));
  setting("island_clipboard_limit", "50", "u1");
  setting("island_clipboard_otp_ttl_minutes", " 30 ", "u1");
  setting("island_clipboard_blacklist", "A.exe,B.EXE", "u1");
  setting("island_clipboard_limit", "1500", "local");
  run();
  auto state = t.app->state<ic::IslandClipboardState>();
  std::lock_guard lock(state->mutex);
  EXPECT_EQ(state->settings.history_limit, 100);
  EXPECT_EQ(state->settings.otp_ttl_minutes, 30u);
  EXPECT_EQ(state->settings.blacklist, (std::vector<std::string>{"a.exe", "b.exe"}));
}

TEST_F(ClipboardStartup, OrphanFilesRemovedLinksAndFoldersKept) {
  add({.id = "abc", .kind = "image"});
  const fs::path images = store() / "images", thumbs = store() / "thumbs";
  write_file(images / "abc.bmp", "keep");
  write_file(thumbs / "abc.1.webp", "keep");
  write_file(images / "gone.bmp", "12345");
  write_file(thumbs / ".hidden", "123");
  fs::create_directories(thumbs / "folder");
  write_file(thumbs / "folder" / "inner.webp", "x");
  write_file(home.root() / "target", "outside");
  fs::create_symlink(home.root() / "target", images / "orphan-link.bmp");
  std::string log = run();
  EXPECT_THAT(log, HasSubstr("[island_clipboard] 启动孤儿清理 n=2 freed=8B"));
  EXPECT_TRUE(fs::exists(images / "abc.bmp"));
  EXPECT_TRUE(fs::exists(thumbs / "abc.1.webp"));
  EXPECT_FALSE(fs::exists(images / "gone.bmp"));
  EXPECT_FALSE(fs::exists(thumbs / ".hidden"));
  EXPECT_TRUE(fs::exists(thumbs / "folder" / "inner.webp"));
  EXPECT_TRUE(fs::is_symlink(images / "orphan-link.bmp"));
  EXPECT_EQ(read_file(home.root() / "target"), "outside");
  EXPECT_THAT(run(), Not(HasSubstr("启动孤儿清理")));  // nothing left to remove: no line
}

TEST_F(ClipboardStartup, WaitsForTheDatabaseReadyFlag) {
  add({.id = "old", .meta_json = otp(kNow - 1)});
  auto key = quillmere::taskdata::db_connection_string(*t.app);
  ManualClock clock(kNow);
  std::atomic<bool> done{false};
  std::thread task([&] {
    ic::startup_cleanup(*t.app, *key, clock);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(exists("old"));
  t.app->state<quillmere::dispatch::boot_flags::DbReadyFlag>()->set();
  task.join();
  EXPECT_FALSE(exists("old"));
}

TEST(ClipboardBoot, TheBootTaskStartsTheStartUpTaskAfterTheReminderAndTheMailPoller) {
  std::vector<std::string_view> tags;
  for (const auto& s : quillmere::shell::keyed_services()) tags.push_back(s.tag);
  auto at = [&](std::string_view tag) { return std::find(tags.begin(), tags.end(), tag) - tags.begin(); };
  const auto clipboard = at("[island_clipboard]");
  ASSERT_LT(clipboard, static_cast<std::ptrdiff_t>(tags.size()));
  EXPECT_LT(at("[reminder]"), clipboard);
  EXPECT_LT(at("[email-poll]"), clipboard);
}

}  // namespace
}  // namespace quillmere::testing

namespace quillmere::testing {
namespace {

// `images` and `thumbs` replaced by links to folders of the user's files (named as ours would be): no
// clean-up, deletion, save or read goes through them, and a refusal is logged.
TEST_F(ClipboardStartup, LinkedPictureFoldersAreNeverEntered) {
  LinkedFolder images(store() / "images", home.root() / "user-images", {{"a.bmp", "BM user"}, {"orphan.bmp", "u"}});
  LinkedFolder thumbs(store() / "thumbs", home.root() / "user-thumbs", {{"a.webp", "RIFF....WEBP"}, {"b.webp.tmp", "u"}});
  add({.id = "a", .kind = "image", .file_path = "x", .thumb_path = "y",
       .meta_json = meta(R"("image":{"format":"bmp","width":1,"height":1,"bytes":7,"stored":true})")});
  add({.id = "b", .kind = "image", .file_path = "x"});
  add({.id = "c", .kind = "image", .file_path = "x"});

  EXPECT_THAT(run(), HasSubstr("[island_clipboard] 目录是符号链接，已拒绝并跳过（不跟随链接）"));
  ic::remove_picture_temporaries(*t.app);
  EXPECT_EQ(error_of("island_clipboard_image_data", {{"id", "a"}, {"variant", "original"}}), "原图读取失败");
  EXPECT_EQ(error_of("island_clipboard_image_data", {{"id", "a"}}), "缩略图不存在");
  const std::string webp = "data:image/webp;base64,UklGRgcHBwdXRUJQ";
  EXPECT_EQ(error_of("island_clipboard_save_thumbnail", {{"id", "a"}, {"dataUrl", webp}}), "创建原图目录失败（错误码 40）");
  EXPECT_EQ(ok("island_clipboard_delete", {{"id", "a"}}), true);
  EXPECT_EQ(ok("island_clipboard_delete_many", {{"ids", nlohmann::json::array({"b"})}}), 1);
  EXPECT_EQ(ok("island_clipboard_clear"), 1);
  EXPECT_EQ(images.listing(), images.before());
  EXPECT_EQ(thumbs.listing(), thumbs.before());
}

// What a killed thumbnail save leaves goes at the next start; a save still filling its temporary, a
// name of another form and a link stay.
TEST_F(ClipboardStartup, StartSweepRemovesKilledThumbnailTemporaries) {
  const fs::path thumbs = store() / "thumbs";
  write_file(thumbs / "a.webp.tmp", "half");
  write_file(store() / "images" / "a.bmp.tmp", "half");
  write_file(thumbs / "a.webp", "RIFF....WEBP");
  write_file(thumbs / "notes.tmp", "user");
  write_file(thumbs / "x y.webp.tmp", "not an id");
  fs::create_symlink(thumbs / "a.webp", thumbs / "l.webp.tmp");
  auto folder = ic::picture_folder(store(), "thumbs");
  ASSERT_TRUE(folder);
  auto filling = folder->create_temporary("busy.webp.tmp");
  ASSERT_TRUE(filling);

  ic::remove_picture_temporaries(*t.app);
  EXPECT_FALSE(fs::exists(thumbs / "a.webp.tmp"));
  EXPECT_FALSE(fs::exists(store() / "images" / "a.bmp.tmp"));
  for (auto name : {"a.webp", "notes.tmp", "x y.webp.tmp", "busy.webp.tmp"}) EXPECT_TRUE(fs::exists(thumbs / name)) << name;
  EXPECT_TRUE(fs::is_symlink(thumbs / "l.webp.tmp"));
}

}  // namespace
}  // namespace quillmere::testing
