// SipHash-1-3 with a 64-bit result (one compression round, three finalisation rounds), for keyed
// digests that need not be cryptographic: ids, jitter.
#pragma once

#include <cstdint>
#include <string_view>

namespace quillmere::util {

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

}  // namespace quillmere::util
