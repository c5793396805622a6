/*
 * Checks the two ways into end-to-end mode: a command-line switch found by a scan, and a predicate
 * that combines a process-wide flag with an environment variable. The fixture removes the variable
 * before each test and puts the caller's value back afterwards, so the tests don't depend on the
 * environment they run in.
 */
#include "config/main_mode.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace qm = quillmere::config;

namespace {

// Takes its own copy because argv needs writable strings. The closing null pointer is what a real
// argv has and is not part of the count.
bool scan(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return qm::scan_e2e_switch(static_cast<int>(args.size()), argv.data());
}

class MainModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* value = std::getenv("QUILLMERE_E2E")) saved_ = value;
    unsetenv("QUILLMERE_E2E");
  }
  void TearDown() override {
    if (saved_)
      setenv("QUILLMERE_E2E", saved_->c_str(), 1);
    else
      unsetenv("QUILLMERE_E2E");
  }
  // Empty means the variable was not set, which TearDown keeps apart from a variable set to the
  // empty string.
  std::optional<std::string> saved_;
};

}  // namespace

TEST_F(MainModeTest, SwitchScan) {
  struct Case {
    std::vector<std::string> args;
    bool expected;
  };
  // An argument counts only as a whole and byte for byte: case, a leading space, a missing dash or
  // one byte more makes it a different one. Bytes that are not UTF-8 don't stop the scan.
  const Case cases[] = {
      {{"/usr/bin/quillmere"}, false},
      {{"/usr/bin/quillmere", "--quillmere-e2e"}, true},
      {{"/usr/bin/quillmere", "--autostart", "--quillmere-e2e", "--quillmere-e2e"}, true},
      {{"--quillmere-e2e"}, true},  // the program path is scanned too
      {{"quillmere", "--QUILLMERE-E2E"}, false},
      {{"quillmere", "--quillmere-e2e="}, false},
      {{"quillmere", "--quillmere-e2e1"}, false},
      {{"quillmere", " --quillmere-e2e"}, false},
      {{"quillmere", "-quillmere-e2e"}, false},
      {{"quillmere", "\xff\xfe", "--quillmere-e2e"}, true},
      {{"quillmere", "--quillmere-e2e\xff"}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(scan(c.args), c.expected) << shown;
  }
}

TEST_F(MainModeTest, PredicateReadsTheVariableAtEveryCall) {
  ASSERT_FALSE(qm::E2E_MODE.load());
  EXPECT_FALSE(qm::is_e2e_mode());
  // Anything but exactly "1" leaves the mode off, even "01" or a "1" with a space beside it.
  for (const char* value : {"", "0", "true", "01", "1 ", " 1", "\xff"}) {
    setenv("QUILLMERE_E2E", value, 1);
    EXPECT_FALSE(qm::is_e2e_mode()) << "[" << value << "]";
  }
  setenv("QUILLMERE_E2E", "1", 1);
  EXPECT_TRUE(qm::is_e2e_mode());
  EXPECT_FALSE(qm::E2E_MODE.load()) << "the variable never sets the flag";
  setenv("QUILLMERE_E2E", "0", 1);
  EXPECT_FALSE(qm::is_e2e_mode());
}

TEST_F(MainModeTest, FlagWinsOverTheVariable) {
  // The flag is never cleared, so it is set in a child process only.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code carries the answer out of the child. _Exit skips destructors and exit handlers,
  // and the empty pattern accepts any error output.
  EXPECT_EXIT(
      {
        qm::E2E_MODE.store(true);
        setenv("QUILLMERE_E2E", "0", 1);
        std::_Exit(qm::is_e2e_mode() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
