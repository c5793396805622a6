// Header texts as the user reads them, from the raw header values: unfolding, RFC 2047 encoded words
// decoded word by word on the raw bytes (adjacent words of one charset joined as bytes before the
// conversion, so a character split across two words stays whole; 8-bit bytes inside a word belong to
// its charset; a word of an unknown charset shows its text only when that is ASCII; a broken word stays
// as written), the raw 8-bit text between words read by the unlabelled charset rule with the charset
// the message declares for its text, and the raw media type and parameters of a Content-Type or
// Content-Disposition value. Every function takes outside bytes and never fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmere::email::header_text {

// RFC 5322 unfolding: the line breaks of a folded value removed (the white space after them stays).
std::string unfold(std::string_view raw);

// Encoded words of a UTF-8 text decoded; white space between two encoded words dropped.
std::string decode_words(std::string_view text);

// `declared` below is the message's declared text charset as charset::declared gives it.

// An unstructured value (Subject) as shown: unfolded, trimmed, words decoded, 8-bit text read.
std::string unstructured(std::string_view raw, const std::optional<std::string>& declared = std::nullopt);

// An address-list value made ready for an address parser: unfolded, white space outside quotes made one
// space, 8-bit text read, and every run of encoded words replaced by its text as a quoted string (inside
// a quoted string: by the escaped text), so that a decoded comma, quote or angle bracket stays part of
// the display name.
std::string address_list(std::string_view raw, const std::optional<std::string>& declared = std::nullopt);

// The value of the parameter `name` (ASCII case ignored) of a Content-Type or Content-Disposition value,
// unquoted but not decoded; nothing when it is absent. RFC 2231 forms ("name*") are other parameters.
std::optional<std::string> raw_parameter(std::string_view raw, std::string_view name);

// A parameter value as shown: encoded words decoded, 8-bit text read.
std::string parameter_text(std::string_view value, const std::optional<std::string>& declared = std::nullopt);

// The media type of a Content-Type value as written: the type and, when a "/" follows, the subtype.
struct MediaType {
  std::string type;
  std::optional<std::string> subtype;
};
MediaType media_type(std::string_view raw);

}  // namespace quillmere::email::header_text
