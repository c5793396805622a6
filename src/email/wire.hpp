// The IMAP response grammar as pure functions over bytes: the read buffer that cuts lines and literals
// (bounded), the tag format, the status of a tagged line, LIST/SELECT/STATUS/FETCH line parsers and
// string quoting. Nothing here does I/O, so a fuzz target can drive every function directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/result.hpp"

namespace quillmere::email {

// Bounds on what one server may make us hold: a line without CR LF, and a literal.
inline constexpr std::size_t kMaxLineBytes = 4u << 20;
inline constexpr std::uint64_t kMaxLiteralBytes = 256ull << 20;
// Bounds on one command's whole answer, so a server that never ends it cannot exhaust memory: the bytes
// read (one largest literal and its lines fit) and the entries collected (folders, UID-date pairs, header
// records, flag changes; five times a 200,000-message folder).
inline constexpr std::uint64_t kMaxAnswerBytes = kMaxLiteralBytes + (16ull << 20);
inline constexpr std::size_t kMaxAnswerEntries = 1'000'000;
inline constexpr std::string_view kAnswerTooLarge = "读取服务器响应失败: 响应数据过大";
inline constexpr std::string_view kAnswerTooManyEntries = "读取服务器响应失败: 响应条目过多";

struct FolderInfo {
  std::string name;
  std::string path;
};

struct FolderStatus {
  std::uint32_t exists = 0;
  std::uint32_t uidvalidity = 0;
  std::uint32_t uidnext = 0;
};

struct InboxStatus {
  std::optional<std::uint32_t> uidvalidity;
  std::optional<std::uint32_t> uidnext;
  std::optional<std::uint32_t> messages;
  bool operator==(const InboxStatus&) const = default;
};

// Received bytes not yet consumed. Consumption moves an offset; the storage is compacted only when the
// consumed part dominates, so reading a large literal in 8 KiB pieces stays linear.
class ReadBuffer {
 public:
  void append(std::string_view bytes);
  std::size_t size() const { return data_.size() - start_; }

  // What `take_line` found: a complete line (CR LF included), or that more bytes are needed.
  struct NeedMore {};
  // A line, NeedMore, or an error text when the line would exceed kMaxLineBytes or is not UTF-8
  // ("响应编码错误: {cause}"; that line is consumed).
  Result<std::variant<std::string, NeedMore>> take_line();
  // Exactly n bytes when that many are there.
  std::optional<std::string> take_bytes(std::size_t n);

 private:
  void compact();
  std::string data_;
  std::size_t start_ = 0;
  std::size_t scan_from_ = 0;  // CR LF search resumes here (relative to start_)
};

// "A" and the counter, at least three digits.
std::string format_tag(std::uint32_t counter);

// The line begins with the tag and a blank.
bool is_tagged(std::string_view line, std::string_view tag);
// The status word right after the tag is OK (any letter case).
bool tagged_ok(std::string_view tagged_line, std::string_view tag);
// The tagged line among collected lines: the last line of the text.
std::string_view last_line(std::string_view collected);

// The byte count of a literal announced at the end of the line ("{n}" or "{n+}" before CR LF).
std::optional<std::uint64_t> literal_size(std::string_view line);

// The digits after the first "UID ".
std::optional<std::uint32_t> parse_uid(std::string_view line);
// INTERNALDATE "dd-Mon-yyyy hh:mm:ss +zzzz" (a day may be space-padded; without a zone it is UTC).
std::optional<std::int64_t> parse_internaldate(std::string_view line);
// A backslash before each double quote and backslash; "字段 包含非法的换行字符" for CR or LF.
Result<std::string> quote_imap_string(std::string_view text);

// One "* LIST (flags) delimiter mailbox" line read by the grammar. The mailbox is an atom, a quoted
// string (escapes undone) or a literal that follows the line.
struct ListSkip {};
struct ListLiteral {
  std::uint64_t size = 0;
};
using ListLine = std::variant<ListSkip, FolderInfo, ListLiteral>;
ListLine parse_list_line(std::string_view line);
// name: the text after the last "/" of the path, or the whole path, decoded from modified UTF-7 for
// display (kept as sent when it is not in that form).
FolderInfo folder_from_path(std::string path);

// EXISTS, UIDVALIDITY and UIDNEXT from a collected SELECT response; later lines overwrite earlier ones.
FolderStatus parse_select_response(std::string_view collected);

// The "* STATUS" line's attribute list; "STATUS 响应缺少 STATUS 行: {}" without one.
Result<InboxStatus> parse_status_response(std::string_view collected);

}  // namespace quillmere::email
