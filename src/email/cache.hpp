// The raw-message cache: every message fetched in full is kept as
// email_cache/{fnv(account key)}/{fnv(folder)}/{uidvalidity}/{uid}.eml under the application data
// directory and served again only when the front end knows the folder's current UIDVALIDITY. Files are
// written under a temporary name and renamed (a reader never sees half a message); folders are 0700 and
// files 0600. After each write the tree is trimmed from 200 MiB down to 160 MiB, oldest first. Every
// folder of the tree is entered without following a link: a linked folder is refused and logged, and the
// message is then neither served from nor kept in the cache, and the trim leaves that folder alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "email/session.hpp"
#include "framework/contained_dir.hpp"
#include "util/result.hpp"

namespace quillmere::email {

inline constexpr std::uint64_t kCacheTrimAbove = 209715200;  // 200 MiB
inline constexpr std::uint64_t kCacheTrimTo = 167772160;     // 160 MiB

std::uint64_t fnv1a64(std::string_view bytes);
std::string fnv_hex(std::string_view bytes);  // 16 lower-case hex digits

struct CacheContext {
  std::string account_key;
  std::string folder;  // exactly as the front end gave it
  std::optional<std::uint32_t> known_uidvalidity;
  std::optional<std::filesystem::path> data_dir;  // none: the cache takes no part
};

std::filesystem::path cache_file_path(const std::filesystem::path& data_dir, std::string_view account_key,
                                      std::string_view folder, std::uint32_t uidvalidity, std::uint32_t uid);

Result<std::string> fetch_raw_cached(const CacheContext& ctx, ImapSession& session, std::uint32_t current_uidvalidity,
                                     std::uint32_t uid, bool peek);

struct CacheFile {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;  // 0 when unreadable or before the epoch
};

// Every regular file below `dir` (entered without following a link, as every folder below it), depth
// first in listing order; unreadable entries and links are skipped.
void walk_cache_files(const std::filesystem::path& dir, std::vector<CacheFile>& out);
// Oldest first, stable.
void sort_cache_files(std::vector<CacheFile>& files);
// Deletes the oldest files of the tree while it exceeds the bounds; failures are skipped.
void trim_cache(const std::filesystem::path& cache_root, std::uint64_t above = kCacheTrimAbove,
                std::uint64_t to = kCacheTrimTo);

// Whether a file name is the temporary of a cache write ("<uid>.eml.tmp-<pid>-<n>").
bool is_cache_temporary(std::string_view name);
// What a kill left of cache writes anywhere in the tree, unless this process is still filling it. Run at start.
void remove_cache_temporaries(const std::filesystem::path& data_dir);

}  // namespace quillmere::email
