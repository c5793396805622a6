// Modified UTF-7 of IMAP mailbox names (RFC 3501 section 5.1.3), read strictly: printable ASCII stands for
// itself, "&-" is "&", and "&...-" holds UTF-16 in Base64 with "," for "/" and no fill. Anything else
// (a raw 8-bit byte, a control character, an unclosed or empty shift, stray bits, a lone surrogate, a
// shift that spells printable ASCII) is not a name in this form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmere::email::mutf7 {

// The name as UTF-8, or nothing when `text` is not well-formed modified UTF-7.
std::optional<std::string> decode(std::string_view text);

}  // namespace quillmere::email::mutf7
