// The front-end log sink: the line text on a fixed clock and time zone, which files a level reaches, the
// size rotation at its exact limits, the window allow-list, and the failure texts when a file cannot be
// written.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "dispatch/invoke.hpp"
#include "shell/commands_registry.hpp"
#include "shell/log_sink.hpp"
#include "support/linked_folder.hpp"
#include "support/manual_clock.hpp"
#include "support/test_app.hpp"

namespace qf = quillmere::framework;
namespace ls = quillmere::shell::log_sink;
namespace inv = quillmere::dispatch;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// 2026-03-01 09:15:42.007 at UTC+8.
constexpr std::int64_t kMarch1 = 1772327742007;

// A fixed zone without tzdata: "CST-8" is UTC+8 in POSIX form.
class ZoneGuard {
 public:
  // Changes the zone of the whole process until the guard ends. tzset makes the C library take up
  // the new value; under "CST-8", 01:15:42 UTC reads as 09:15:42.
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    // Needed after the restore as well, or the library could go on using the guard's zone.
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// A missing file gives an empty string, so tests that need to know a file is absent ask the file
// system instead.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Makes a file of exactly n bytes, parent directories included, replacing an earlier one. The size
// is what the rotation tests depend on.
void write_bytes(const fs::path& p, std::size_t n, char fill) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << std::string(n, fill);
}

TEST(LogLine, ExactText) {
  ZoneGuard zone("CST-8");
  struct Case {
    const char* name;
    std::string level;
    std::optional<std::string> scope;
    std::string message;
    std::optional<json> fields;
    std::string expected;
  };
  // Null fields count as absent, but an empty object is still printed, and an empty scope leaves
  // no brackets. Keys sort by byte value at each depth: "Alpha" before "a" because capitals come
  // first, and the non-ASCII key last.
  const Case cases[] = {
      {"warn with scope", "warn", "boot", "数据库迁移完成", std::nullopt,
       "[2026-03-01 09:15:42.007] [WARN] [boot] 数据库迁移完成\n"},
      {"no scope", "info", std::nullopt, "hello", std::nullopt, "[2026-03-01 09:15:42.007] [INFO] hello\n"},
      {"empty scope", "debug", "", "hello", std::nullopt, "[2026-03-01 09:15:42.007] [DEBUG] hello\n"},
      {"null fields", "error", "x", "m", json(nullptr), "[2026-03-01 09:15:42.007] [ERROR] [x] m\n"},
      {"empty object", "info", std::nullopt, "m", json::object(), "[2026-03-01 09:15:42.007] [INFO] m | fields: {}\n"},
      {"keys sorted, UTF-8 kept, compact", "info", std::nullopt, "m",
       json::parse(R"({"zeta":1,"Alpha":[true,null],"名":"羽澜","a":{"y":2,"b":"q\"x"}})"),
       "[2026-03-01 09:15:42.007] [INFO] m | fields: "
       R"({"Alpha":[true,null],"a":{"b":"q\"x","y":2},"zeta":1,"名":"羽澜"})"
       "\n"},
      {"line breaks kept", "info", std::nullopt, "one\ntwo\r\nthree", std::nullopt,
       "[2026-03-01 09:15:42.007] [INFO] one\ntwo\r\nthree\n"},
      {"scalar fields", "info", std::nullopt, "m", json(42), "[2026-03-01 09:15:42.007] [INFO] m | fields: 42\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ls::format_line(kMarch1, c.level, c.scope, c.message, c.fields), c.expected) << c.name;
}

TEST(LogLine, MillisecondsArePaddedAndTheZoneIsLocal) {
  ZoneGuard zone("UTC0");
  // Taking 7 ms from .007 gives .000, which must keep its three digits. Adding 992 ms below gives
  // .999, which must not round up to the next second.
  EXPECT_EQ(ls::format_line(kMarch1 - 7, "info", std::nullopt, "m", std::nullopt),
            "[2026-03-01 01:15:42.000] [INFO] m\n");
  EXPECT_EQ(ls::format_line(kMarch1 + 992, "info", std::nullopt, "m", std::nullopt),
            "[2026-03-01 01:15:42.999] [INFO] m\n");
}

// Offers two ways in: call goes through the registered command with JSON arguments, while write
// calls the sink directly with the fixed clock, so only tests using write can compare whole lines.
class LogSink : public ::testing::Test {
 protected:
  void SetUp() override {
    qf::Builder builder;
    builder.invoke_handler(quillmere::shell::invoke_handler);
    t_ = quillmere::testing::make_test_app(std::move(builder), quillmere::testing::minimal_context());
    ASSERT_TRUE(t_.app);
    logs_ = home_.root() / ".local/share/com.quillmere.app/logs";
  }

  qf::App& app() { return *t_.app; }
  void open_window(const std::string& label) {
    // A failed assertion in a helper returns from the helper only; the test records the failure
    // but carries on.
    ASSERT_TRUE(app().create_window(quillmere::testing::app_window(label)).has_value());
  }
  quillmere::Result<json> call(const std::string& label, json args) {
    return t_.backend->call(label, "log_write", std::move(args));
  }
  quillmere::Status write(std::string_view level, std::string_view message, std::string_view label = "main") {
    return ls::log_write(label, app(), level, std::nullopt, message, std::nullopt, clock_);
  }

  // Members are destroyed in reverse order, so being declared ahead of the app keeps the temporary
  // home in place until the app is gone.
  quillmere::testing::TempHome home_;
  quillmere::testing::TestApp t_;
  fs::path logs_;
  quillmere::testing::ManualClock clock_{kMarch1};
  ZoneGuard zone_{"CST-8"};
};

TEST_F(LogSink, AllowedWindowsWriteThroughTheCommand) {
  for (auto label : ls::ALLOWED_WINDOWS) {
    open_window(std::string(label));
    auto answer = call(std::string(label), {{"level", "info"}, {"scope", nullptr}, {"message", std::string(label)},
                                            {"fields", nullptr}});
    ASSERT_TRUE(answer.has_value()) << label << ": " << answer.error();
    EXPECT_EQ(*answer, json(nullptr));
  }
  std::string text = slurp(logs_ / "quillmere.log");
  // The search starts at the bracket that closes the time stamp, because records written through
  // the command do not carry the fixed clock's time.
  for (auto label : ls::ALLOWED_WINDOWS)
    EXPECT_NE(text.find(fmt::format("] [INFO] {}\n", label)), std::string::npos) << label;
  // Info records alone must not even create the error log.
  EXPECT_FALSE(fs::exists(logs_ / "quillmere.error.log"));
}

TEST_F(LogSink, OtherWindowsAreRefusedAndNothingIsWritten) {
  for (std::string label : {"agent-pet", "price-session-jd", "price-session-tb", "somewhere"}) {
    open_window(label);
    ::testing::internal::CaptureStderr();
    // The level is error, which would reach both files if the record were let through, so the
    // missing directory checked at the end speaks for both.
    auto answer = call(label, {{"level", "error"}, {"message", "x"}});
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(answer.has_value()) << label;
    EXPECT_EQ(answer.error(), fmt::format("WINDOW_DENIED: 命令 log_write 不允许由窗口 \"{}\" 调用", label));
    EXPECT_NE(err.find(fmt::format("[log_sink] log_write 拒绝窗口: {}\n", label)), std::string::npos) << err;
  }
  EXPECT_FALSE(fs::exists(logs_)) << "a refused record created the log directory";
}

TEST_F(LogSink, ArgumentsAreDecodedInOrderBeforeAnythingElse) {
  // This window is one the sink refuses, so an answer that names an argument instead of the window
  // shows that decoding comes first.
  open_window("agent-pet");
  // A missing level is reported before the window is looked at.
  auto missing = call("agent-pet", {{"message", "x"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("`level`"), std::string::npos) << missing.error();
  EXPECT_NE(missing.error().find("log_write"), std::string::npos) << missing.error();
  auto mistyped = call("agent-pet", {{"level", "info"}, {"scope", 3}, {"message", "x"}});
  ASSERT_FALSE(mistyped.has_value());
  EXPECT_NE(mistyped.error().find("`scope`"), std::string::npos) << mistyped.error();
}

TEST_F(LogSink, UnknownLevelsAreRefusedAsReceived) {
  // Only the exact lower-case names are accepted. The refusal repeats the text as it came, so the
  // empty level yields the message with nothing after the colon and space.
  for (std::string level : {"INFO", "Info", "warning", "trace", ""}) {
    auto s = write(level, "x");
    ASSERT_FALSE(s.has_value()) << level;
    EXPECT_EQ(s.error(), "未知日志级别: " + level);
  }
  EXPECT_FALSE(fs::exists(logs_ / "quillmere.log"));
}

TEST_F(LogSink, LevelsReachTheirFiles) {
  for (auto level : {"debug", "info", "warn", "error"}) ASSERT_TRUE(write(level, level).has_value());
  const std::string prefix = "[2026-03-01 09:15:42.007] ";
  // The main log takes all four levels in the order written; the error log takes only warn and
  // error, with identical lines.
  EXPECT_EQ(slurp(logs_ / "quillmere.log"), prefix + "[DEBUG] debug\n" + prefix + "[INFO] info\n" + prefix +
                                                 "[WARN] warn\n" + prefix + "[ERROR] error\n");
  EXPECT_EQ(slurp(logs_ / "quillmere.error.log"), prefix + "[WARN] warn\n" + prefix + "[ERROR] error\n");
}

TEST_F(LogSink, RotatesOnlyPastTheLimit) {
  // An error record goes to both logs, so one body can test either limit. The other log stays far
  // below its own limit meanwhile.
  const std::string line = "[2026-03-01 09:15:42.007] [ERROR] x\n";
  struct Case {
    const char* name;
    std::uint64_t limit;
  };
  for (const auto& c : {Case{"quillmere.log", ls::MAIN_LOG_LIMIT}, Case{"quillmere.error.log", ls::ERROR_LOG_LIMIT}}) {
    fs::remove_all(logs_);
    const fs::path file = logs_ / c.name;
    write_bytes(file, c.limit, 'a');
    // Exactly at the limit: appended to, not rotated.
    ASSERT_TRUE(write("error", "x").has_value());
    EXPECT_FALSE(fs::exists(fs::path(file.string() + ".1"))) << c.name;
    // The size is judged before the append: the file stands at the limit, the record is added and
    // it ends one line over, still without a rotation.
    EXPECT_EQ(fs::file_size(file), c.limit + line.size()) << c.name;
    // One byte past it: the next record goes into a fresh file.
    ASSERT_TRUE(write("error", "x").has_value());
    EXPECT_EQ(fs::file_size(fs::path(file.string() + ".1")), c.limit + line.size()) << c.name;
    EXPECT_EQ(slurp(file), line) << c.name;
  }
}

TEST_F(LogSink, RotationShiftsGenerationsAndDropsTheOldest) {
  const fs::path file = logs_ / "quillmere.log";
  // One byte over the limit is the smallest size that rotates.
  write_bytes(file, ls::MAIN_LOG_LIMIT + 1, 'c');
  for (int g = 1; g <= 4; ++g) {
    std::ofstream(file.string() + "." + std::to_string(g), std::ios::binary) << "generation " << g;
  }
  ASSERT_TRUE(write("info", "fresh").has_value());
  EXPECT_EQ(slurp(file), "[2026-03-01 09:15:42.007] [INFO] fresh\n");
  // The full file becomes .1, and generations 1, 2 and 3 move to .2, .3 and .4. The former .4 is
  // dropped, and no .5 may appear.
  EXPECT_EQ(fs::file_size(file.string() + ".1"), ls::MAIN_LOG_LIMIT + 1);
  EXPECT_EQ(slurp(file.string() + ".2"), "generation 1");
  EXPECT_EQ(slurp(file.string() + ".3"), "generation 2");
  EXPECT_EQ(slurp(file.string() + ".4"), "generation 3");
  EXPECT_FALSE(fs::exists(file.string() + ".5"));
}

// A kill between two renames of a rotation leaves one free slot among the generations (".4" already holds
// the former ".3" when the slot is ".3", and so on down). The next rotation moves only the generations
// below the slot: it ends where the rotation cut short would have ended, and drops nothing more.
TEST_F(LogSink, ARotationCutShortLosesNoGenerationAtTheNext) {
  const fs::path file = logs_ / "quillmere.log";
  auto generation = [&](int n) { return fs::path(file.string() + "." + std::to_string(n)); };
  for (int slot = 1; slot <= 3; ++slot) {
    SCOPED_TRACE(slot);
    fs::remove_all(logs_);
    write_bytes(file, ls::MAIN_LOG_LIMIT + 1, 'c');
    // Leaves the slot free and numbers the rest by age. For slot 2, .1 holds "generation 1", .3
    // holds "generation 2" and .4 holds "generation 3".
    for (int n = 1; n <= 4; ++n)
      if (n != slot) std::ofstream(generation(n), std::ios::binary) << "generation " << (n < slot ? n : n - 1);
    ASSERT_TRUE(write("info", "fresh").has_value());
    EXPECT_EQ(slurp(file), "[2026-03-01 09:15:42.007] [INFO] fresh\n");
    EXPECT_EQ(fs::file_size(generation(1)), ls::MAIN_LOG_LIMIT + 1);
    // The expected result is the same for each slot: the three older texts survive, in .2 to .4.
    // Moving the generations above the slot as well would push "generation 3" out.
    for (int n = 2; n <= 4; ++n) EXPECT_EQ(slurp(generation(n)), fmt::format("generation {}", n - 1)) << n;
    EXPECT_FALSE(fs::exists(file.string() + ".5"));
  }
}

TEST_F(LogSink, MainLogFailureStopsBeforeTheErrorLog) {
  fs::create_directories(logs_ / "quillmere.log");  // a directory where the file should be
  auto s = write("error", "x");
  ASSERT_FALSE(s.has_value());
  // The path and the wording before it are fixed, while the rest comes from the operating system.
  // The test therefore compares the start and only requires that some text follows.
  const std::string expect = fmt::format("写综合日志失败（{}）: ", (logs_ / "quillmere.log").string());
  EXPECT_TRUE(s.error().starts_with(expect)) << s.error();
  EXPECT_GT(s.error().size(), expect.size()) << "no operating-system text";
  // The level is error, so this file would exist had the sink gone on after the first failure.
  EXPECT_FALSE(fs::exists(logs_ / "quillmere.error.log"));
}

TEST_F(LogSink, ErrorLogFailureLeavesTheLineInTheMainLog) {
  fs::create_directories(logs_ / "quillmere.error.log");
  auto s = write("warn", "x");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().starts_with(fmt::format("写错误日志失败（{}）: ", (logs_ / "quillmere.error.log").string())))
      << s.error();
  // A failed answer does not mean that nothing was written: the main log comes first and keeps its
  // line, so a caller that repeats the record would add it there twice.
  EXPECT_EQ(slurp(logs_ / "quillmere.log"), "[2026-03-01 09:15:42.007] [WARN] x\n");
  // The info level never tries the error log.
  EXPECT_TRUE(write("info", "y").has_value());
}

// "logs" replaced by a link to a folder of the user's, holding files under the log names past the limit:
// the write is refused and no rotation renames over the user's files.
TEST_F(LogSink, ALinkedLogFolderIsRefusedAndNothingRotatesThere) {
  // The main log is over the limit, so following the link would rename the files in the user's
  // folder. Comparing the listing before and after shows whether any of them changed.
  quillmere::testing::LinkedFolder user(logs_, home_.root() / "user",
                                        {{"quillmere.log", std::string(ls::MAIN_LOG_LIMIT + 1, 'u')},
                                         {"quillmere.log.1", "user 1"}, {"quillmere.log.4", "user 4"}});
  auto s = write("error", "x");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), fmt::format("写综合日志失败（{}）: 目录是符号链接，已拒绝并跳过（不跟随链接）: {}",
                                   (logs_ / "quillmere.log").string(), logs_.string()));
  EXPECT_EQ(user.listing(), user.before());
}

TEST_F(LogSink, UncreatableLogDirectory) {
  fs::create_directories(logs_.parent_path());
  // The parent is created first so that this plain file can take the place of the log directory.
  // The failure is then reported as one of the main log, the first to be written.
  std::ofstream(logs_) << "not a directory";
  auto s = write("info", "x");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().starts_with("写综合日志失败（")) << s.error();
}

TEST_F(LogSink, ConcurrentRecordsNeverInterleave) {
  // Each record is 334 bytes with its line break, so 1200 of them come to about 400 KB per file. A
  // rotation would spread the records over several files and spoil the count below.
  constexpr int kThreads = 8, kEach = 150;  // below the error log's limit
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      quillmere::testing::ManualClock clock(kMarch1);
      // Each thread writes 300 copies of its own letter, from 'a' to 'h', so a record containing
      // pieces of two threads has more than one letter in it.
      const std::string message = std::string(300, static_cast<char>('a' + t));
      for (int i = 0; i < kEach; ++i)
        ASSERT_TRUE(ls::log_write("main", app(), "warn", std::nullopt, message, std::nullopt, clock).has_value());
    });
  }
  for (auto& th : threads) th.join();
  for (auto name : {"quillmere.log", "quillmere.error.log"}) {
    std::ifstream in(logs_ / name);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
      ++count;
      // Asserted rather than expected, because the next line steps back 300 characters from the
      // end and needs the line to be that long.
      ASSERT_EQ(line.size(), std::string("[2026-03-01 09:15:42.007] [WARN] ").size() + 300) << name;
      EXPECT_EQ(std::set<char>(line.end() - 300, line.end()).size(), 1u) << "mixed record in " << name;
    }
    // Whole lines alone would not reveal a lost record; the count does, at 8 times 150 for each
    // file.
    EXPECT_EQ(count, kThreads * kEach) << name;
  }
}

}  // namespace
