/*
 * Reads a patch directory's manifest, checks its form and compares each listed file with its
 * digest. verify_patch_files drives the whole path: the manifest comes in through read_file_inside
 * and parse_patch_manifest, then each key passes sanitize_entry_path and read_file_inside before
 * its bytes are hashed. No state is kept between calls, and the first failure ends the work with
 * its text.
 */
#include "hotpatch/manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "util/ascii.hpp"
#include "util/file_io.hpp"
#include "util/json_record.hpp"
#include "util/utf8.hpp"
#include "hotpatch/version.hpp"

namespace quillmere::hotpatch {

namespace fs = std::filesystem;

namespace {

// Reads an open descriptor to its end; it must be a regular file.
Result<std::string> read_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(util::errno_text(errno));
  // Opening a directory with O_RDONLY succeeds, so the EISDIR text has to be produced here.
  // Testing the open descriptor, not a path, means that the file examined is the one then read.
  if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? util::errno_text(EISDIR) : "not a regular file");
  auto bytes = util::read_all(fd);
  if (!bytes) return fail(util::errno_text(bytes.error()));
  return std::move(*bytes);
}

// Compares whole path components, not characters: with base /p/current, /p/current/a.js is inside
// and /p/current2/a.js is not. Equal paths count as inside. Both paths must already be canonical,
// since ".." and links are not resolved here.
bool inside(const fs::path& base, const fs::path& candidate) {
  auto b = base.begin(), c = candidate.begin();
  for (; b != base.end(); ++b, ++c)
    if (c == candidate.end() || *b != *c) return false;
  return true;
}

Result<PatchFileManifest> manifest_from(const util::strict_json::Node& root) {
  auto record = util::strict_json::Record::open(root, "struct PatchFileManifest", {"version", "minShell", "files"});
  if (!record) return std::unexpected(record.error());
  PatchFileManifest out;
  auto version = record->string("version");
  if (!version) return std::unexpected(version.error());
  auto min_shell = record->string("minShell");
  if (!min_shell) return std::unexpected(min_shell.error());
  auto files = record->require("files");
  if (!files) return std::unexpected(files.error());
  if ((*files)->kind != util::strict_json::Node::Kind::Object) return fail(util::strict_json::type_error(**files, "a map"));
  const util::strict_json::Node& listed = **files;
  for (std::size_t i = 0; i < listed.keys.size(); ++i) {
    // The form of a digest is not checked here; a text that is no lower-case SHA-256 simply
    // matches no file in verify_patch_files.
    const util::strict_json::Node& digest = listed.items[i];
    if (digest.kind != util::strict_json::Node::Kind::String) return fail(util::strict_json::type_error(digest, "a string"));
    out.files[listed.keys[i]] = digest.text;  // a repeated path: the later value counts
  }
  out.version = std::move(*version);
  out.min_shell = std::move(*min_shell);
  return out;
}

}  // namespace

Result<std::string> sanitize_entry_path(std::string_view name) {
  std::string copy(name);
  for (char& c : copy)
    if (c == '\\') c = '/';
  if (copy.starts_with('/') || copy.find(':') != std::string::npos)
    return fail(fmt::format("补丁包内含非法绝对路径条目: {}", name));
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = copy.find('/', start);
    // Only a whole piece equal to ".." is refused: "a/../b" fails at its second piece, while
    // "a..b/c" passes. After a trailing slash, start equals the size, which substr accepts as an
    // empty last piece.
    std::string_view piece = std::string_view(copy).substr(start, slash == std::string::npos ? copy.npos : slash - start);
    if (piece == "..") return fail(fmt::format("补丁包内含路径穿越条目: {}", name));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return copy;
}

Result<std::string> read_whole_file(const fs::path& path) {
  util::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return fail(util::errno_text(errno));
  return read_fd(file.get());
}

Result<std::string> read_file_inside(const fs::path& dir, std::string_view relative) {
  // The system calls take C strings and would stop at the NUL, looking up a shorter name than the
  // one asked for.
  if (relative.find('\0') != std::string_view::npos) return fail("the path holds a NUL byte");
  std::error_code ec;
  fs::path base = fs::canonical(dir, ec);
  if (ec) return fail(ec.message());
  // canonical resolves links and ".." and fails when nothing exists there, so a missing file is
  // reported here. An absolute `relative` replaces `dir` in the join and is then judged by inside;
  // an empty one yields the directory itself, which read_fd refuses.
  fs::path target = fs::canonical(dir / fs::path(std::string(relative)), ec);
  if (ec) return fail(ec.message());
  if (!inside(base, target)) return fail("the path leads outside the patch directory");
  util::UniqueFd file(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return fail(util::errno_text(errno));
  return read_fd(file.get());
}

Result<PatchFileManifest> parse_patch_manifest(std::string_view bytes) {
  if (auto bad = util::utf8::error(bytes)) return fail(fmt::format("补丁清单非 UTF-8: {}", *bad));
  util::strict_json::Options options;
  options.repeats_allowed_in = {"/files"};  // a repeated path is no error: the later value counts
  auto root = util::strict_json::read_tree(bytes, options);
  if (!root) return fail(fmt::format("补丁清单解析失败: {}", root.error()));
  auto manifest = manifest_from(*root);
  if (!manifest) return fail(fmt::format("补丁清单解析失败: {}", manifest.error()));
  if (!is_patch_version(manifest->version)) return fail("补丁清单版本号不是补丁格式");
  // Tested before index.html, as an empty list would otherwise be reported as a missing entry
  // page.
  if (manifest->files.empty()) return fail("补丁清单为空");
  if (!manifest->files.contains("index.html")) return fail("补丁清单缺少 index.html");
  return manifest;
}

Result<PatchFileManifest> read_patch_manifest(const fs::path& dir) {
  auto bytes = read_file_inside(dir, kManifestFile);
  if (!bytes) return fail(fmt::format("补丁清单缺失: {}", bytes.error()));
  return parse_patch_manifest(*bytes);
}

Result<PatchFileManifest> verify_patch_files(const fs::path& dir) {
  auto manifest = read_patch_manifest(dir);
  if (!manifest) return manifest;
  for (const auto& [key, digest] : manifest->files) {
    auto path = sanitize_entry_path(key);
    if (!path) return fail(path.error());
    auto bytes = read_file_inside(dir, *path);
    if (!bytes) return fail(fmt::format("补丁文件缺失 {}: {}", key, bytes.error()));
    if (sha256_hex(*bytes) != digest) return fail(fmt::format("补丁文件校验失败 {}", key));
  }
  return manifest;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  // SHA-256 sets length to 32, which gives 64 hexadecimal digits.
  return util::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace quillmere::hotpatch
