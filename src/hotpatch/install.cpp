// Unpacks a patch archive into "staging", flushed, and swaps it into "current" through "trash".
#include "hotpatch/install.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "hotpatch/manifest.hpp"
#include "hotpatch/state.hpp"
#include "framework/contained_dir.hpp"
#include "util/file_io.hpp"

namespace quillmere::hotpatch {

namespace fs = std::filesystem;

namespace {

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

Result<Archive> open_archive(std::string_view bytes) {
  zip_error_t error;
  // libzip reads an empty source as an archive without entries; no bytes are no archive here.
  if (bytes.empty()) {
    zip_error_init_with_code(&error, ZIP_ER_NOZIP);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(text);
  }
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(text);
  }
  // No consistency check: with it a repeated name would refuse the archive, and the later entry wins.
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    zip_source_free(source);
    return fail(text);
  }
  zip_error_fini(&error);
  return Archive(archive);
}

// Makes `name` in `dir` anew as a plain file holding `bytes`, flushed; an earlier entry of the same
// path goes first. Never follows a link at the name. 0 or an errno.
int write_patch_file(const framework::ContainedDir& dir, std::string_view name, std::string_view bytes) {
  if (name == ".") return EISDIR;  // the folder itself
  if (int rc = dir.remove_file(name); rc != 0) return rc;
  auto fd = dir.open_file(name, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!fd) return fd.error();
  if (int rc = util::write_all(fd->get(), bytes); rc != 0) return rc;
  if (int rc = util::flush_fd(fd->get()); rc != 0) return rc;
  if (::close(fd->release()) != 0) return errno;
  return 0;
}

// The folder `relative` names below `staging`, made as needed, never through a link; nothing for
// `staging` itself. An errno on failure.
std::expected<std::optional<framework::ContainedDir>, int> folder_below(const framework::ContainedDir& staging,
                                                                       const fs::path& relative) {
  std::optional<framework::ContainedDir> at;
  for (const auto& part : relative) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    auto next = (at ? *at : staging).sub(name, 0777);
    if (!next) return std::unexpected(next.error().code);
    at = std::move(*next);
  }
  return at;
}

// Flushes every folder below `dir` and `dir` itself, so the unpacked names are on disk before the swap.
void sync_tree(const framework::ContainedDir& dir) {
  for (const auto& entry : dir.list())
    if (entry.type == framework::DirEntry::Type::Dir)
      if (auto sub = dir.sub(entry.name)) sync_tree(*sub);
  util::sync_dir(dir.fd());
}

Status unpack(zip_t* archive, const framework::ContainedDir& staging) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0) return fail(fmt::format("补丁包条目读取失败: {}", zip_strerror(archive)));
  if (static_cast<std::uint64_t>(count) > kMaxEntries)
    return fail(fmt::format("补丁包条目读取失败: the archive holds {} entries, more than {}", count, kMaxEntries));
  std::uint64_t declared_total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, i, 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0)
      return fail(fmt::format("补丁包条目读取失败: {}", zip_strerror(archive)));
    const std::string name = st.name;
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
      return fail(fmt::format("补丁包条目读取失败: entry {} is encrypted", name));
    if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
      return fail(fmt::format("补丁包条目读取失败: entry {} uses compression method {}, only stored and deflate "
                              "entries are read",
                              name, st.comp_method));
    if ((st.valid & ZIP_STAT_SIZE) == 0)
      return fail(fmt::format("补丁包条目读取失败: entry {} has no size", name));
    if (st.size > kMaxEntryBytes)
      return fail(fmt::format("补丁包条目读取失败: entry {} declares {} bytes, more than {}", name, st.size,
                              kMaxEntryBytes));
    declared_total += st.size;
    if (declared_total > kMaxUnpackedBytes)
      return fail(fmt::format("补丁包条目读取失败: the entries declare more than {} bytes", kMaxUnpackedBytes));
    Entry entry(zip_fopen_index(archive, i, 0));
    if (!entry) return fail(fmt::format("补丁包条目读取失败: {}", zip_strerror(archive)));

    auto path = sanitize_entry_path(name);
    if (!path) return fail(path.error());
    if (path->empty()) continue;
    const fs::path target(*path);
    if (name.ends_with('/') || name.ends_with('\\')) {
      if (auto made = folder_below(staging, target); !made)
        return fail(fmt::format("补丁目录创建失败 {}: {}", *path, util::errno_text(made.error())));
      continue;
    }
    auto parent = folder_below(staging, target.parent_path());
    if (!parent) return fail(fmt::format("补丁父目录创建失败 {}: {}", *path, util::errno_text(parent.error())));

    std::string content;
    content.reserve(static_cast<std::size_t>(st.size));
    char buffer[65536];
    for (;;) {
      zip_int64_t n = zip_fread(entry.get(), buffer, sizeof buffer);
      if (n < 0) return fail(fmt::format("补丁条目读取失败 {}: {}", *path, zip_file_strerror(entry.get())));
      if (n == 0) break;
      if (content.size() + static_cast<std::size_t>(n) > st.size)
        return fail(fmt::format("补丁条目读取失败 {}: more data than the declared {} bytes", *path, st.size));
      content.append(buffer, static_cast<std::size_t>(n));
    }
    if (content.size() != st.size)
      return fail(fmt::format("补丁条目读取失败 {}: {} bytes instead of the declared {}", *path, content.size(),
                              st.size));
    if (int rc = write_patch_file(*parent ? **parent : staging, target.filename().native(), content); rc != 0)
      return fail(fmt::format("补丁文件写出失败 {}: {}", *path, util::errno_text(rc)));
  }
  return {};
}

// The launch signature goes into "staging" before the swap, so that "current" never holds the new patch
// without it.
Status place_signature(const framework::ContainedDir& staging, const std::optional<std::string>& manifest_signature) {
  // Whatever the archive put there, a link or an empty folder included; a folder with files in it stays.
  const std::string name(kManifestSignatureFile);
  if (::unlinkat(staging.fd(), name.c_str(), 0) != 0 && errno == EISDIR)
    (void)::unlinkat(staging.fd(), name.c_str(), AT_REMOVEDIR);
  if (!manifest_signature) return {};
  if (int rc = write_patch_file(staging, name, *manifest_signature); rc != 0)
    return fail(fmt::format("装载签名落盘失败: {}", util::errno_text(rc)));
  return {};
}

// Moves "staging" to "current", the previous patch (if any) to "trash", and flushes the root, so the
// record written next never names a patch whose move a power loss could undo; answers whether there
// was a previous patch.
Result<bool> swap_into_current(const framework::ContainedDir& dir) {
  if (!dir.stat("current")) {
    if (int rc = dir.rename("staging", "current"); rc != 0) return fail(fmt::format("补丁目录就位失败: {}", util::errno_text(rc)));
    util::sync_dir(dir.fd());
    return false;
  }
  (void)dir.remove_tree("trash");
  if (int rc = dir.rename("current", "trash"); rc != 0) return fail(fmt::format("旧补丁移出失败: {}", util::errno_text(rc)));
  if (int rc = dir.rename("staging", "current"); rc != 0) {
    (void)dir.rename("trash", "current");
    return fail(fmt::format("补丁目录替换失败: {}", util::errno_text(rc)));
  }
  util::sync_dir(dir.fd());
  return true;
}

// Puts the previous patch back when the new one could not be recorded: "current" must not hold a patch
// that the record does not name. What fails here the next start's boot decision mends.
void undo_swap(const framework::ContainedDir& dir, bool had_previous) {
  if (dir.rename("current", "staging") == 0 && had_previous) (void)dir.rename("trash", "current");
}

}  // namespace

Status unpack_archive(std::string_view archive_bytes, const framework::ContainedDir& staging) {
  auto archive = open_archive(archive_bytes);
  if (!archive) return fail(fmt::format("补丁包打开失败: {}", archive.error()));
  if (auto unpacked = unpack(archive->get(), staging); !unpacked) return unpacked;
  sync_tree(staging);
  return {};
}

Status install_patch_archive(const framework::App& app, std::string_view version,
                             const std::optional<std::string>& manifest_signature, std::string_view archive_bytes) {
  auto root = hotpatch_root(app);
  if (!root) return fail("无法定位热更目录");
  std::lock_guard install(coordination(app).install);

  auto patch_dir = open_patch_root(app, true);
  if (!patch_dir) return fail("热更目录不可用（不跟随符号链接）");
  (void)patch_dir->remove_tree("staging");
  if (auto opened = open_archive(archive_bytes); !opened)
    return fail(fmt::format("补丁包打开失败: {}", opened.error()));
  auto staging = patch_dir->sub("staging", 0777);
  if (!staging) return fail(fmt::format("创建解压目录失败: {}", util::errno_text(staging.error().code)));
  if (auto unpacked = unpack_archive(archive_bytes, *staging); !unpacked) return unpacked;

  auto manifest = verify_patch_files(*root / "staging");
  if (!manifest) return fail(manifest.error());
  if (manifest->version != version)
    return fail(fmt::format("补丁清单版本 {} 与 manifest 版本 {} 不一致", manifest->version, version));

  if (auto placed = place_signature(*staging, manifest_signature); !placed) return placed;
  util::sync_dir(staging->fd());

  // The swap and the record under one hold of the state lock: no other writer of the record in this
  // process sees the new patch unrecorded. A kill in between leaves the new patch under the old record,
  // which the next start's boot decision takes as an install cut short.
  {
    std::lock_guard lock(coordination(app).state);
    auto swapped = swap_into_current(*patch_dir);
    if (!swapped) return fail(swapped.error());
    HotpatchState state = read_state(*root);
    state.applied_version = std::string(version);
    state.pending = true;
    state.boot_count_since_confirm = 0;
    if (auto stored = write_state(*root, state); !stored) {
      undo_swap(*patch_dir, *swapped);
      return stored;
    }
  }
  (void)patch_dir->remove_tree("trash");
  append_log(app, fmt::format("补丁 {} 已应用（{} 字节），待重启生效", version, archive_bytes.size()));
  return {};
}

}  // namespace quillmere::hotpatch
