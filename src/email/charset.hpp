// Mail text to UTF-8: a labelled charset converted through iconv with one U+FFFD per broken sequence,
// and text without a usable label read as UTF-8 when it is valid, else as GB18030 when that reads it
// cleanly, else as UTF-8 with U+FFFD per broken sequence. No text is ever dropped; NUL bytes are left
// out of the result (the text after them stays).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmere::email::charset {

// The iconv name for a MIME charset label (case, a RFC 2231 "*lang" suffix and the GB2312/GBK family
// folded: GB18030 reads all of them), "US-ASCII" for the ASCII labels; nothing for a label that is no
// charset name or that iconv lacks.
std::optional<std::string> canonical(std::string_view label);

// `bytes` in the charset `label` as UTF-8 (under US-ASCII, 8-bit bytes are read by the unlabelled rule);
// nothing when the label is unknown.
std::optional<std::string> convert(std::string_view bytes, std::string_view label);

// `bytes` without a usable label: UTF-8, else GB18030, else UTF-8 with replacements.
std::string unlabelled(std::string_view bytes);

// A text body's bytes under its Content-Type charset (absent, US-ASCII or unknown: unlabelled).
std::string text(std::string_view bytes, std::optional<std::string_view> label);

}  // namespace quillmere::email::charset
