// The picture files of image entries: `island-clipboard` in the application data directory holds the
// original of each entry in `images` ("{id}.bmp") and its thumbnail in `thumbs` ("{id}.webp"). File
// names come only from validated ids; the folders are entered without following a link (a linked folder is
// refused and left alone), and links and subdirectories in them are never followed, written through or
// removed. The bodies of the two picture commands live here too (they run on the
// blocking pool).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "framework/contained_dir.hpp"
#include "island/clipboard_entry.hpp"
#include "util/result.hpp"

namespace quillmere::island::clipboard {

inline constexpr std::uint64_t kMaxOriginalBytes = 10486784;  // 10 MiB and 1 KiB
inline constexpr std::size_t kMaxThumbnailBytes = 262144;
inline constexpr std::size_t kMaxThumbnailBase64 = 393216;
inline constexpr std::string_view kNoAppDataDir = "应用数据目录不可用";

// `island-clipboard` in the application data directory; nothing when that cannot be resolved.
std::optional<std::filesystem::path> clipboard_dir(const framework::App& app);
Result<std::filesystem::path> require_app_data_dir(const std::optional<std::filesystem::path>& dir);

// 1 to 64 bytes, each an ASCII letter, digit, "-" or "_".
bool valid_entry_id(std::string_view id);
// "image_path:非法条目 id" / "image_path:路径逃出应用目录" (and the thumb_path: forms).
Result<std::filesystem::path> image_path(const std::filesystem::path& dir, std::string_view id);
Result<std::filesystem::path> thumb_path(const std::filesystem::path& dir, std::string_view id);

// `images` or `thumbs` of `dir`, entered from the data directory without following a link (created
// when asked); a link there is refused and logged, and the caller leaves that folder alone.
std::optional<framework::ContainedDir> picture_folder(const std::filesystem::path& dir, std::string_view sub,
                                                      bool create = false);

// The original's bytes. The size is taken from the opened file and the read stops one byte past the
// limit, so a file that grows meanwhile is still refused rather than read whole.
Result<std::string> read_original_image(const std::filesystem::path& dir, std::string_view id);

Status check_webp_thumbnail(std::string_view bytes);
Result<std::string> decode_thumbnail_data_url(std::string_view data_url);

// For each id its original, then its thumbnail; the first failure of an id is logged and the id's
// other file left for the start-up clean-up.
void remove_entry_files(const std::optional<std::filesystem::path>& dir, const std::vector<std::string>& ids);

struct DirFile {
  std::string name;  // for logs and owner ids: bytes that are not UTF-8 replaced by U+FFFD
  std::string raw;   // the name as stored, to remove the file by
  std::uint64_t size = 0;
};
// The regular files directly in `dir` (never links, directories or other entries); nothing for a
// directory that is missing or unreadable.
std::vector<DirFile> list_dir_files(const std::filesystem::path& dir);

struct RemovedFiles {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
};
// Removes the listed regular files of `images` and then `thumbs` for which `remove(owner_or_name)` is
// true; failures are skipped silently.
RemovedFiles remove_listed_files(const std::filesystem::path& dir, const std::function<bool(const DirFile&)>& should_remove);

// What a kill left of a thumbnail save ("{id}.webp.tmp", and the same form in `images`), unless a save
// of this process is filling it. Run at start.
void remove_picture_temporaries(const framework::App& app);

Result<std::string> bmp_to_dib(std::string_view bytes);

// "data:{mime};base64,{standard padded base64}".
std::string data_url(std::string_view mime, std::string_view bytes);

// The blocking bodies of island_clipboard_image_data and island_clipboard_save_thumbnail.
Result<std::string> image_data_task(const std::filesystem::path& dir, std::string_view variant,
                                    const IslandClipboardEntry& entry);
Result<std::string> save_thumbnail_task(const std::filesystem::path& dir, std::string_view id, std::string_view bytes);

}  // namespace quillmere::island::clipboard
