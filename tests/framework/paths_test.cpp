/*
 * Checks how the app's config, data, cache and log folders are derived from HOME and the XDG
 * variables, and what happens when no home can be found. The fixture clears those variables before
 * each test and puts them back afterwards, since the environment belongs to the whole process. One
 * table covers the mixes of variables; other tests fall back to the account database, and one
 * drops root inside a child process to become an account without an entry. The last compares the
 * executable's folder with the one the build names.
 */
#include "framework/paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

namespace fs = std::filesystem;
namespace qf = quillmere::framework;

namespace {

constexpr const char* kId = "com.quillmere.app";

// Whether a child of this process can become `uid` (root in a user namespace cannot become an unmapped id).
bool can_become(uid_t uid) {
  // The attempt runs in a child because a process that has given up root cannot take it back.
  const pid_t child = fork();
  // The group goes first: after setuid the process no longer has the right to change it. _Exit
  // skips the exit handlers and buffered output that the child inherited from the test process.
  if (child == 0) std::_Exit(setgid(uid) == 0 && setuid(uid) == 0 ? 0 : 1);
  int status = 0;
  // A failed fork, a failed wait and a child ended by a signal all count as no.
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
// The fixture saves, clears and restores exactly these, so a test that sets another variable has
// to add it here.
const char* const kVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"};

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) {
      const char* value = std::getenv(name);
      // An unset variable is stored as nullopt and an empty one as "", so each is restored as it
      // was. The value is copied before unsetenv, which may invalidate the pointer from getenv.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};


struct Dirs {
  std::string config, data, local_data, cache, log;
};

Dirs resolve_all() {
  // A failure becomes a text starting with "error: ", so it shows up as a plain difference in the
  // comparison below.
  auto text = [](const quillmere::Result<fs::path>& r) { return r ? r->string() : "error: " + r.error(); };
  return {text(qf::app_config_dir(kId)), text(qf::app_data_dir(kId)), text(qf::app_local_data_dir(kId)),
          text(qf::app_cache_dir(kId)), text(qf::app_log_dir(kId))};
}

}  // namespace

// The log folder has no variable of its own and follows the data folder: XDG_DATA_HOME=/x/data
// gives /x/data/com.quillmere.app/logs.
TEST_F(PathsTest, XdgVariablesAndHomeFallbacks) {
  struct Case {
    const char* name;
    // Nullopt leaves the variable unset, while "" sets it to an empty value; the expected paths
    // treat both alike.
    std::optional<std::string> home, config, data, cache;
    Dirs expected;
  };
  const Case cases[] = {
      {"home only",
       "/h", {}, {}, {},
       {"/h/.config/com.quillmere.app", "/h/.local/share/com.quillmere.app", "/h/.local/share/com.quillmere.app",
        "/h/.cache/com.quillmere.app", "/h/.local/share/com.quillmere.app/logs"}},
      {"absolute XDG values win",
       "/h", "/x/conf", "/x/data", "/x/cache",
       {"/x/conf/com.quillmere.app", "/x/data/com.quillmere.app", "/x/data/com.quillmere.app",
        "/x/cache/com.quillmere.app", "/x/data/com.quillmere.app/logs"}},
      {"relative XDG values are ignored",
       "/h", "conf", "./data", "cache/",
       {"/h/.config/com.quillmere.app", "/h/.local/share/com.quillmere.app", "/h/.local/share/com.quillmere.app",
        "/h/.cache/com.quillmere.app", "/h/.local/share/com.quillmere.app/logs"}},
      {"empty XDG values are ignored",
       "/h", "", "", "",
       {"/h/.config/com.quillmere.app", "/h/.local/share/com.quillmere.app", "/h/.local/share/com.quillmere.app",
        "/h/.cache/com.quillmere.app", "/h/.local/share/com.quillmere.app/logs"}},
      {"absolute XDG values need no home",
       {}, "/x/conf", "/x/data", "/x/cache",
       {"/x/conf/com.quillmere.app", "/x/data/com.quillmere.app", "/x/data/com.quillmere.app",
        "/x/cache/com.quillmere.app", "/x/data/com.quillmere.app/logs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = [](const char* name, const std::optional<std::string>& value) {
      if (value)
        setenv(name, value->c_str(), 1);
      else
        unsetenv(name);
    };
    set("HOME", c.home);
    set("XDG_CONFIG_HOME", c.config);
    set("XDG_DATA_HOME", c.data);
    set("XDG_CACHE_HOME", c.cache);
    Dirs got = resolve_all();
    EXPECT_EQ(got.config, c.expected.config);
    EXPECT_EQ(got.data, c.expected.data);
    EXPECT_EQ(got.local_data, c.expected.local_data);
    EXPECT_EQ(got.cache, c.expected.cache);
    EXPECT_EQ(got.log, c.expected.log);
  }
}

TEST_F(PathsTest, WithoutHomeTheAccountDatabaseIsAsked) {
  passwd* entry = getpwuid(getuid());
  // An account without a home entry gives nothing to compare with, so the test is skipped rather
  // than failed.
  if (entry == nullptr || entry->pw_dir == nullptr || *entry->pw_dir == '\0')
    GTEST_SKIP() << "this account has no home directory in the account database";
  setenv("HOME", "", 1);  // empty counts as unset
  auto home = qf::home_dir();
  ASSERT_TRUE(home) << home.error();
  EXPECT_EQ(home->string(), entry->pw_dir);
  auto config = qf::app_config_dir(kId);
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, fs::path(entry->pw_dir) / ".config" / kId);
}

// No HOME and an account the account database does not know: every home-based directory is unknown.
TEST_F(PathsTest, NoHomeAtAllGivesUnknownPath) {
  constexpr uid_t kStranger = 3'999'999;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become an account without a passwd entry";
  if (getpwuid(kStranger) != nullptr) GTEST_SKIP() << "uid " << kStranger << " has a passwd entry here";
  if (!can_become(kStranger))
    GTEST_SKIP() << "this machine cannot switch to uid " << kStranger << " (a user namespace that does not map it)";
  // This style starts the test binary afresh for the child instead of only forking, so the checks
  // above run again there before the statement is reached.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code carries the verdict: 2 when the switch of account failed, 1 when a path was
  // wrong, 0 when all were right. Only XDG_DATA_HOME is set, so the data folder must still resolve
  // while config and cache, which need a home, fail.
  EXPECT_EXIT(
      {
        if (getpwuid(kStranger) != nullptr || setgid(kStranger) != 0 || setuid(kStranger) != 0) std::_Exit(2);
        setenv("XDG_DATA_HOME", "/x/data", 1);
        bool ok = !qf::home_dir() && qf::home_dir().error() == "unknown path" &&
                  qf::app_config_dir(kId).error() == "unknown path" &&
                  qf::app_cache_dir(kId).error() == "unknown path" &&
                  qf::app_data_dir(kId).value_or("") == "/x/data/com.quillmere.app";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(PathsTest, ExecutableDirIsWhereThisBinaryLives) {
  auto dir = qf::executable_dir();
  ASSERT_TRUE(dir) << dir.error();
  // canonical() resolves links in the build's path, so executable_dir() has to return a resolved
  // path as well.
  EXPECT_EQ(*dir, fs::canonical(QUILLMERE_TEST_BINARY_DIR));
}
