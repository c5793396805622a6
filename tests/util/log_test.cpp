// The one log writer: each line reaches fd 2 whole, in its exact bytes, with one line break, however many
// threads write at once and however long the line.
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/temp_dir.hpp"
#include "util/file_io.hpp"
#include "util/log.hpp"

namespace quillmere {
namespace {

// Points fd 2 at `target` until restored (or destroyed).
class RedirectedStderr {
 public:
  explicit RedirectedStderr(int target) : saved_(::dup(STDERR_FILENO)) {
    std::fflush(stderr);
    if (saved_.get() < 0 || ::dup2(target, STDERR_FILENO) < 0) ADD_FAILURE() << "cannot redirect fd 2";
  }
  ~RedirectedStderr() { restore(); }
  void restore() {
    if (!saved_) return;
    ::dup2(saved_.get(), STDERR_FILENO);
    saved_.reset();
  }

 private:
  util::UniqueFd saved_;
};

class LogLineTest : public ::testing::Test {
 protected:
  util::UniqueFd open_file() {
    util::UniqueFd fd(::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd) << file_;
    return fd;
  }
  std::string file_text() {
    auto text = util::read_file(file_);
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
  }

  testing::TempDir dir_{"qm-log"};
  std::filesystem::path file_ = dir_.path() / "stderr.txt";
};

TEST_F(LogLineTest, WritesTheTextAsGivenAndOneLineBreak) {
  struct Case {
    const char* name;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"ascii", "[sql] closed"},
      {"empty", ""},
      {"non-ASCII", "[island_clipboard] 启动孤儿清理 n=2 freed=10B ✓"},
      {"inner line break kept", "first\nsecond"},
      {"trailing line break kept", "ends\n"},
      {"NUL inside", std::string("before\0after", 12)},
      {"just below the stack buffer", std::string(4095, 'a')},
      {"just past the stack buffer", std::string(4096, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = open_file();
    {
      RedirectedStderr redirected(fd.get());
      util::log_line(c.line);
    }
    EXPECT_EQ(file_text(), c.line + "\n");
  }
}

TEST_F(LogLineTest, ALineFarLongerThanPipeBufIsWrittenWhole) {
  std::string line;
  for (int i = 0; line.size() < 256 * PIPE_BUF; ++i) line += std::to_string(i) + " 羽澜 ";
  auto fd = open_file();
  {
    RedirectedStderr redirected(fd.get());
    util::log_line(line);
  }
  const std::string text = file_text();
  ASSERT_EQ(text.size(), line.size() + 1);
  EXPECT_TRUE(text == line + "\n");  // not EXPECT_EQ: a mismatch would print a megabyte
}

// Lines of `threads` threads, started together, each of its own length; all of them come back whole.
std::vector<std::string> write_from_threads(int threads, int lines_each, std::size_t longest) {
  std::vector<std::string> all;
  std::vector<std::vector<std::string>> per_thread(threads);
  for (int t = 0; t < threads; ++t) {
    for (int n = 0; n < lines_each; ++n) {
      std::string line = "t" + std::to_string(t) + " n" + std::to_string(n) + " 羽澜 ";
      const std::size_t length = (static_cast<std::size_t>(t) * 977 + static_cast<std::size_t>(n) * 131) % longest;
      while (line.size() < length) line += static_cast<char>('a' + (line.size() + t) % 26);
      per_thread[t].push_back(line);
      all.push_back(line);
    }
  }
  std::latch start(threads);
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t)
    writers.emplace_back([&, t] {
      start.arrive_and_wait();
      for (const auto& line : per_thread[t]) util::log_line(line);
    });
  for (auto& w : writers) w.join();
  return all;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
    lines.push_back(text.substr(from, at - from));
  EXPECT_EQ(from, text.size()) << "the output does not end with a line break";
  return lines;
}

void expect_same_lines(std::vector<std::string> written, std::vector<std::string> read) {
  ASSERT_EQ(read.size(), written.size());
  std::sort(written.begin(), written.end());
  std::sort(read.begin(), read.end());
  for (std::size_t i = 0; i < written.size(); ++i)
    ASSERT_EQ(read[i], written[i]) << "line " << i << " of the sorted lists";
}

TEST_F(LogLineTest, LinesFromManyThreadsIntoAPipeNeverInterleave) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  util::UniqueFd read_end(ends[0]);
  util::UniqueFd write_end(ends[1]);
  std::string read_back;
  std::thread reader([&] { read_back = util::read_all(read_end.get()).value_or("<read failed>"); });
  std::vector<std::string> written;
  {
    RedirectedStderr redirected(write_end.get());
    // A pipe keeps a write whole up to PIPE_BUF bytes: every line and its break stay within it.
    written = write_from_threads(8, 300, PIPE_BUF - 1);
    redirected.restore();
    write_end.reset();  // the reader sees the end once fd 2 and this end are closed
  }
  reader.join();
  expect_same_lines(written, split_lines(read_back));
}

TEST_F(LogLineTest, LinesFromManyThreadsIntoAFileNeverInterleave) {
  auto fd = open_file();
  std::vector<std::string> written;
  {
    RedirectedStderr redirected(fd.get());
    // Past the 4 KiB stack buffer too: the longer lines are copied once and written in one call as well.
    written = write_from_threads(8, 200, 3 * PIPE_BUF);
  }
  expect_same_lines(written, split_lines(file_text()));
}

}  // namespace
}  // namespace quillmere
