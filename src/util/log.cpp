// The one log writer: a line and its break handed to fd 2 together.
#include "util/log.hpp"

#include <unistd.h>

#include <cstring>
#include <string>

#include "util/file_io.hpp"

namespace quillmere::util {

void log_line(std::string_view line) noexcept {
  char buffer[4096];
  if (line.size() < sizeof buffer) {
    if (!line.empty()) std::memcpy(buffer, line.data(), line.size());
    buffer[line.size()] = '\n';
    (void)write_all(STDERR_FILENO, std::string_view(buffer, line.size() + 1));
    return;
  }
  try {
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line);
    whole += '\n';
    (void)write_all(STDERR_FILENO, whole);
  } catch (...) {
    // Without room for the copy the break follows in a write of its own.
    (void)write_all(STDERR_FILENO, line);
    (void)write_all(STDERR_FILENO, "\n");
  }
}

}  // namespace quillmere::util
