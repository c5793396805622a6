// Mail text to UTF-8: a labelled charset read as mail clients read the label (Shift_JIS labels as Windows'
// Shift_JIS, ISO-2022-JP with Windows' extensions and half-width katakana, Latin-1 labels as Windows-1252,
// EUC-KR as Windows-949, Big5 as Big5-HKSCS, the GB family as GB18030) with one U+FFFD per character it
// cannot read, never shifting what follows; text without a usable label read as UTF-8 when it is valid
// or only cut off by the end while surely UTF-8 otherwise, else by the charset the message declares for
// its text when that reads it cleanly, else as GB18030 when that reads it cleanly or fails only on a
// sequence cut off by the end, else as whichever of UTF-8 and GB18030 reads it with fewer broken
// sequences, one U+FFFD for each. No text is ever dropped; NUL bytes are left out of the result (the
// text after them stays).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmere::email::charset {

// The reading's name for a MIME charset label (case, a RFC 2231 "*lang" suffix and the label families
// folded: GB18030 reads the GB2312/GBK ones, CP932 the Shift_JIS ones, WINDOWS-1252 the Latin-1 ones,
// CP949 the EUC-KR ones, BIG5-HKSCS the Big5 ones, ISO-2022-JP is Windows' reading), "US-ASCII" for the
// ASCII labels, else the iconv name; nothing for a label that is no charset name or that iconv lacks.
std::optional<std::string> canonical(std::string_view label);

// The charset a message declares for its text, as the fallback for its unlabelled 8-bit text: the
// iconv name of `label` when it names a real charset that keeps ASCII as ASCII (not US-ASCII or UTF-8,
// which the unlabelled rule tries anyway, nor UTF-16 or UTF-7, which would turn header syntax into
// other characters); nothing otherwise.
std::optional<std::string> declared(std::optional<std::string_view> label);

// `bytes` in the charset `label` as UTF-8 (under US-ASCII, 8-bit bytes are read by the unlabelled rule
// with `declared`); nothing when the label is unknown. Under a GB-family label, bytes that are valid
// UTF-8 (or cut off by the end) with several multi-byte sequences other than U+FFFD are read as UTF-8:
// that is what such mailers send.
std::optional<std::string> convert(std::string_view bytes, std::string_view label,
                                   const std::optional<std::string>& declared = std::nullopt);

// The iconv name the unlabelled rule reads `bytes` with, `declared` being the message's declared charset
// (as `declared` above gives it).
std::string unlabelled_reading(std::string_view bytes, const std::optional<std::string>& declared = std::nullopt);

// `bytes` in the charset `name` (as `canonical` or `unlabelled_reading` gives it) as UTF-8, one U+FFFD
// per broken sequence.
std::string read_as(std::string_view bytes, const std::string& name);

// `bytes` without a usable label, by the unlabelled rule.
std::string unlabelled(std::string_view bytes, const std::optional<std::string>& declared = std::nullopt);

// A text body's bytes under its Content-Type charset (absent, US-ASCII or unknown: unlabelled).
std::string text(std::string_view bytes, std::optional<std::string_view> label,
                 const std::optional<std::string>& declared = std::nullopt);

}  // namespace quillmere::email::charset
