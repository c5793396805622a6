#include "island/clipboard_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "util/base64.hpp"
#include "util/utf8.hpp"
#include "island/clipboard_meta.hpp"

namespace quillmere::island_clipboard {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kThumbPrefix = "data:image/webp;base64,";

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// True when `path`, taken lexically, lies below `base` by whole components.
bool lies_below(const fs::path& base, const fs::path& path) {
  auto b = base.lexically_normal();
  auto p = path.lexically_normal();
  auto bi = b.begin(), pi = p.begin();
  for (; bi != b.end(); ++bi, ++pi) {
    if (bi->empty() && std::next(bi) == b.end()) break;  // a trailing separator
    if (pi == p.end() || *bi != *pi) return false;
  }
  return pi != p.end();
}

Result<fs::path> entry_file(const fs::path& dir, std::string_view id, std::string_view sub, std::string_view ext,
                            std::string_view tag) {
  if (!valid_entry_id(id)) return fail(fmt::format("{}:非法条目 id", tag));
  fs::path path = dir / sub / (std::string(id) + std::string(ext));
  if (!lies_below(dir, path)) return fail(fmt::format("{}:路径逃出应用目录", tag));
  return path;
}

// Reads at most `limit` + 1 bytes of an open file.
Result<std::string> read_capped(int fd, std::uint64_t limit, std::uint64_t hint) {
  std::string out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(hint, limit) + 1));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read");
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return out;
  }
}

}  // namespace

std::optional<fs::path> clipboard_dir(const framework::App& app) {
  auto data = app.data_dir();
  if (!data) return std::nullopt;
  return *data / "island-clipboard";
}

Result<fs::path> require_app_data_dir(const std::optional<fs::path>& dir) {
  if (!dir) return fail(std::string(kNoAppDataDir));
  return *dir;
}

bool valid_entry_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<fs::path> image_path(const fs::path& dir, std::string_view id) {
  return entry_file(dir, id, "images", ".bmp", "image_path");
}

Result<fs::path> thumb_path(const fs::path& dir, std::string_view id) {
  return entry_file(dir, id, "thumbs", ".webp", "thumb_path");
}

Result<std::string> read_original_image(const fs::path& dir, std::string_view id) {
  auto path = image_path(dir, id);
  if (!path) return fail(path.error());
  // A link in the picture folder is not followed: the folder holds the program's own files only.
  // Non-blocking, so a FIFO in its place cannot hold the open.
  Fd file{::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (file.fd < 0) {
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) return fail("原图不存在或已丢失");
    return fail("原图读取失败");
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return fail("原图不存在或已丢失");
  if (!S_ISREG(st.st_mode)) return fail("原图读取失败");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxOriginalBytes) return fail("原图体积异常");
  auto bytes = read_capped(file.fd, kMaxOriginalBytes, static_cast<std::uint64_t>(st.st_size));
  if (!bytes) return fail("原图读取失败");
  if (bytes->size() > kMaxOriginalBytes) return fail("原图体积异常");
  return bytes;
}

Status check_webp_thumbnail(std::string_view bytes) {
  if (bytes.size() < 12) return fail("缩略图:数据过短");
  if (bytes.size() > kMaxThumbnailBytes) return fail("缩略图:超过 256KiB 上限");
  if (bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return {};
  return fail("缩略图:非 WebP 容器");
}

Result<std::string> decode_thumbnail_data_url(std::string_view data_url) {
  if (data_url.size() <= kThumbPrefix.size() || !data_url.starts_with(kThumbPrefix))
    return fail("缩略图:仅接受 image/webp 的 base64 data URL");
  std::string_view b64 = data_url.substr(kThumbPrefix.size());
  if (b64.size() > kMaxThumbnailBase64) return fail("缩略图:超过 256KiB 上限");
  auto bytes = util::base64::decode(b64);
  if (!bytes) return fail("缩略图:base64 解码失败");
  if (auto ok = check_webp_thumbnail(*bytes); !ok) return fail(ok.error());
  return std::move(*bytes);
}

Status remove_app_file(const fs::path& path) {
  auto removal_error = [](int code) {
    return fail(fmt::format("清理应用自有图片失败（错误码 {}，留待启动孤儿清理）", code));
  };
  if (path.native().find('\0') != std::string::npos) return removal_error(-1);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return removal_error(errno);
  }
  if (!S_ISREG(st.st_mode)) return removal_error(S_ISDIR(st.st_mode) ? EISDIR : -1);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return removal_error(errno);
  return {};
}

void remove_entry_files(const std::optional<fs::path>& dir, const std::vector<std::string>& ids) {
  if (!dir || ids.empty()) return;
  for (const auto& id : ids) {
    Status done = [&]() -> Status {
      auto image = image_path(*dir, id);
      if (!image) return fail(image.error());
      if (auto r = remove_app_file(*image); !r) return r;
      auto thumb = thumb_path(*dir, id);
      if (!thumb) return fail(thumb.error());
      return remove_app_file(*thumb);
    }();
    if (!done) std::fputs(fmt::format("[island_clipboard] {}\n", done.error()).c_str(), stderr);
  }
}

std::vector<DirFile> list_dir_files(const fs::path& dir) {
  std::vector<DirFile> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  const int dfd = ::dirfd(d);
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    const bool have_stat = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    bool regular = false;
    if (e->d_type == DT_REG)
      regular = true;
    else if (e->d_type == DT_UNKNOWN)
      regular = have_stat && S_ISREG(st.st_mode);
    if (!regular) continue;
    out.push_back({util::utf8::lossy(name), std::string(name), have_stat ? static_cast<std::uint64_t>(st.st_size) : 0});
  }
  ::closedir(d);
  return out;
}

bool unlink_quietly(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::unlink(path.c_str()) == 0;
}

Result<std::string> bmp_to_dib(std::string_view bytes) {
  if (bytes.size() <= 53 || !bytes.starts_with("BM")) return fail("bmp:文件头非法");
  return std::string(bytes.substr(14));
}

std::string data_url(std::string_view mime, std::string_view bytes) {
  return fmt::format("data:{};base64,{}", mime, util::base64::encode(bytes));
}

Result<std::string> image_data_task(const fs::path& dir, std::string_view variant, const IslandClipboardEntry& entry) {
  if (variant == "original") {
    if (!image_stored(entry)) return fail("原图未保存");
    auto bytes = read_original_image(dir, entry.id);
    if (!bytes) return fail(bytes.error());
    return data_url("image/bmp", *bytes);
  }
  if (!entry.thumb_path) return fail("缩略图未生成");
  auto path = thumb_path(dir, entry.id);
  if (!path) return fail(path.error());
  Fd file{::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  struct stat st {};
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail("缩略图不存在");
  auto bytes = read_capped(file.fd, std::numeric_limits<std::uint64_t>::max() - 1, 0);
  if (!bytes) return fail("缩略图不存在");
  return data_url("image/webp", *bytes);
}

Result<std::string> save_thumbnail_task(const fs::path& dir, std::string_view id, std::string_view bytes) {
  if (auto ok = check_webp_thumbnail(bytes); !ok) return fail(ok.error());
  auto make_dir = [](const fs::path& p, std::string_view what) -> Status {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) return fail(fmt::format("{}（错误码 {}）", what, ec.value() ? ec.value() : -1));
    return {};
  };
  if (auto r = make_dir(dir / "images", "创建原图目录失败"); !r) return fail(r.error());
  if (auto r = make_dir(dir / "thumbs", "创建缩略图目录失败"); !r) return fail(r.error());
  auto path = thumb_path(dir, id);
  if (!path) return fail(path.error());
  auto write_error = [](int code) { return fail(fmt::format("缩略图写盘失败（错误码 {}）", code)); };
  // Written beside and renamed over, so a kill leaves the old thumbnail or the new one, and a link in
  // the folder is replaced rather than written through.
  fs::path tmp = *path;
  tmp += ".tmp";
  ::unlink(tmp.c_str());
  {
    Fd out{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
    if (out.fd < 0) return write_error(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(out.fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        int code = errno;
        ::unlink(tmp.c_str());
        return write_error(code);
      }
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(out.fd) != 0) {
      int code = errno;
      ::unlink(tmp.c_str());
      return write_error(code);
    }
  }
  if (::rename(tmp.c_str(), path->c_str()) != 0) {
    int code = errno;
    ::unlink(tmp.c_str());
    return write_error(code);
  }
  return path->string();
}

}  // namespace quillmere::island_clipboard
