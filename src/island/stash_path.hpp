// The stash's path rules and icon cache: turning a dropped path into its canonical path and comparison
// key, refusing parent-directory components, and finding a file type's cached icon. Nothing here
// writes to disk except the (empty) icon cache directory; nothing keeps state between calls.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "util/result.hpp"

namespace quillmere::island::stash {

inline constexpr std::string_view kIconCacheDirName = "island-stash-icons-v2";

struct NormalizedPath {
  std::filesystem::path canonical;  // the operating system's canonical path (bytes as they are)
  std::string text;                 // the canonical path as text, bytes that are not UTF-8 as U+FFFD
  std::string key;                  // the comparison key
};

// The path rebuilt from its components: repeated and trailing separators and "." components vanish.
// Nothing when a component is "..".
std::optional<std::string> join_checked_components(std::string_view path);

// The comparison key of a canonical path text: lower-cased, "/" as "\", trailing "\" removed. Paths that
// differ only in letter case share a key (stored keys rely on it); the root has the empty key.
std::string path_key(std::string_view canonical_text);

// Trimmed, absolute, without "..", existing: the canonical path and its key, or one of the
// "stash:invalid:" texts. Touches nothing on disk.
Result<NormalizedPath> normalize_stash_path(std::string_view path);

// The icon file of an item in `cache_dir`: "folder.png" for the kind "folder", else "<ext>.png" with the
// ASCII-lower-cased extension of the final name (characters unsafe in file names as "_"), "file.png"
// when there is none. `path` is used as given (the caller trims it).
std::filesystem::path icon_cache_path(const std::filesystem::path& cache_dir, std::string_view kind,
                                      std::string_view path);

// The bare text every icon I/O failure collapses to.
std::string icon_io_error();

// The cached icon's bytes for an item, creating the (empty) cache directory when it is missing.
// "stash:invalid:图标路径须为绝对路径" for an empty or relative path, "stash:icon" for everything else.
Result<std::string> read_cached_icon(const framework::App& app, std::string_view path, std::string_view kind);

}  // namespace quillmere::island::stash
