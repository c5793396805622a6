// SipHash-1-3 (one compression round per block, three finalisation rounds): the keyed 64-bit hash
// that spreads the scheduler's daily jitter and stagger over the dates.
#pragma once

#include <cstdint>
#include <string_view>

namespace quillmere::price_monitor {

// The 64-bit result over `bytes` with the key (k0, k1), k0 holding the key's first eight bytes read
// little-endian.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

}  // namespace quillmere::price_monitor
