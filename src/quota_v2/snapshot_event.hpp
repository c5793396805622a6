// The announcement of a committed instances revision to every window.
#pragma once

#include <cstdint>

namespace quillmere::quota_v2::runtime {

struct QuotaRuntime;

// `quota_v2:snapshot` {"revision": n} to all windows; nothing without an App; a failed emit is ignored.
void emit_snapshot_event(QuotaRuntime& runtime, std::uint64_t revision);

}  // namespace quillmere::quota_v2::runtime
