// The one way this program logs a line: every log line goes to standard error through `log_line`.
#pragma once

#include <string_view>

namespace quillmere::util {

// Writes `line` and a line break to fd 2 in one write (continued only after a short write or EINTR), so
// lines from many threads never interleave. The text goes out as given, a line break inside or at the end
// of it included; the break after it is added all the same. Never throws; allocates nothing for a line
// under 4 KiB and at most one copy of a longer one. A failed write is dropped: there is nowhere to report it.
void log_line(std::string_view line) noexcept;

}  // namespace quillmere::util
