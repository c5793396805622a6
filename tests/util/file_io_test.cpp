// The one file writer, write_all, read_all and the descriptor owner: a replacement leaves the old file
// or the new one and never a temporary, a write the system stops is an error, reads are whole.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/temp_dir.hpp"
#include "util/file_io.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

// Reads with the standard stream, so the checks on written files do not lean on the functions
// under test. A missing file reads as an empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates or truncates the file, and closes it before the next statement runs.
void put(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Directory order is unspecified, so the names are sorted and the expected lists must be sorted
// too. Dot files are included, so a stray temporary shows under whatever name it has.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Gives a test an empty folder, a descriptor on it for the calls that take a folder and a name,
// and a known umask.
class FileIo : public ::testing::Test {
 protected:
  void SetUp() override {
    // The umask belongs to the whole process, so it is fixed for the mode checks and put back in
    // TearDown. It is saved before the ASSERT below because TearDown runs even when SetUp fails.
    old_mask_ = ::umask(022);
    dir_.reset(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir_);
  }
  void TearDown() override { ::umask(old_mask_); }
  int dir() const { return dir_.get(); }

  // Declared before dir_, so the descriptor is closed before the folder is removed.
  testing::TempDir tmp{"qm-file-io"};

 private:
  util::UniqueFd dir_;
  mode_t old_mask_ = 0;
};

// Each case starts from a folder holding "state" = "old" and asks for "state" = "new".
TEST_F(FileIo, ReplaceLeavesTheOldFileOrTheNewOneAndNoTemporary) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> arrange;
    util::ReplaceOptions options;
    // Zero, or the positive errno value that the call returns.
    int rc;
    std::string state;                 // what "state" holds after the call
    std::vector<std::string> listing;  // the folder afterwards
    // Left empty for the cases that succeed, where the step is not looked at.
    std::optional<util::ReplaceStep> step;
  };
  const auto nothing = [](const fs::path&) {};
  const Case cases[] = {
      {"replaces", nothing, {}, 0, "new", {"state"}, std::nullopt},
      {"leftover temporary of a kill is taken over",
       [](const fs::path& d) { put(d / "state.tmp", "half"); }, {}, 0, "new", {"state"}, std::nullopt},
      {"named temporary",
       [](const fs::path& d) { put(d / "state.tmp", "someone's"); }, {.temp_name = "state.tmp-7"}, 0, "new",
       {"state", "state.tmp"}, std::nullopt},
      {"rename refused: old kept, temporary removed",
       [](const fs::path& d) {
         // A file cannot be renamed over a folder, so the call gets as far as the rename and fails
         // there with EISDIR. By then the temporary is written, which makes its removal visible in
         // the listing.
         fs::remove(d / "state");
         fs::create_directories(d / "state" / "occupied");
       },
       {}, EISDIR, "", {"state"}, util::ReplaceStep::Rename},
      {"rename refused, temporary kept when asked",
       [](const fs::path& d) {
         // The same obstacle as above, but here keep_temp_on_failure leaves "state.tmp" in the
         // listing.
         fs::remove(d / "state");
         fs::create_directories(d / "state" / "occupied");
       },
       {.keep_temp_on_failure = true}, EISDIR, "", {"state", "state.tmp"}, util::ReplaceStep::Rename},
      {"a folder where the temporary goes",
       [](const fs::path& d) { fs::create_directories(d / "state.tmp" / "x"); }, {}, EISDIR, "old",
       {"state", "state.tmp"}, util::ReplaceStep::Temporary},
      {"temporary named as the file itself", nothing, {.temp_name = "state"}, EINVAL, "old", {"state"},
       util::ReplaceStep::Temporary},
      {"temporary name with a slash", nothing, {.temp_name = "../state.tmp"}, EINVAL, "old", {"state"},
       util::ReplaceStep::Temporary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so it is emptied first and nothing of one case shows in the
    // listing of the next.
    for (const auto& e : fs::directory_iterator(tmp.path())) fs::remove_all(e.path());
    put(tmp / "state", "old");
    c.arrange(tmp.path());
    util::ReplaceStep step{};
    // The cases are const, so a copy of the options takes the pointer to this round's step.
    util::ReplaceOptions options = c.options;
    options.failed_step = &step;
    EXPECT_EQ(util::replace_file_at(dir(), "state", "new", options), c.rc);
    // In the two cases that put a folder at "state" there is no text to compare, and the listing
    // alone decides.
    if (fs::is_regular_file(tmp / "state")) {
      EXPECT_EQ(slurp(tmp / "state"), c.state);
    }
    EXPECT_EQ(names_in(tmp.path()), c.listing);
    if (c.step) {
      EXPECT_EQ(step, *c.step);
    }
  }
}

TEST_F(FileIo, ReplaceRefusesANameThatIsNotOneFileName) {
  // The explicit length 3 keeps the zero byte in the last name. Passed on as a C string it would
  // end after "a" and create a file of that name, which the empty listing below rules out.
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "a/b", std::string("a\0b", 3)})
    EXPECT_EQ(util::replace_file_at(dir(), name, "x"), EINVAL) << name;
  EXPECT_TRUE(names_in(tmp.path()).empty());
}

TEST_F(FileIo, ReplaceNeverWritesThroughALink) {
  testing::TempDir outside{"qm-file-io-outside"};
  // Both outside files start as "user", so writing through either link would show.
  put(outside / "target", "user");
  put(outside / "other", "user");
  fs::create_symlink(outside / "target", tmp / "state");
  fs::create_symlink(outside / "other", tmp / "state.tmp");  // a link where the temporary goes
  ASSERT_EQ(util::replace_file_at(dir(), "state", "new", {.durability = util::Durability::Durable}), 0);
  // The rename replaces the link itself, so "state" is now a regular file and the target keeps its
  // text.
  EXPECT_FALSE(fs::is_symlink(tmp / "state"));
  EXPECT_EQ(slurp(tmp / "state"), "new");
  EXPECT_EQ(slurp(outside / "target"), "user");
  EXPECT_EQ(slurp(outside / "other"), "user");
}

TEST_F(FileIo, ANewFileGetsTheModeLessTheUmaskAndAReplacementIsANewFile) {
  // The umask 022 takes away write permission for group and others: 0666 becomes 0644, while 0600
  // and 0640 have no such bit to lose.
  const struct {
    mode_t asked, got;
  } cases[] = {{0600, 0600}, {0666, 0644}, {0640, 0640}};
  for (const auto& c : cases) {
    // From the second round on "f" already exists with another mode. The result follows the mode
    // asked for now, not that of the file replaced.
    ASSERT_EQ(util::replace_file(tmp / "f", "one", {.mode = c.asked}), 0);
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "f").c_str(), &st), 0);
    // The mask 07777 drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, c.got) << std::oct << c.asked;
  }
  // A reader that opened the old file keeps reading it whole: the name moved, the file was not rewritten.
  util::UniqueFd reader(::open((tmp / "f").c_str(), O_RDONLY | O_CLOEXEC));
  // The open descriptor stays with the old file, so it still yields "one" while the path yields
  // the new text.
  ASSERT_EQ(util::replace_file(tmp / "f", "two, longer"), 0);
  EXPECT_EQ(util::read_all(reader.get()).value_or("?"), "one");
  EXPECT_EQ(util::read_file(tmp / "f").value_or("?"), "two, longer");
}

// An exact mode is not lessened by the umask; a replacement that must not replace leaves a file under
// the name as it was, and no temporary.
TEST_F(FileIo, ExactModesAndReplacementsThatNeverReplace) {
  // Under the umask 022 the mode 0666 would otherwise come out as 0644.
  ASSERT_EQ(util::replace_file(tmp / "f", "one", {.mode = 0666, .exact_mode = true}), 0);
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  ASSERT_EQ(util::replace_file(tmp / "new", "first", {.no_replace = true}), 0);
  EXPECT_EQ(slurp(tmp / "new"), "first");
  // A check that follows links would find nothing at "dangling". The name is taken all the same,
  // so the call must answer EEXIST and leave the link in place.
  fs::create_symlink(tmp / "nowhere", tmp / "dangling");
  for (const char* taken : {"new", "dangling"}) {
    util::ReplaceStep step{};
    EXPECT_EQ(util::replace_file(tmp / taken, "second", {.failed_step = &step, .no_replace = true}), EEXIST) << taken;
    // The refusal comes at the rename and not in an earlier look at the name. The listing at the
    // end shows that the temporary was removed again.
    EXPECT_EQ(step, util::ReplaceStep::Rename) << taken;
  }
  EXPECT_EQ(slurp(tmp / "new"), "first");
  EXPECT_TRUE(fs::is_symlink(tmp / "dangling"));
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"dangling", "f", "new"}));
}

// A flush of a file written by other means: its mode given when asked, and the errors of the open.
TEST_F(FileIo, FlushesAnswerWhatStopsThem) {
  put(tmp / "written", "by SQLite");
  ASSERT_EQ(::chmod((tmp / "written").c_str(), 0600), 0);
  // The mode is passed with its file type bits, as stat would give it, and only the permission
  // bits take effect: 0600 becomes 0640.
  EXPECT_EQ(util::flush_file(tmp / "written", mode_t{S_IFREG | 0640}), 0);
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "written").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(util::flush_file(tmp / "written"), 0);
  EXPECT_EQ(slurp(tmp / "written"), "by SQLite");
  EXPECT_EQ(util::flush_file(tmp / "missing"), ENOENT);
  fs::create_directories(tmp / "folder");
  EXPECT_EQ(util::flush_file(tmp / "folder"), EISDIR);
  EXPECT_EQ(util::flush_fd(-1), EBADF);
  // Opened for reading only, which is enough for both the flush and the change of mode.
  util::UniqueFd fd(::open((tmp / "written").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(util::flush_fd(fd.get(), mode_t{0600}), 0);
  // flush_fd does not take ownership, so the descriptor must still be valid after the call.
  EXPECT_EQ(::fcntl(fd.get(), F_GETFD) != -1, true) << "left open";
  // A folder that cannot be flushed, or is not there, is left without a word.
  util::sync_dir(tmp / "missing");
  // sync_dir has no result to check. These calls pass if they return, for a regular file and an
  // empty path as well.
  util::sync_dir(tmp / "written");
  util::sync_dir(tmp.path());
  util::sync_dir(fs::path());
}

TEST_F(FileIo, ReplaceByPathAnswersAMissingFolder) {
  // The missing parent folder is reported, not created.
  EXPECT_EQ(util::replace_file(tmp / "missing" / "f", "x"), ENOENT);
}

TEST_F(FileIo, HooksMakeTheTemporaryAndHearWhenItIsGone) {
  struct Case {
    std::string name;
    bool occupied;  // a folder stands at the target, so the rename fails
    // Zero makes the hook really open the file. A negative errno is its way to refuse, and the
    // call returns it as a positive value: -EBUSY comes back as EBUSY.
    int open_answer;
    int rc;
    // Empty for the refused case: a temporary that was never made is not reported as gone. It is
    // reported both after a rename and after a failed one.
    std::vector<std::string> gone;
  };
  const Case cases[] = {
      {"success", false, 0, 0, {"f.tmp-1"}},
      {"failed rename", true, 0, EISDIR, {"f.tmp-1"}},
      {"refused temporary", false, -EBUSY, EBUSY, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case left at the target, be it a file or a folder.
    fs::remove_all(tmp / "f");
    if (c.occupied) fs::create_directories(tmp / "f" / "x");
    std::vector<std::string> opened, gone;
    // The options hold only a pointer to the hooks, so they must live until the call returns.
    const util::TempHooks hooks{
        .open =
            [&](int d, const std::string& temp, mode_t mode) {
              // Recorded before the answer is chosen, so the refused case counts as one attempt
              // too.
              opened.push_back(temp);
              if (c.open_answer != 0) return c.open_answer;
              // O_EXCL fails if the name already exists, so the hook never opens a file left there
              // by something else.
              const int fd = ::openat(d, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
              return fd < 0 ? -errno : fd;
            },
        .gone = [&](const std::string& temp) { gone.push_back(temp); },
    };
    EXPECT_EQ(util::replace_file_at(dir(), "f", "bytes", {.temp_name = "f.tmp-1", .hooks = &hooks}), c.rc);
    EXPECT_EQ(opened, std::vector<std::string>{"f.tmp-1"});
    EXPECT_EQ(gone, c.gone);
    EXPECT_FALSE(fs::exists(tmp / "f.tmp-1"));
  }
}

// In a child, so the file size limit and the ignored SIGXFSZ stay there.
int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // _exit ends the child without running the exit handlers or flushing the buffers copied from the
  // parent. Only the returned number gets out, so a body must report through it and not through
  // EXPECT.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit status holds eight bits, enough for the errno values used here. 255 stands for a child
  // that was ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

TEST_F(FileIo, AWriteTheSystemStopsPartWayIsAnErrorAndTheOldFileStays) {
  put(tmp / "state", "old");
  const std::string big(64, 'x');
  // The first write takes 16 bytes, the next none: an error, not a loop.
  const int written = in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // A write beyond the limit raises SIGXFSZ, which would kill the child. With the signal ignored
    // the write fails with EFBIG instead.
    const rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    util::UniqueFd fd(::open((tmp / "plain").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    return util::write_all(fd.get(), big);
  });
  EXPECT_EQ(written, EFBIG);
  // write_all leaves the 16 bytes that fitted where they are. Cleaning up is up to its caller, as
  // the replacement below does with its temporary.
  EXPECT_EQ(fs::file_size(tmp / "plain"), 16u);
  const int replaced = in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The folder descriptor is inherited across the fork, so the child can use it.
    return util::replace_file_at(dir(), "state", big, {.durability = util::Durability::Durable});
  });
  EXPECT_EQ(replaced, EFBIG);
  EXPECT_EQ(slurp(tmp / "state"), "old");
  // "plain" remains from the first part, and no temporary stands beside it.
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"plain", "state"}));
}

TEST(WriteAll, AnswersTheErrorOfTheWrite) {
  // On Linux, writes to /dev/full fail with ENOSPC, so a full disk can be tested without filling
  // one.
  util::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  EXPECT_EQ(util::write_all(full.get(), "x"), ENOSPC);
  EXPECT_EQ(util::write_all(full.get(), ""), 0) << "nothing to write is no write";
  EXPECT_EQ(util::write_all(-1, "x"), EBADF);
}

TEST(WriteAll, ContinuesAfterPartialWritesToAPipe) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  util::UniqueFd in(ends[0]), out(ends[1]);
  // 3 MiB, against the 64 KiB a Linux pipe holds by default.
  std::string bytes(3 << 20, '\0');  // many times a pipe's buffer
  // i * 7 alone repeats after 256 bytes, so a lost or doubled 4096-byte block would go unseen.
  // Adding i / 4096 makes neighbouring blocks differ.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  std::string got;
  // The reader has to run alongside, because the writer blocks as soon as the pipe is full.
  std::thread reader([&] { got = util::read_all(in.get()).value_or("failed"); });
  EXPECT_EQ(util::write_all(out.get(), bytes), 0);
  // This must come before the join: read_all waits for the end of the file, which comes only once
  // the write end is closed.
  out.reset();  // the reader's end of file
  reader.join();
  EXPECT_EQ(got, bytes);
}

TEST_F(FileIo, ReadAllReadsWholeFilesAndStopsAtTheLimit) {
  std::string large(5 << 20, '\0');
  // 251 is a prime, so the pattern does not line up with read buffers whose size is a power of
  // two.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i % 251);
  put(tmp / "large", large);
  put(tmp / "empty", "");
  put(tmp / "hundred", std::string(100, 'h'));
  EXPECT_EQ(util::read_file(tmp / "large").value_or("?"), large);
  EXPECT_EQ(util::read_file(tmp / "empty").value_or("?"), "");
  // The limit is inclusive: 100 bytes pass a limit of 100, and a limit of 99 gives EFBIG, not the
  // first 99 bytes.
  EXPECT_EQ(util::read_file(tmp / "hundred", 100).value_or("?"), std::string(100, 'h'));
  EXPECT_EQ(util::read_file(tmp / "hundred", 99).error(), EFBIG);
  EXPECT_EQ(util::read_file(tmp / "empty", 0).value_or("?"), "");
}

TEST_F(FileIo, ReadFileAnswersWhatStopsIt) {
  fs::create_directories(tmp / "folder");
  put(tmp / "real", "r");
  fs::create_symlink(tmp / "real", tmp / "link");
  EXPECT_EQ(util::read_file(tmp / "missing").error(), ENOENT);
  // Opening a folder for reading succeeds on Linux, and it is the read that answers EISDIR.
  EXPECT_EQ(util::read_file(tmp / "folder").error(), EISDIR);
  // Links are followed unless the caller passes O_NOFOLLOW, as the next line shows.
  EXPECT_EQ(util::read_file(tmp / "link", util::kNoLimit, O_NOFOLLOW).error(), ELOOP);
  EXPECT_EQ(util::read_file(tmp / "link").value_or("?"), "r");
}

// What a peer may put at a record's name: only a small regular file is read; a FIFO (with or without a
// writer) answers at once, a sparse 1 GiB file is refused by its size before a byte is read.
TEST_F(FileIo, APeerFileIsReadOnlyAsASmallRegularFile) {
  put(tmp / "record", "{}");
  // The limit itself is still accepted and one byte more is refused.
  put(tmp / "at-limit", std::string(util::kPeerFileLimit, 'x'));
  put(tmp / "past-limit", std::string(util::kPeerFileLimit + 1, 'x'));
  {
    util::UniqueFd sparse(::open((tmp / "sparse").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    ASSERT_TRUE(sparse);
    // Sets the size without storing data, so the file claims 1 GiB and takes up almost no space.
    ASSERT_EQ(::ftruncate(sparse.get(), off_t{1} << 30), 0);
  }
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((tmp / "fifo-written").c_str(), 0600), 0);
  // A writer that holds its end open and never writes: a blocking read would wait for it for ever.
  util::UniqueFd reader_end(::open((tmp / "fifo-written").c_str(), O_RDONLY | O_NONBLOCK));
  // A write end opened with O_NONBLOCK fails with ENXIO while nobody reads, so the read end has to
  // be open first.
  util::UniqueFd writer(::open((tmp / "fifo-written").c_str(), O_WRONLY | O_NONBLOCK));
  ASSERT_TRUE(writer);
  fs::create_symlink(tmp / "record", tmp / "link");
  fs::create_directories(tmp / "folder");
  util::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (tmp / "socket").string();
  // sun_path is a short fixed array. A size strictly below its own leaves room for the closing
  // zero byte copied next.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  // bind creates the socket file, and that is enough: opening such a path gives ENXIO, listening
  // or not.
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A case expects either a text or an error. refused tells whether peer_file_refusal has words
  // for that error: it has none for a folder or a missing file.
  struct Case {
    const char* name;
    std::optional<std::string> text;
    int error = 0;
    bool refused = false;
  };
  const Case cases[] = {
      {"record", "{}"},
      {"at-limit", std::string(util::kPeerFileLimit, 'x')},
      {"past-limit", std::nullopt, EFBIG, true},
      {"sparse", std::nullopt, EFBIG, true},
      {"fifo", std::nullopt, EINVAL, true},
      {"fifo-written", std::nullopt, EINVAL, true},
      {"link", std::nullopt, ELOOP, true},
      {"socket", std::nullopt, ENXIO, true},
      {"folder", std::nullopt, EISDIR, false},
      {"missing", std::nullopt, ENOENT, false},
  };
  for (const auto& c : cases) {
    auto read = util::read_peer_file(tmp / c.name);
    if (c.text) {
      ASSERT_TRUE(read) << c.name << ": " << std::strerror(read.error());
      EXPECT_EQ(*read, *c.text) << c.name;
      continue;
    }
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), c.error) << c.name;
    EXPECT_EQ(util::peer_file_refusal(read.error()).has_value(), c.refused) << c.name;
  }
  EXPECT_EQ(util::peer_file_refusal(EINVAL), "not a regular file");
  EXPECT_EQ(util::read_peer_file("/dev/zero").error(), EINVAL);  // a device never ends
}

TEST(UniqueFd, ClosesWhatItOwnsOnce) {
  // F_GETFD changes nothing and fails on a number that is not open, which makes it a plain test
  // for that.
  const auto open_fd = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    util::UniqueFd a(raw);
    // Ownership goes from a to b and then to c. Of the three only c still holds the descriptor at
    // the end of the block, and closes it there.
    util::UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    util::UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(open_fd(raw));
  }
  EXPECT_FALSE(open_fd(raw));
  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    util::UniqueFd kept(raw);
    // release gives up ownership and returns the number, so the end of the block leaves it open
    // and the test closes it itself.
    EXPECT_EQ(kept.release(), raw);
  }
  EXPECT_TRUE(open_fd(raw));
  ::close(raw);
}

}  // namespace
}  // namespace quillmere
