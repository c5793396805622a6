/*
 * Stores, reads and removes the picture files that belong to image entries. File names are built
 * from the entry id through one checked function, and access goes through a `ContainedDir` opened
 * on the folder, using bare file names rather than full paths. Thumbnails pass a size and
 * container check before they are written. Removal is best effort: failures are logged or skipped,
 * never returned. The last two functions are the bodies of the picture commands and combine these
 * steps.
 */
#include "island/clipboard_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "island/clipboard_meta.hpp"

namespace quillmere::island::clipboard {

namespace fs = std::filesystem;

namespace {

// Matched byte for byte, so another MIME type, extra parameters or different letter case is
// refused.
constexpr std::string_view kThumbPrefix = "data:image/webp;base64,";

// True when `path`, taken lexically, lies below `base` by whole components.
bool lies_below(const fs::path& base, const fs::path& path) {
  // Normalizing first resolves "..", so /a/b/../c is not below /a/b. Comparing components rather
  // than characters keeps /a/bc from passing as a child of /a/b.
  auto b = base.lexically_normal();
  auto p = path.lexically_normal();
  auto bi = b.begin(), pi = p.begin();
  for (; bi != b.end(); ++bi, ++pi) {
    if (bi->empty() && std::next(bi) == b.end()) break;  // a trailing separator
    if (pi == p.end() || *bi != *pi) return false;
  }
  // Something must remain after the base; a path equal to the base does not count as below it.
  return pi != p.end();
}

Result<fs::path> entry_file(const fs::path& dir, std::string_view id, std::string_view sub, std::string_view ext,
                            std::string_view tag) {
  if (!valid_entry_id(id)) return fail(fmt::format("{}:非法条目 id", tag));
  fs::path path = dir / sub / (std::string(id) + std::string(ext));
  if (!lies_below(dir, path)) return fail(fmt::format("{}:路径逃出应用目录", tag));
  return path;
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
    // Explicit ASCII ranges keep the rule independent of the locale, which `isalnum` would not.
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

std::optional<framework::ContainedDir> picture_folder(const fs::path& dir, std::string_view sub, bool create) {
  // The path is split so that the last component of `dir` is also entered under the link rules,
  // not just `images` or `thumbs`. Without `create`, a missing folder simply yields nothing.
  return framework::ContainedDir::open_logged("[island_clipboard]", dir.parent_path(), dir.filename() / std::string(sub),
                                              create ? std::optional<mode_t>(0777) : std::nullopt);
}

Result<std::string> read_original_image(const fs::path& dir, std::string_view id) {
  auto path = image_path(dir, id);
  if (!path) return fail(path.error());
  // Opened directly rather than through `picture_folder`, because the caller needs a missing
  // folder told apart from a refused or unreadable one.
  auto folder = framework::ContainedDir::open(dir.parent_path(), dir.filename() / "images");
  if (!folder) {
    if (folder.error().kind == framework::DirError::Kind::Missing) return fail("原图不存在或已丢失");
    util::log_line(fmt::format("[island_clipboard] {}", folder.error().text()));
    return fail("原图读取失败");
  }
  // A link in the picture folder is not followed: the folder holds the program's own files only.
  const std::string name = path->filename().native();
  // The read reports an errno: a missing file and one over the limit get their own messages,
  // anything else the general read failure.
  auto bytes = folder->read_file(name, kMaxOriginalBytes);
  if (bytes) return std::move(*bytes);
  if (bytes.error() == ENOENT) return fail("原图不存在或已丢失");
  if (bytes.error() == EFBIG) return fail("原图体积异常");
  return fail("原图读取失败");
}

// Checks only the container signature: "RIFF" in bytes 0 to 3 and "WEBP" in bytes 8 to 11. The
// size field between them and the picture data are not examined. The 12-byte minimum keeps both
// `substr` calls in range.
Status check_webp_thumbnail(std::string_view bytes) {
  if (bytes.size() < 12) return fail("缩略图:数据过短");
  if (bytes.size() > kMaxThumbnailBytes) return fail("缩略图:超过 256KiB 上限");
  if (bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return {};
  return fail("缩略图:非 WebP 容器");
}

Result<std::string> decode_thumbnail_data_url(std::string_view data_url) {
  // The `<=` also refuses a URL that has the prefix but no data after it.
  if (data_url.size() <= kThumbPrefix.size() || !data_url.starts_with(kThumbPrefix))
    return fail("缩略图:仅接受 image/webp 的 base64 data URL");
  std::string_view b64 = data_url.substr(kThumbPrefix.size());
  // Bounds the work before decoding. 393216 base64 characters can still decode to 294912 bytes,
  // more than the 262144 allowed, so the decoded size is checked again below.
  if (b64.size() > kMaxThumbnailBase64) return fail("缩略图:超过 256KiB 上限");
  auto bytes = util::base64::decode(b64);
  if (!bytes) return fail("缩略图:base64 解码失败");
  if (auto ok = check_webp_thumbnail(*bytes); !ok) return fail(ok.error());
  return std::move(*bytes);
}

namespace {

// What the clean-up reports for a file it could not remove: the errno, or -1 for something that is not
// a regular file of ours (a link, a FIFO).
int removal_code(int rc) { return rc == ELOOP || rc == EPERM ? -1 : rc; }

}  // namespace

void remove_entry_files(const std::optional<fs::path>& dir, const std::vector<std::string>& ids) {
  if (!dir || ids.empty()) return;
  auto images = picture_folder(*dir, "images");
  auto thumbs = picture_folder(*dir, "thumbs");
  for (const auto& id : ids) {
    // The lambda confines a failure to its own id: the early return ends that id's work, it is
    // logged, and the loop goes on.
    Status done = [&]() -> Status {
      auto image = image_path(*dir, id);
      if (!image) return fail(image.error());
      auto thumb = thumb_path(*dir, id);
      if (!thumb) return fail(thumb.error());
      for (const auto& [folder, file] : {std::pair{&images, &*image}, std::pair{&thumbs, &*thumb}}) {
        if (!*folder) continue;  // missing or refused: nothing of ours to remove there
        if (int rc = (*folder)->remove_file(file->filename().native()); rc != 0)
          return fail(fmt::format("清理应用自有图片失败（错误码 {}，留待启动孤儿清理）", removal_code(rc)));
      }
      return {};
    }();
    if (!done) util::log_line(fmt::format("[island_clipboard] {}", done.error()));
  }
}

std::vector<DirFile> list_dir_files(const fs::path& dir) {
  std::vector<DirFile> out;
  auto folder = framework::ContainedDir::open(dir, {});
  if (!folder) return out;
  for (auto& e : folder->list())
    if (e.type == framework::DirEntry::Type::File) out.push_back({util::utf8::lossy(e.name), e.name, e.size});
  return out;
}

RemovedFiles remove_listed_files(const fs::path& dir, const std::function<bool(const DirFile&)>& should_remove) {
  RemovedFiles out;
  // Opens each folder separately, so a missing or refused `images` does not keep `thumbs` from
  // being processed.
  for (const char* sub : {"images", "thumbs"}) {
    auto folder = picture_folder(dir, sub);
    if (!folder) continue;
    for (const auto& e : folder->list()) {
      if (e.type != framework::DirEntry::Type::File) continue;
      // The predicate sees regular files only. The lossy name is for its decision; the removal
      // below uses the raw name, since a replaced byte would no longer match the file on disk.
      if (!should_remove(DirFile{util::utf8::lossy(e.name), e.name, e.size})) continue;
      if (folder->remove_file(e.name) == 0) {
        // Only successful removals count, so the totals give what was really freed.
        ++out.count;
        out.bytes += e.size;
      }
    }
  }
  return out;
}

void remove_picture_temporaries(const framework::App& app) {
  auto dir = clipboard_dir(app);
  if (!dir) return;
  // Each folder is paired with the one temporary suffix it can hold; other names are left alone.
  for (auto [sub, ext] : {std::pair{"images", std::string_view(".bmp.tmp")}, std::pair{"thumbs", std::string_view(".webp.tmp")}}) {
    auto folder = picture_folder(*dir, sub);
    if (!folder) continue;
    for (const auto& e : folder->list()) {
      std::string_view name = e.name;
      if (e.type != framework::DirEntry::Type::File || !name.ends_with(ext)) continue;
      // A save of this process creates its temporary under the registry lock this removal takes.
      if (valid_entry_id(name.substr(0, name.size() - ext.size()))) (void)folder->remove_unused_temporary(e.name);
    }
  }
}

// Drops the 14-byte BMP file header, leaving the info header and pixels that make up a DIB. At
// least 54 bytes are required, 14 plus the 40 of a standard info header.
Result<std::string> bmp_to_dib(std::string_view bytes) {
  if (bytes.size() <= 53 || !bytes.starts_with("BM")) return fail("bmp:文件头非法");
  return std::string(bytes.substr(14));
}

std::string data_url(std::string_view mime, std::string_view bytes) {
  return fmt::format("data:{};base64,{}", mime, util::base64::encode(bytes));
}

Result<std::string> image_data_task(const fs::path& dir, std::string_view variant, const IslandClipboardEntry& entry) {
  // Any variant other than "original" is answered with the thumbnail.
  if (variant == "original") {
    if (!image_stored(entry)) return fail("原图未保存");
    auto bytes = read_original_image(dir, entry.id);
    if (!bytes) return fail(bytes.error());
    return data_url("image/bmp", *bytes);
  }
  // The stored path serves only as a sign that a thumbnail was made; the file is located from the
  // id, so the column's text never decides what is read.
  if (!entry.thumb_path) return fail("缩略图未生成");
  auto path = thumb_path(dir, entry.id);
  if (!path) return fail(path.error());
  auto folder = picture_folder(dir, "thumbs");
  if (!folder) return fail("缩略图不存在");
  // Effectively no size limit. One below the maximum leaves room for a read that goes one byte
  // past its limit.
  auto bytes = folder->read_file(path->filename().native(), std::numeric_limits<std::uint64_t>::max() - 1);
  if (!bytes) return fail("缩略图不存在");
  return data_url("image/webp", *bytes);
}

Result<std::string> save_thumbnail_task(const fs::path& dir, std::string_view id, std::string_view bytes) {
  // Checked before anything touches the disk, so rejected bytes create no folders.
  if (auto ok = check_webp_thumbnail(bytes); !ok) return fail(ok.error());
  auto make_dir = [&](const char* sub, std::string_view what) -> Result<framework::ContainedDir> {
    auto folder = framework::ContainedDir::open(dir.parent_path(), dir.filename() / sub, 0777);
    if (folder) return std::move(*folder);
    if (folder.error().kind == framework::DirError::Kind::Link)
      util::log_line(fmt::format("[island_clipboard] {}", folder.error().text()));
    // An error without an errno is reported as -1, so the message never shows code 0, which would
    // read as success.
    return fail(fmt::format("{}（错误码 {}）", what, folder.error().code ? folder.error().code : -1));
  };
  // Both folders are created although only `thumbs` is written here; a failure on `images` also
  // ends the save.
  if (auto r = make_dir("images", "创建原图目录失败"); !r) return fail(r.error());
  auto thumbs = make_dir("thumbs", "创建缩略图目录失败");
  if (!thumbs) return fail(thumbs.error());
  auto path = thumb_path(dir, id);
  if (!path) return fail(path.error());
  // Written beside and renamed over, so a kill leaves the old thumbnail or the new one, and a link in
  // the folder is replaced rather than written through.
  if (int rc = thumbs->write_replace(path->filename().native(), bytes, {.mode = 0666}); rc != 0)
    return fail(fmt::format("缩略图写盘失败（错误码 {}）", rc));
  return path->string();
}

}  // namespace quillmere::island::clipboard
