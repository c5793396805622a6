// The text classifier of clipboard entries: one-time code, link, e-mail address, phone number, path
// (the Windows forms), colour, code or plain text, with the value derived from the text. A pure
// function of its input, linear in its length (inputs of up to 1 MiB are classified), so it can be fed
// any bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "island/clipboard_meta.hpp"
#include "util/result.hpp"

namespace quillmere::island::clipboard::classify {

inline constexpr std::size_t kMaxClassifiedBytes = 1048576;

struct OneTimeCode { std::string code; };
struct Link { std::string href; };
struct Email {};
struct Phone {};
struct Path { std::string path; };
struct Color { ColorMeta meta; };
struct Code {};
struct PlainText {};

using TextClass = std::variant<OneTimeCode, Link, Email, Phone, Path, Color, Code, PlainText>;

TextClass classify_text(std::string_view text);

bool is_email(std::string_view text);
bool is_domain(std::string_view text);

// The byte range [first, second) of the first whole-word occurrence of a keyword at or after `start`.
std::optional<std::pair<std::size_t, std::size_t>> find_keyword(std::string_view text, std::size_t start,
                                                                const std::vector<std::string_view>& keywords);
bool has_keyword_pair(std::string_view text, const std::vector<std::string_view>& first,
                      const std::vector<std::string_view>& second);
bool path_chars_valid(std::string_view path, bool drive);
std::string to_backslash_path(std::string_view text);
std::optional<int> parse_color_byte(std::string_view text);
std::optional<double> parse_color_number(std::string_view text, bool percent_allowed, double max);
std::array<std::uint8_t, 3> hsl_to_rgb(double h, double s, double l);
ColorMeta build_color_meta(std::string_view css, int r, int g, int b, double alpha);
bool is_markup(std::string_view text);
bool is_json_container(std::string_view text);

// The open action on a text entry: always an error text on this platform (see the answers table of
// the open command).
Status classify_and_open_text(std::string text, std::string action);

}  // namespace quillmere::island::clipboard::classify

namespace quillmere::island::clipboard {

// "open" or "reveal" (exactly), with the target.
struct OpenAction {
  enum class Kind { Open, Reveal } kind;
  std::string target;
};
Result<OpenAction> parse_open_action(std::string_view target, std::string_view action);
inline constexpr std::string_view kOpenUnsupported = "外部打开仅支持 Windows";
inline constexpr std::string_view kRevealUnsupported = "资源管理器定位仅支持 Windows";
inline constexpr std::string_view kClipboardUnsupported = "剪贴板回贴仅支持 Windows";
inline std::string unsupported_platform_error() { return std::string(kOpenUnsupported); }

}  // namespace quillmere::island::clipboard
