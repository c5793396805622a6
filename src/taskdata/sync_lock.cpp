#include "taskdata/sync_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "taskdata/db_files.hpp"
#include "taskdata/db_location.hpp"
#include "taskdata/leftovers.hpp"
#include "util/file_io.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"
#include "util/ascii.hpp"

namespace quillmere::taskdata {

namespace fs = std::filesystem;

namespace {

// A decimal integer with an optional sign; the description of the first fault otherwise.
Result<std::int64_t> parse_i64(std::string_view s) {
  if (s.empty()) return fail("cannot parse integer from empty string");
  bool negative = false;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
    if (s.size() == 1) return fail("invalid digit found in string");
  }
  std::int64_t value = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return fail("invalid digit found in string");
    const std::int64_t digit = s[i] - '0';
    const bool overflow = __builtin_mul_overflow(value, 10, &value) ||
                          (negative ? __builtin_sub_overflow(value, digit, &value)
                                    : __builtin_add_overflow(value, digit, &value));
    if (overflow)
      return fail(negative ? "number too small to fit in target type" : "number too large to fit in target type");
  }
  return value;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Peers write the lock: a link, a FIFO, a device or a huge file at its name reads as an empty text,
// which no lock parses, so it counts as a broken lock.
Result<std::string> read_text(const fs::path& path) {
  auto read = util::read_peer_file(path);
  if (!read && util::peer_file_refusal(read.error())) return std::string();
  if (!read) return fail(std::strerror(read.error()));
  std::string text = std::move(*read);
  if (!util::utf8::valid(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

bool fresh_lock_text(const Result<std::string>& text, std::int64_t now) {
  if (!text) return false;
  auto lock = parse_sync_lock(*text);
  return lock && sync_lock_is_fresh(lock->timestamp, now);
}

// Serialises the lock's readers-and-changers among the processes of this machine: an advisory lock on
// the directory, dropped by the kernel with its holder. Where the file system refuses it, the steps run
// without it.
class DirectoryGuard {
 public:
  explicit DirectoryGuard(const fs::path& dir)
      : fd_(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    while (fd_ && ::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      fd_.reset();
    }
  }

 private:
  util::UniqueFd fd_;
};

std::error_code errno_code(int err) { return std::error_code(err, std::generic_category()); }

// The plain form: exclusive creation, then the content.
std::expected<void, std::error_code> create_in_place(const fs::path& lock_path, std::string_view content) {
  util::UniqueFd fd(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(errno_code(errno));
  if (int err = util::write_all(fd.get(), content); err != 0) return std::unexpected(errno_code(err));
  return {};
}

}  // namespace

Result<SyncLock> parse_sync_lock(std::string_view text) {
  auto pieces = util::split(util::trim_white_space(text), '|');
  if (pieces.size() < 2 || pieces.size() > 3) return fail("锁文件格式错误");
  auto timestamp = parse_i64(pieces[1]);
  if (!timestamp) return fail(fmt::format("锁文件时间戳解析失败: {}", timestamp.error()));
  if (pieces.size() == 3 && !parse_u32(pieces[2])) return fail("锁文件 pid 字段非法");
  return SyncLock{std::string(pieces[0]), *timestamp};
}

bool sync_lock_is_fresh(std::int64_t timestamp, std::int64_t now) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t ahead_limit = now > kMax - 60 ? kMax : now + 60;
  std::int64_t age;
  if (__builtin_sub_overflow(now, timestamp, &age)) age = timestamp < 0 ? kMax : kMin;
  return timestamp <= ahead_limit && age <= 299;
}

std::expected<void, std::error_code> create_sync_lock_file(const fs::path& lock_path, std::string_view device_id,
                                                           std::int64_t now) {
  const std::string content = fmt::format("{}|{}|{}", device_id, now, ::getpid());
  // Written aside and linked to its name: the lock appears whole or not at all.
  int err = 0;
  auto tmp = TemporaryFile::create(lock_path, 0666, &err);
  if (!tmp) return std::unexpected(errno_code(err != 0 ? err : EIO));
  {
    util::UniqueFd fd(::open(tmp->path().c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(errno_code(errno));
    if (int err = util::write_all(fd.get(), content); err != 0) return std::unexpected(errno_code(err));
    (void)util::flush_fd(fd.get());
  }
  // The temporary goes with `tmp` either way.
  if (::link(tmp->path().c_str(), lock_path.c_str()) == 0) return {};
  err = errno;
  // File systems without hard links get the plain form.
  if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK) return create_in_place(lock_path, content);
  return std::unexpected(errno_code(err));
}

Result<bool> take_sync_lock(const fs::path& lock_path, std::string_view device_id, std::int64_t now) {
  DirectoryGuard guard(lock_path.parent_path());
  if (fresh_lock_text(read_text(lock_path), now)) return false;
  auto created = create_sync_lock_file(lock_path, device_id, now);
  if (created) return true;
  if (created.error() != std::errc::file_exists)
    return fail(fmt::format("创建同步锁失败 ({}): {}", lock_path.string(), created.error().message()));
  auto again = read_text(lock_path);
  if (!again) return false;
  if (fresh_lock_text(again, now)) return false;
  // Stale or unparsable: replaced. Under the guard no other taker of this machine is between its read
  // and its creation, so the lock removed here is the one just read.
  ::unlink(lock_path.c_str());
  return create_sync_lock_file(lock_path, device_id, now).has_value();
}

std::optional<SyncLock> read_fresh_sync_lock(const fs::path& dir, std::int64_t now) {
  auto text = read_text(dir / kSyncLockFile);
  if (!text) return std::nullopt;
  auto lock = parse_sync_lock(*text);
  if (!lock || !sync_lock_is_fresh(lock->timestamp, now)) return std::nullopt;
  return *lock;
}

Status release_sync_lock_file(const framework::App& app) {
  auto dir = resolve_db_directory(app);
  if (!dir) return fail(dir.error());
  const fs::path lock_path = *dir / kSyncLockFile;
  DirectoryGuard guard(*dir);
  struct stat st {};
  if (::stat(lock_path.c_str(), &st) != 0) return {};
  auto text = read_text(lock_path);
  if (!text) return fail(fmt::format("读取同步锁失败 ({}): {}", lock_path.string(), text.error()));
  auto lock = parse_sync_lock(*text);
  if (!lock) return fail(lock.error());
  auto device = get_or_create_device_id(app);
  if (!device) return fail(device.error());
  if (lock->device_id != *device) return fail(fmt::format("同步锁由其他设备（{}）持有，拒绝释放", lock->device_id));
  auto pieces = util::split(util::trim_white_space(*text), '|');
  if (pieces.size() == 3) {
    auto pid = parse_u32(pieces[2]);
    if (pid && *pid != static_cast<std::uint32_t>(::getpid()))
      return fail(fmt::format("同步锁由本机其他进程（PID {}）持有，拒绝释放", *pid));
  }
  if (::unlink(lock_path.c_str()) != 0)
    return fail(fmt::format("删除同步锁失败 ({}): {}", lock_path.string(), std::strerror(errno)));
  return {};
}

void release_sync_lock_and_exit(const framework::App& app) {
  if (auto released = release_sync_lock_file(app); !released) {
    util::log_line(fmt::format("[quit] 退出时释放同步锁失败: {}", released.error()));
  }
  app.exit(0);
}

void register_sync_lock_commands(dispatch::Registry& registry) {
  using nlohmann::json;
  registry.add({"acquire_sync_lock", dispatch::Run::Async, {},
                [](const framework::Invocation& call, const dispatch::Args&) -> Result<json> {
                  const framework::App app = call.app();
                  auto dir = resolve_db_directory(app);
                  if (!dir) return fail(dir.error());
                  auto device = get_or_create_device_id(app);
                  if (!device) return fail(device.error());
                  auto taken = take_sync_lock(*dir / kSyncLockFile, *device, unix_secs_now());
                  if (!taken) return fail(taken.error());
                  return json(*taken);
                }});
  registry.add({"release_sync_lock", dispatch::Run::Async, {},
                [](const framework::Invocation& call, const dispatch::Args&) -> Result<json> {
                  if (auto released = release_sync_lock_file(call.app()); !released) return fail(released.error());
                  return nullptr;
                }});
}

}  // namespace quillmere::taskdata
