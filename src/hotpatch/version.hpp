// Patch versions: four all-digit parts ("1.1.1.3"); the shell's own version has three. Both kinds are
// ordered by one numeric rule, missing parts counting as 0, so 1.1.1.3 ranks above 1.1.1 and below 1.1.2.
#pragma once

#include <string_view>

namespace quillmere::hotpatch {

// Exactly four dot-separated, non-empty parts of ASCII digits (leading zeros and any length allowed).
bool is_patch_version(std::string_view text);

// -1, 0 or 1 as `a` ranks below, equal to or above `b`. Each part is trimmed of white space and read as
// an unsigned 64-bit number with an optional leading "+"; a part that does not read counts as 0.
int compare_versions(std::string_view a, std::string_view b);

}  // namespace quillmere::hotpatch
