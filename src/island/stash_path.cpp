/*
 * Turns path texts into the forms the stash compares and stores, and reads cached icons by file
 * type. Both the ".." check and the icon lookup split a path with the same component splitter.
 * Normalizing goes from trimming through the textual checks to the file system's canonical path,
 * and the key is made last, from the canonical text, so two routes to one file end in one key.
 */
#include "island/stash_path.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "taskdata/db_location.hpp"
#include "util/ascii.hpp"
#include "util/file_io.hpp"
#include "util/unicode_case.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quillmere::island::stash {

namespace fs = std::filesystem;

namespace {

// The components of a path that name something: empty ones (repeated separators) and "." dropped.
std::vector<std::string_view> named_components(std::string_view path) {
  // The parts are views into the caller's text, which must outlive them.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The bound is inclusive so that the text after the last separator is looked at too. "/a//b/"
  // splits into "", "a", "", "b" and "", of which "a" and "b" are kept.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}


// The name of the icon file without ".png": "/a/Photo.JPG" gives "jpg" and "/a/x.tar.gz" gives
// "gz", while "/a/name." has an empty extension and gives "file".
std::string icon_key(std::string_view kind, std::string_view path) {
  if (kind == "folder") return "folder";
  auto parts = named_components(path);
  std::string ext;
  if (!parts.empty() && parts.back() != "..") {
    std::string_view name = parts.back();
    std::size_t dot = name.rfind('.');
    // A name whose only dot is its first character (".bashrc") has no extension.
    if (dot != std::string_view::npos && dot != 0) ext = std::string(name.substr(dot + 1));
  }
  if (ext.empty()) return "file";
  ext = util::ascii_lower(ext);
  for (char& c : ext) {
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': c = '_'; break;
      default: break;
    }
  }
  return ext;
}

}  // namespace

std::optional<std::string> join_checked_components(std::string_view path) {
  // The splitter drops the empty part before a leading separator, so the root is put back here:
  // "/a/./b//" becomes "/a/b".
  std::string out = path.starts_with('/') ? "/" : "";
  bool first = true;
  for (std::string_view part : named_components(path)) {
    // Refused rather than resolved by text: where the component before ".." is a link, cutting
    // both out could name another place.
    if (part == "..") return std::nullopt;
    if (!first) out += '/';
    out += part;
    first = false;
  }
  return out;
}

// "/Home/A.txt" becomes "\home\a.txt".
std::string path_key(std::string_view canonical_text) {
  std::string key = util::unicode_lower(canonical_text);
  for (char& c : key)
    if (c == '/') c = '\\';
  while (!key.empty() && key.back() == '\\') key.pop_back();
  return key;
}

Result<NormalizedPath> normalize_stash_path(std::string_view path) {
  const std::string_view trimmed = util::trim_white_space(path);
  if (trimmed.empty()) return fail("stash:invalid:空路径");
  if (!trimmed.starts_with('/')) return fail(fmt::format("stash:invalid:非绝对路径 {}", trimmed));
  auto rebuilt = join_checked_components(trimmed);
  if (!rebuilt) return fail(fmt::format("stash:invalid:含上级目录成分 {}", trimmed));
  std::error_code ec;
  fs::path canonical;
  // A NUL would silently cut the path short at the system call.
  if (rebuilt->find('\0') != std::string::npos)
    ec = std::make_error_code(std::errc::invalid_argument);
  else
    canonical = fs::canonical(fs::path(*rebuilt), ec);
  if (ec) return fail(fmt::format("stash:invalid:{} 不存在或不可访问（{}）", trimmed, ec.message()));
  NormalizedPath out;
  out.text = util::utf8::lossy(canonical.native());
  // The key comes from the text form, while `canonical` keeps the exact bytes for further file
  // system calls.
  out.key = path_key(out.text);
  out.canonical = std::move(canonical);
  return out;
}

fs::path icon_cache_path(const fs::path& cache_dir, std::string_view kind, std::string_view path) {
  return cache_dir / (icon_key(kind, path) + ".png");
}

std::string icon_io_error() { return "stash:icon"; }

Result<std::string> read_cached_icon(const framework::App& app, std::string_view path, std::string_view kind) {
  const std::string_view trimmed = util::trim_white_space(path);
  if (trimmed.empty() || !trimmed.starts_with('/')) return fail("stash:invalid:图标路径须为绝对路径");
  auto data = app.data_dir();
  if (!data) return fail(icon_io_error());
  const fs::path dir = *data / kIconCacheDirName;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return fail(icon_io_error());
  // The icon is only looked up: a type without a cached file ends in the error below and nothing
  // is created for it.
  const fs::path file = icon_cache_path(dir, kind, trimmed);
  if (!fs::exists(fs::status(file, ec)) || ec) return fail(icon_io_error());
  // Nothing when the file cannot be opened or read (a directory included).
  auto bytes = util::read_file(file);
  if (!bytes) return fail(icon_io_error());
  return std::move(*bytes);
}

}  // namespace quillmere::island::stash
