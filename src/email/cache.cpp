// The raw-message cache.
#include "email/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace quillmere::email {

namespace fs = std::filesystem;

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::string fnv_hex(std::string_view bytes) { return fmt::format("{:016x}", fnv1a64(bytes)); }

fs::path cache_file_path(const fs::path& data_dir, std::string_view account_key, std::string_view folder,
                         std::uint32_t uidvalidity, std::uint32_t uid) {
  return data_dir / "email_cache" / fnv_hex(account_key) / fnv_hex(folder) / std::to_string(uidvalidity) /
         (std::to_string(uid) + ".eml");
}

namespace {

Status make_private_dirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir)
    if (auto up = make_private_dirs(dir.parent_path()); !up) return up;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(std::strerror(errno));
  return {};
}

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return out;
}

}  // namespace

Status write_private_file(const fs::path& target, std::string_view bytes) {
  if (auto dirs = make_private_dirs(target.parent_path()); !dirs) return dirs;
  static std::atomic<std::uint64_t> counter{0};
  fs::path temp = target;
  temp += fmt::format(".tmp-{}-{}", ::getpid(), counter.fetch_add(1));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return fail(std::strerror(err));
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(std::strerror(err));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(std::strerror(err));
  }
  return {};
}

void walk_cache_files(const fs::path& dir, std::vector<CacheFile>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path path = it->path();
    // A linked folder is not entered: trimming must never delete files outside the cache.
    if (fs::is_directory(fs::symlink_status(path, ec))) {
      walk_cache_files(path, out);
      continue;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::uint64_t ms = 0;
    if (st.st_mtim.tv_sec >= 0)
      ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
    out.push_back({path, static_cast<std::uint64_t>(st.st_size), ms});
  }
}

void sort_cache_files(std::vector<CacheFile>& files) {
  std::stable_sort(files.begin(), files.end(),
                   [](const CacheFile& a, const CacheFile& b) { return a.mtime_ms < b.mtime_ms; });
}

void trim_cache(const fs::path& cache_root, std::uint64_t above, std::uint64_t to) {
  std::vector<CacheFile> files;
  walk_cache_files(cache_root, files);
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  if (total <= above) return;
  sort_cache_files(files);
  for (const auto& f : files) {
    if (total <= to) return;
    std::error_code ec;
    if (fs::remove(f.path, ec) && !ec) total -= std::min(total, f.size);
  }
}

Result<std::string> fetch_raw_cached(const CacheContext& ctx, ImapSession& session, std::uint32_t current_uidvalidity,
                                     std::uint32_t uid, bool peek) {
  std::optional<fs::path> file;
  if (ctx.data_dir) file = cache_file_path(*ctx.data_dir, ctx.account_key, ctx.folder, current_uidvalidity, uid);
  if (file && ctx.known_uidvalidity && *ctx.known_uidvalidity == current_uidvalidity) {
    if (auto cached = read_whole(*file); cached && !cached->empty()) return std::move(*cached);
  }
  auto fetched = fetch_message_body(session, uid, peek ? "BODY.PEEK[] FLAGS" : "RFC822 FLAGS");
  if (!fetched) return fail(fetched.error());
  if (file && write_private_file(*file, fetched->raw)) trim_cache(*ctx.data_dir / "email_cache");
  return std::move(fetched->raw);
}

}  // namespace quillmere::email
