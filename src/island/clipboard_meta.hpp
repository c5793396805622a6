// The metadata document of a clipboard entry (the `meta_json` column), its one strict reader and the
// accessors built on it. The capturing side writes the document; the native side only reads it, and an
// unreadable document is simply no metadata (the callers fall back to the row's own columns).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "island/clipboard_entry.hpp"
#include "util/result.hpp"

namespace quillmere::island::clipboard {

struct SourceMeta {
  std::optional<std::string> process;
};
struct UrlMeta {
  std::string href;
};
struct ColorMeta {
  std::string css, hex, rgb, hsl;
  bool operator==(const ColorMeta&) const = default;
};
struct CodeMeta {
  std::string language;
};
struct ImageMeta {
  std::string format;
  std::uint32_t width = 0, height = 0;
  std::uint64_t bytes = 0;
  bool stored = false;
};
struct FileRefMeta {
  std::string path;
  std::string name;
  std::optional<std::uint64_t> size;
  bool directory = false;
};

struct EntryMeta {
  std::uint8_t v = 0;
  std::string subtype;
  std::optional<SourceMeta> source;
  std::string dedupe_key;
  std::optional<std::int64_t> expires_at;
  std::optional<UrlMeta> url;
  std::optional<ColorMeta> color;
  std::optional<CodeMeta> code;
  std::optional<ImageMeta> image;
  std::optional<std::vector<FileRefMeta>> files;
};

// The document read strictly, object or array form: a repeated key at any depth, a missing required
// field, a wrong type, an integer with a fraction, an exponent or out of its range, an array form of the
// wrong length, or anything after the value refuses it. The error says why (for tests and fuzzing).
Result<EntryMeta> parse_entry_meta(std::string_view text);

// The usable metadata: parsed, "v" 1, "subtype" and "dedupe_key" not empty; otherwise nothing.
std::optional<EntryMeta> deserialize_entry_meta(const std::optional<std::string>& meta_json);

// The saved-original flag: the image record's "stored" when the metadata has one, else whether the
// row has a file_path.
bool image_stored(const IslandClipboardEntry& entry);
// The files' paths in order when the metadata lists at least one, else [file_path] when set, else [].
std::vector<std::string> entry_file_paths(const IslandClipboardEntry& entry);
// The row's file_path when the original counts as stored; else "原图未保存，无法打开或定位".
Result<std::string> stored_image_path(const IslandClipboardEntry& entry);

}  // namespace quillmere::island::clipboard
