// Where the database lives: db_config.json's strict format, the directory rule and the connection key.
#include "taskdata/db_location.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "support/test_app.hpp"
#include "util/utf8.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using quillmere::taskdata::DbConfig;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::Not;

// Exercises the record that says where the database lives: its text form, how a directory is
// resolved from it, and what happens when it is broken. The table cases drive the parser alone,
// without touching the disk. The fixture tests give a test application a temporary home, put a
// record there and look at both the answer and the files left behind. Most of the risk is in those
// side effects: resolving a path creates nothing, the connection key creates the directory, and
// loading may move an unparsable record aside.
struct ParseCase {
  const char* name;
  const char* text;
  std::optional<DbConfig> expected;  // nothing: unparsable
  // Read just when expected is empty. The default "" is found in any message, so a refusing case
  // has to name its own part to check the reason.
  const char* error_part = "";
};

class DbConfigParse : public ::testing::TestWithParam<ParseCase> {};

// A refusal has to give the reason and also end with the position. The regex is anchored with $,
// so text appended after the column number fails the test.
TEST_P(DbConfigParse, ReadsOrRefuses) {
  const auto& c = GetParam();
  auto parsed = quillmere::taskdata::parse_db_config(c.text);
  if (c.expected) {
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, *c.expected);
  } else {
    ASSERT_FALSE(parsed);
    EXPECT_THAT(parsed.error(), HasSubstr(c.error_part));
    EXPECT_THAT(parsed.error(), ::testing::ContainsRegex("at line [0-9]+ column [0-9]+$"));
  }
}

// The lambda at the end turns each case's name into part of the test name, so names must be unique
// and made of letters, digits and underscores. A null and an absent key both give an empty field,
// an unknown key is skipped with its nested value, and a repeated key is an error rather than the
// last one winning. A time of -5 is accepted, 1.5 is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, DbConfigParse,
    ::testing::Values(
        ParseCase{"full", R"({"db_dir": "/d", "last_sync_at": 12, "device_id": "device-1"})",
                  DbConfig{"/d", 12, "device-1"}},
        ParseCase{"nulls", R"({"db_dir": null, "last_sync_at": null, "device_id": null})", DbConfig{}},
        ParseCase{"missing_keys", R"({})", DbConfig{}},
        ParseCase{"extra_key_ignored", R"({"db_dir": "/x", "other": {"a": [1, 2]}})", DbConfig{"/x", {}, {}}},
        ParseCase{"negative_time", R"({"last_sync_at": -5})", DbConfig{{}, -5, {}}},
        ParseCase{"duplicate", "{\n  \"db_dir\": \"/a\",\n  \"db_dir\": \"/b\"\n}", std::nullopt, "duplicate field `db_dir`"},
        ParseCase{"empty", "", std::nullopt, "EOF while parsing"},
        ParseCase{"blank", "  \n ", std::nullopt, "EOF while parsing"},
        ParseCase{"trailing", R"({"db_dir": "/a"} x)", std::nullopt, "trailing characters"},
        ParseCase{"wrong_type", R"({"db_dir": 5})", std::nullopt, "invalid type: integer `5`, expected a string"},
        ParseCase{"fraction_time", R"({"last_sync_at": 1.5})", std::nullopt, "expected i64"},
        ParseCase{"not_an_object", R"(["x"])", std::nullopt, "expected struct DbConfig"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DbConfigFormat, WritesThreeKeysInOrderWithoutFinalNewline) {
  EXPECT_EQ(quillmere::taskdata::serialize_db_config(DbConfig{"/home/u/数据", std::nullopt, "device-7"}),
            "{\n  \"db_dir\": \"/home/u/数据\",\n  \"last_sync_at\": null,\n  \"device_id\": \"device-7\"\n}");
  // Reading back what was written gives an equal value, the empty device id included.
  auto round = quillmere::taskdata::parse_db_config(quillmere::taskdata::serialize_db_config(DbConfig{"/a", 99, std::nullopt}));
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, (DbConfig{"/a", 99, std::nullopt}));
}

class DbLocation : public ::testing::Test {
 protected:
  // With the variable set to 1, directories resolve to the e2e folder instead of the recorded one,
  // so a value inherited from the shell would break these tests.
  void SetUp() override { unsetenv("QUILLMERE_E2E"); }
  void TearDown() override { unsetenv("QUILLMERE_E2E"); }
  // Only builds the path. Tests rely on that to check whether the directory was created by the
  // code they call.
  fs::path config_dir() const { return home.root() / ".config/com.quillmere.app"; }
  void write_config(const std::string& text) {
    fs::create_directories(config_dir());
    // The stream is a temporary destroyed at the end of this statement, so the text is flushed and
    // the file closed before the test reads it.
    std::ofstream(config_dir() / "db_config.json") << text;
  }
  // Declared before the application, so the temporary home is in place while the application is
  // built and outlives it.
  testing::TempHome home;
  testing::TestApp t = testing::make_test_app();
};

TEST_F(DbLocation, DefaultsToTheConfigDirectoryAndReadsCreateNothing) {
  // Comes before the connection key on purpose: the key creates the directory, and the check that
  // a plain read creates nothing would then fail.
  auto path = quillmere::taskdata::db_file_path(*t.app);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, config_dir() / "quillmere.db");
  EXPECT_FALSE(fs::exists(config_dir()));
  auto key = quillmere::taskdata::db_connection_string(*t.app);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "sqlite:" + (config_dir() / "quillmere.db").string());
  // Asking for the key makes the directory, but neither a record nor a database file.
  EXPECT_TRUE(fs::is_directory(config_dir()));
  EXPECT_FALSE(fs::exists(config_dir() / "db_config.json"));
  EXPECT_FALSE(fs::exists(config_dir() / "quillmere.db"));
}

TEST_F(DbLocation, RecordedDirectoryIsCreatedOnlyByTheConnectionKey) {
  // Two levels are missing here, so the connection key has to create the parents too.
  fs::path chosen = home.root() / "elsewhere/db";
  write_config(quillmere::taskdata::serialize_db_config(DbConfig{chosen.string(), {}, {}}));
  auto dir = quillmere::taskdata::resolve_db_directory(*t.app);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, chosen);
  EXPECT_FALSE(fs::exists(chosen));
  auto key = quillmere::taskdata::db_connection_string(*t.app);
  ASSERT_TRUE(key);
  // The absolute path follows the scheme's colon directly, with no extra slashes between them.
  EXPECT_EQ(*key, "sqlite:" + chosen.string() + "/quillmere.db");
  EXPECT_TRUE(fs::is_directory(chosen));
}

TEST_F(DbLocation, TestModeEnvironmentNeedsExactlyOne) {
  write_config(quillmere::taskdata::serialize_db_config(DbConfig{"/recorded", {}, {}}));
  // Each value catches a looser test: "01" one that converts to a number, "" one that only asks
  // whether the variable is set.
  for (const char* value : {"true", "01", ""}) {
    setenv("QUILLMERE_E2E", value, 1);
    EXPECT_EQ(*quillmere::taskdata::resolve_db_directory(*t.app), fs::path("/recorded")) << value;
  }
  setenv("QUILLMERE_E2E", "1", 1);
  // Test mode wins over the recorded directory, which is still in the file.
  EXPECT_EQ(*quillmere::taskdata::resolve_db_directory(*t.app), config_dir() / "e2e");
}

TEST_F(DbLocation, UnparsableConfigIsArchivedAndDefaultsUsed) {
  // An empty file is not an empty record: the parser reports an early end of input, which leads to
  // archiving.
  write_config("");
  auto config = quillmere::taskdata::load_db_config(*t.app);
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, DbConfig{});
  EXPECT_FALSE(fs::exists(config_dir() / "db_config.json"));
  int archived = 0;
  for (const auto& entry : fs::directory_iterator(config_dir()))
    if (entry.path().filename().string().starts_with("db_config.json.corrupt.")) ++archived;
  EXPECT_EQ(archived, 1);
  // After archiving the name is free again, and a new record can be saved and read as usual.
  ASSERT_TRUE(quillmere::taskdata::save_db_config(*t.app, DbConfig{{}, 5, {}}));
  EXPECT_EQ(*quillmere::taskdata::load_db_config(*t.app), (DbConfig{{}, 5, {}}));
}

// A writer replaces the broken file (under the lock, as every writer does) between the reader's first
// read and its archiving: the reader reads again under the lock and uses the good file; nothing is
// archived, so the user's chosen place is not lost.
TEST_F(DbLocation, AFileReplacedAfterTheBrokenReadIsKeptAndUsed) {
  write_config("{\"db_dir\": ");
  const DbConfig good{(home.root() / "chosen").string(), 77, "device-w"};
  // The two promises fix the order: the loader meets the broken file, the writer replaces it, and
  // only then does the loader go on.
  std::promise<void> reader_saw_broken, writer_done;
  std::thread writer([&] {
    reader_saw_broken.get_future().wait();
    // Held until the thread function returns, so the loader's second read cannot start in the
    // middle of the save.
    auto lock = quillmere::taskdata::lock_db_config();
    EXPECT_TRUE(quillmere::taskdata::save_db_config(*t.app, good));
    writer_done.set_value();
  });
  // Taken once, outside the hook, since a promise hands out its future a single time.
  auto done = writer_done.get_future();
  // The hook has to run while the loader does not hold the lock. It waits for a writer that needs
  // that lock, so otherwise both would wait forever. It can also run just once, because a second
  // set_value on the same promise throws.
  quillmere::taskdata::set_db_config_archive_hook([&] {
    reader_saw_broken.set_value();
    done.wait();
  });
  auto config = quillmere::taskdata::load_db_config(*t.app);
  // Removed before the promise and future it refers to go out of scope, and before the second load
  // below.
  quillmere::taskdata::set_db_config_archive_hook({});
  // Joined ahead of the assertions: a failed ASSERT returns at once, and destroying a thread that
  // is still joinable ends the whole process.
  writer.join();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(*config, good);
  EXPECT_EQ(*quillmere::taskdata::load_db_config(*t.app), good);
  for (const auto& e : fs::directory_iterator(config_dir()))
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".corrupt."))) << "nothing archived";
}

TEST_F(DbLocation, ExtraKeysAreDroppedAtTheNextSave) {
  write_config(R"({"db_dir": "/x", "stray": true})");
  auto config = quillmere::taskdata::load_db_config(*t.app);
  ASSERT_TRUE(config);
  // The parsed value has no place for the stray key, so writing it back leaves just the three
  // known ones.
  ASSERT_TRUE(quillmere::taskdata::save_db_config(*t.app, *config));
  std::ifstream in(config_dir() / "db_config.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{\n  \"db_dir\": \"/x\",\n  \"last_sync_at\": null,\n  \"device_id\": null\n}");
}

TEST_F(DbLocation, DeviceIdIsCreatedOnceAndKept) {
  auto first = quillmere::taskdata::get_or_create_device_id(*t.app);
  ASSERT_TRUE(first);
  EXPECT_THAT(*first, StartsWith("device-"));
  EXPECT_EQ(*quillmere::taskdata::get_or_create_device_id(*t.app), *first);
  // The id is stored in the record itself, which is how the second call finds the same one.
  EXPECT_EQ(quillmere::taskdata::load_db_config(*t.app)->device_id, *first);
}

TEST_F(DbLocation, FailedRenameKeepsTargetAndLeavesTemporaryFile) {
  fs::path target = home.root() / "target";
  fs::create_directories(target / "occupied");  // a non-empty directory cannot be replaced by a file
  // The text goes to target.tmp first and is then renamed. The rename fails because the target is
  // a directory, which does not depend on the permissions of the user running the test.
  auto written = quillmere::taskdata::write_file_atomic(target, "new");
  ASSERT_FALSE(written);
  EXPECT_THAT(written.error(), StartsWith("原子替换文件失败 (" + target.string() + "): "));
  EXPECT_TRUE(fs::exists(home.root() / "target.tmp"));
  EXPECT_TRUE(fs::is_directory(target / "occupied"));
}

TEST_F(DbLocation, ADirectoryThatIsNotUtf8IsSavedByteForByteAndNeverSilentlyReplaced) {
  // Once every save (a sync recording last_sync_at among them) wrote U+FFFD in its place, and the
  // database directory moved to a path that does not exist.
  const auto file_text = [&] {
    std::ifstream in(config_dir() / "db_config.json", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  // The bytes 0xFF and 0xFE occur in no valid UTF-8 text, so the name cannot pass as such by
  // chance.
  const std::string dir = (home.root() / "d\xff\xfe").string();
  ASSERT_TRUE(quillmere::taskdata::save_db_config(*t.app, DbConfig{dir, {}, "device-1"}));
  const std::string saved = "{\n  \"db_dir\": \"" + dir + "\",\n  \"last_sync_at\": null,\n  \"device_id\": \"device-1\"\n}";
  EXPECT_EQ(file_text(), saved);
  // The file is not UTF-8, so it reads as unreadable: every caller answers the fault, none a different
  // directory, and no save changes the file.
  auto resolved = quillmere::taskdata::resolve_db_directory(*t.app);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error(), "读取数据库配置失败: stream did not contain valid UTF-8");
  // The update has to read the record before it can change it, so it fails there and the new time
  // is not written.
  EXPECT_FALSE(quillmere::taskdata::update_db_config(*t.app, [](DbConfig& c) { c.last_sync_at = 7; }));
  EXPECT_FALSE(quillmere::taskdata::db_connection_string(*t.app));
  EXPECT_EQ(file_text(), saved);
}

// A folder standing where the record goes cannot be read: the fault is answered and the folder stays
// (it once read as an empty record, was moved aside as corrupt and the defaults were used).
TEST_F(DbLocation, AFolderInThePlaceOfTheRecordIsAReadFaultAndStays) {
  // The record's own name becomes a directory, with a child so that its contents can be checked
  // afterwards.
  fs::create_directories(config_dir() / "db_config.json" / "inside");
  auto loaded = quillmere::taskdata::load_db_config(*t.app);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), std::string("读取数据库配置失败: ") + std::strerror(EISDIR));
  EXPECT_TRUE(fs::is_directory(config_dir() / "db_config.json" / "inside"));
  for (const auto& e : fs::directory_iterator(config_dir()))
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".corrupt."))) << "nothing archived";
}

TEST(DbLocationText, InvalidUtf8IsReplaced) {
  // One invalid byte becomes the three bytes of U+FFFD. In the literal the slash ends the hex
  // escape; a hex digit placed directly after it would be taken as part of the number.
  EXPECT_EQ(util::utf8::lossy(fs::path("/a/\xff/b").native()), "/a/\xEF\xBF\xBD/b");
  EXPECT_EQ(util::utf8::lossy(fs::path("/ok/数据").native()), "/ok/数据");
}

}  // namespace
}  // namespace quillmere
