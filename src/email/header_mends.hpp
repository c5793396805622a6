// Header values mended where the MIME parser would misread them: a Date's three-digit zone and its
// 12-hour clock, and an angle address of several words in an address field. Pure text functions on
// outside bytes; they never fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmere::email::header_mends {

// The Date value with a numeric zone of three digits after the time ("-600") read as hours and
// minutes ("-0600", as Python reads it), and an "AM" or "PM" after the time folded into its hour
// ("06:09:22 PM" is "18:09:22", "12 AM" is 00, "12 PM" is 12; an hour that is no 12-hour clock's is
// left); nothing when neither is there.
std::optional<std::string> date(std::string_view raw);

// An address-list value whose angle addresses of several words ("<domain.tld user@domain.tld>") each
// keep their last word with an "@" inside (not at its ends); quoted strings are passed over. Nothing
// when no angle address is mended.
std::optional<std::string> angle_words(std::string_view list);

}  // namespace quillmere::email::header_mends
