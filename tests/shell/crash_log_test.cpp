// The crash log is written by the failing process itself, so each case runs in a child process (a death
// test that re-executes this binary, or the program itself) and the parent reads the file afterwards.
#include "shell/crash_log.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "framework/panic.hpp"
#include "framework/paths.hpp"

namespace fs = std::filesystem;
namespace qf = quillmere::framework;
namespace crash_log = quillmere::shell::crash_log;

namespace {

// Inherited by the re-executed child, so parent and child agree on the directory.
constexpr const char* kRootVariable = "QM_CRASH_TEST_ROOT";
// SetUp saves and unsets these, and TearDown puts them back. A case that sets another variable
// must add it here, or the value leaks into the tests that run after it in the same process.
const char* const kManagedVariables[] = {"LOCALAPPDATA", "APPDATA", "QUILLMERE_E2E", "QUILLMERE_BACKTRACE"};

// A file that cannot be opened reads as an empty string, so a log that was not written shows up as
// a text mismatch in the caller rather than as an error here.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Builds the position text the log is expected to hold. The cases pass the same location to the
// panic, so the expected text follows when lines of this file move.
std::string where(const std::source_location& location) {
  return fmt::format("{}:{}:{}", location.file_name(), location.line(), location.column());
}

// "[YYYY-MM-DD HH:MM:SS] " is the one part of an entry that is not fixed; it is checked and cut off.
std::string without_timestamps(const std::string& text) {
  // The pattern takes in the words after the bracket, so a date inside a message is left alone. A
  // stamp of another shape is not replaced and makes the comparison fail. Each matching entry in
  // the text is rewritten, not just the first.
  static const std::regex stamp(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] 应用发生)");
  return std::regex_replace(text, stamp, "[T] 应用发生");
}

// Both processes run this fixture: the parent creates the root directory and later reads the logs,
// while the re-executed child passes through SetUp again and finds the same root through the
// environment.
class CrashLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style the child runs the test body again from the top to reach its death statement.
    // Code ahead of an EXPECT_EXIT therefore runs in both processes and must give the same paths
    // and files each time.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* name : kManagedVariables) {
      const char* value = std::getenv(name);
      // The value is copied before unsetenv, since the pointer from getenv refers to the
      // environment itself. An empty optional records that the variable was not set, which differs
      // from being set to an empty text.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
    // The variable is present in a re-executed child, which must use the parent's directory and
    // must not own it.
    if (const char* inherited = std::getenv(kRootVariable)) {
      root_ = inherited;
      owner_ = false;
    } else {
      // The process id and a random number keep test processes that run at the same time out of
      // each other's directories.
      root_ = fs::temp_directory_path() / fmt::format("qm-crash-{}-{}", getpid(), std::random_device()());
      fs::create_directories(root_);
      // Exported before any death statement runs, because the child sees only what is in the
      // environment when it is started.
      setenv(kRootVariable, root_.c_str(), 1);
      owner_ = true;
    }
  }

  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    // Only the process that created the root removes it; a child doing so would delete the log
    // before the parent reads it.
    if (owner_) {
      unsetenv(kRootVariable);
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
  }

  // Points LOCALAPPDATA at a fresh directory under the root; answers the log file the handler must write.
  fs::path use_local_app_data(const std::string& name, bool e2e = false) {
    // Nothing is created here, so the handler has to make the whole directory chain itself. The
    // e2e argument only selects the expected path and must agree with the value given to install,
    // as in the append case.
    fs::path base = root_ / name;
    setenv("LOCALAPPDATA", base.c_str(), 1);
    return base / (e2e ? "com.quillmere.e2e" : "com.quillmere.app") / "logs" / "app-panic.log";
  }

  fs::path root_;
  bool owner_ = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Fails on a thread of its own, named or not, and lets the process go on.
void fail_on_thread(std::optional<std::string> name, std::optional<std::string> message, std::source_location at) {
  // Capturing by reference is sound because the join below comes before the parameters go out of
  // scope. The join also fixes the order of entries when a test calls this twice.
  std::thread worker([&] {
    if (name) qf::set_thread_name(*name);
    qf::run_guarded([&] { qf::panic(message, at); });
  });
  worker.join();
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wterminate"
// An exception that nothing may catch: straight to std::terminate.
void throw_through_noexcept() noexcept { throw std::runtime_error("unexpected state"); }
#pragma GCC diagnostic pop

}  // namespace

TEST_F(CrashLogTest, MainThreadPanicExits101WithNothingOnStandardError) {
  fs::path log = use_local_app_data("main");
  // Taken outside the death statement so that the parent can name the position too. It is a
  // compile-time value, hence identical in the re-executed child.
  const auto at = std::source_location::current();
  EXPECT_EXIT(
      {
        crash_log::install(false);
        qf::panic("error while running application: cannot open display\nsecond line", at);
      },
      ::testing::ExitedWithCode(101), "^$");

  std::string text = read_file(log);
  // Looks at the raw text first, so a wrong stamp is reported on its own and not only as a
  // difference in the whole entry.
  static const std::regex header_stamp(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )");
  EXPECT_TRUE(std::regex_search(text, header_stamp)) << text;
  EXPECT_EQ(without_timestamps(text),
            fmt::format("[T] 应用发生 panic（线程 main）: panicked at {0}:\n"
                        "error while running application: cannot open display\nsecond line\n"
                        "  位置: {0}\n",
                        where(at)));
  // The name is the one the build gives the compiler for this source, so this check depends on
  // build settings as well as on the code.
  EXPECT_TRUE(std::string_view(at.file_name()).starts_with("tests/")) << "source paths are relative";
}

TEST_F(CrashLogTest, ThreadNamesAndMessagesInTheHeader) {
  struct Case {
    std::optional<std::string> thread;
    std::optional<std::string> message;
    std::string shown_name;
  };
  const Case cases[] = {
      {"context creation", "boom", "context creation"},
      {std::nullopt, "boom", "<unnamed>"},
      {"qm-worker", std::nullopt, "qm-worker"},
      {std::nullopt, std::nullopt, "<unnamed>"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown_name + (c.message ? " with message" : " without message"));
    // The counter gives each case a log of its own. The child repeats the loop from the start,
    // skips the earlier death statements and so counts to the same directory name.
    fs::path log = use_local_app_data(fmt::format("threads-{}", index++));
    const auto at = std::source_location::current();
    EXPECT_EXIT(
        {
          crash_log::install(false);
          fail_on_thread(c.thread, c.message, at);
          std::_Exit(0);  // the process goes on after a failure off the main thread
        },
        ::testing::ExitedWithCode(0), "^$");
    // With the message "boom" the header ends in a colon and "boom" follows on the next line;
    // without a message it ends right after the column, with no colon.
    std::string description = fmt::format("panicked at {}", where(at));
    if (c.message) description += ":\n" + *c.message;
    EXPECT_EQ(without_timestamps(read_file(log)),
              fmt::format("[T] 应用发生 panic（线程 {}）: {}\n  位置: {}\n", c.shown_name, description, where(at)));
  }
}

TEST_F(CrashLogTest, EntriesAreAppendedAndTheFileIsNeverTruncated) {
  fs::path log = use_local_app_data("append", /*e2e=*/true);
  fs::create_directories(log.parent_path());
  // The stream is a temporary, so the text is flushed and the file closed at the end of this
  // statement. The child runs the line too, but opening truncates, which leaves one copy of the
  // text before the handler appends.
  std::ofstream(log) << "earlier content\n";
  const auto at = std::source_location::current();
  EXPECT_EXIT(
      {
        crash_log::install(true);
        fail_on_thread("first", "one", at);
        fail_on_thread("second", "two", at);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
  EXPECT_EQ(without_timestamps(read_file(log)),
            fmt::format("earlier content\n"
                        "[T] 应用发生 panic（线程 first）: panicked at {0}:\none\n  位置: {0}\n"
                        "[T] 应用发生 panic（线程 second）: panicked at {0}:\ntwo\n  位置: {0}\n",
                        where(at)));
}

TEST_F(CrashLogTest, UncaughtExceptionOnTheMainThreadIsRecordedAndExits101) {
  fs::path log = use_local_app_data("terminate");
  EXPECT_EXIT(
      {
        crash_log::install(false);
        qf::install_terminate_handler();
        throw_through_noexcept();
      },
      ::testing::ExitedWithCode(101), "^$");
  // The panic is raised inside panic.cpp, so its line is not known here. The back-reference
  // requires the same line and column in both places: 12:3 in the header must be 12:3 again in the
  // last line.
  static const std::regex entry(
      "^\\[T\\] 应用发生 panic（线程 main）: panicked at src/framework/panic\\.cpp:(\\d+:\\d+):\n"
      "unexpected state\n"
      "  位置: src/framework/panic\\.cpp:\\1\n$");
  std::string text = without_timestamps(read_file(log));
  EXPECT_TRUE(std::regex_match(text, entry)) << text;
}

TEST_F(CrashLogTest, BacktraceSectionOnlyWhenSwitchedOn) {
  fs::path log = use_local_app_data("backtrace");
  // SetUp in the child unsets this variable even though the child inherited it; the child sets it
  // again on its way to the death statement.
  setenv("QUILLMERE_BACKTRACE", "1", 1);
  const auto at = std::source_location::current();
  EXPECT_EXIT(
      {
        crash_log::install(false);
        fail_on_thread("traced", "with trace", at);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
  std::string text = without_timestamps(read_file(log));
  std::string head =
      fmt::format("[T] 应用发生 panic（线程 traced）: panicked at {0}:\nwith trace\n  位置: {0}\n", where(at));
  ASSERT_TRUE(text.starts_with(head)) << text;
  // The assertion above guarantees that the text is at least as long as the head. What remains
  // must be the backtrace title and one or more numbered frames, with nothing after them.
  std::string section = text.substr(head.size());
  static const std::regex trace("^  backtrace:\n( +\\d+: [^\n]+\n)+$");
  EXPECT_TRUE(std::regex_match(section, trace)) << section;

  // "0" is off, like unset.
  setenv("QUILLMERE_BACKTRACE", "0", 1);
  // A second directory keeps the traced entry out of this log, so the whole file can be compared
  // with the same head.
  fs::path quiet = use_local_app_data("no-backtrace");
  EXPECT_EXIT(
      {
        crash_log::install(false);
        fail_on_thread("traced", "with trace", at);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
  EXPECT_EQ(without_timestamps(read_file(quiet)), head);
}

TEST_F(CrashLogTest, UnusableDirectoryDropsTheEntrySilently) {
  // A regular file stands where the base directory should be, so no directory can be created below
  // it. The failing thread must still end normally, with nothing on standard error.
  fs::path blocker = root_ / "not-a-directory";
  std::ofstream(blocker) << "x";
  setenv("LOCALAPPDATA", blocker.c_str(), 1);
  EXPECT_EXIT(
      {
        crash_log::install(false);
        fail_on_thread("worker", "lost", std::source_location::current());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
  EXPECT_EQ(read_file(blocker), "x");
  EXPECT_FALSE(fs::exists(blocker.parent_path() / "com.quillmere.app"));
}

// Calls the directory function in this process, since choosing a path needs no failure and so no
// child.
TEST_F(CrashLogTest, DirectoryRules) {
  auto exe_dir = qf::executable_dir();
  ASSERT_TRUE(exe_dir);
  struct Case {
    const char* name;
    std::optional<std::string> local_app_data;
    std::optional<std::string> app_data;
    std::optional<std::string> e2e_env;
    bool e2e_switch;
    fs::path expected;
  };
  // An empty optional means the variable is unset. The escaped bytes are not valid UTF-8: a byte
  // that never occurs in it, an overlong form and an encoded surrogate. Such a value is passed
  // over as if it were unset.
  const Case cases[] = {
      {"neither set: beside the executable", {}, {}, {}, false, *exe_dir / "logs"},
      {"neither set, switch on: still no identifier", {}, {}, {}, true, *exe_dir / "logs"},
      {"LOCALAPPDATA first", "/l", "/a", {}, false, "/l/com.quillmere.app/logs"},
      {"APPDATA with the switch", {}, "/a", {}, true, "/a/com.quillmere.e2e/logs"},
      {"QUILLMERE_E2E alone keeps the app identifier", {}, "/a", "1", false, "/a/com.quillmere.app/logs"},
      {"trailing slash gets no second one", "/l/", {}, {}, false, "/l/com.quillmere.app/logs"},
      {"LOCALAPPDATA not Unicode: APPDATA", "/l\xff", "/a", {}, false, "/a/com.quillmere.app/logs"},
      {"both not Unicode: beside the executable", "/l\xc0\xaf", "/a\xed\xa0\x80", {}, false, *exe_dir / "logs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Unsetting matters as much as setting: otherwise LOCALAPPDATA from one case would still win
    // in a later case that means to test APPDATA.
    auto set = [](const char* name, const std::optional<std::string>& value) {
      if (value)
        setenv(name, value->c_str(), 1);
      else
        unsetenv(name);
    };
    set("LOCALAPPDATA", c.local_app_data);
    set("APPDATA", c.app_data);
    set("QUILLMERE_E2E", c.e2e_env);
    auto dir = crash_log::directory(c.e2e_switch);
    ASSERT_TRUE(dir) << dir.error();
    // Compared as strings because path equality works element by element and would accept
    // "/l//com.quillmere.app" for "/l/com.quillmere.app", hiding the doubled slash one case looks
    // for.
    EXPECT_EQ(dir->string(), c.expected.string());
  }
}

// The real program, started without a display: building the application fails on the main thread before
// the event loop runs.
TEST_F(CrashLogTest, ProgramStartupFailureIsRecordedWithStatus101) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> extra_env;
    const char* identifier;
  };
  const Case cases[] = {
      {"plain launch", {}, {}, "com.quillmere.app"},
      {"test switch", {"--quillmere-e2e"}, {}, "com.quillmere.e2e"},
      {"variable only", {}, {"QUILLMERE_E2E=1"}, "com.quillmere.app"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path base = root_ / fmt::format("program-{}", index++);
    // Only the home directory is made in advance; "local" is left for the program to create when
    // it writes the log.
    fs::create_directories(base / "home");
    fs::path err = base / "stderr.txt";
    std::vector<std::string> args{QUILLMERE_BIN};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // A clean environment: no display, no session bus, a home of its own.
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + (base / "home").string(),
                                 "XDG_RUNTIME_DIR=" + (base / "home").string(),
                                 "LOCALAPPDATA=" + (base / "local").string()};
    env.insert(env.end(), c.extra_env.begin(), c.extra_env.end());
    // These arrays point into the strings of args and env, so both vectors must be complete by
    // now: a later push_back could move the strings and leave the pointers dangling.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    // The path is used as it stands, without a PATH search. The error number is the return value,
    // not errno, which is why rc goes to strerror.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0) << std::strerror(rc);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status, so this must hold before the status is
    // compared with 101.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 101);
    EXPECT_EQ(read_file(err), "") << "nothing on standard error";

    // The reason after the fixed words depends on the system, so any non-empty single line is
    // accepted. The position must lie in entry.cpp and be the same in both places.
    static const std::regex entry(
        "^\\[T\\] 应用发生 panic（线程 main）: panicked at (src/shell/entry\\.cpp:\\d+:\\d+):\n"
        "error while running application: [^\n]+\n"
        "  位置: \\1\n$");
    std::string text = without_timestamps(read_file(base / "local" / c.identifier / "logs" / "app-panic.log"));
    EXPECT_TRUE(std::regex_match(text, entry)) << text;
  }
}
