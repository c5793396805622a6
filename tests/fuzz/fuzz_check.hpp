// What the fuzz targets share: the input as text, its split into fields, and a property check that names
// the broken property and aborts, so libFuzzer stops, keeps the input and prints it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(condition)                                                  \
  do {                                                                         \
    if (!(condition)) ::quillmere::fuzz::property_failed(#condition, __FILE__, __LINE__); \
  } while (0)

namespace quillmere::fuzz {

[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "==fuzz== property failed: %s (%s:%d)\n", what, file, line);
  std::abort();
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input as `count` fields separated by NUL bytes; the last field takes the rest, missing ones are empty.
inline std::vector<std::string_view> fields(std::string_view input, std::size_t count) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < count) {
    const std::size_t nul = input.find('\0');
    if (nul == std::string_view::npos) break;
    out.push_back(input.substr(0, nul));
    input.remove_prefix(nul + 1);
  }
  out.push_back(input);
  out.resize(count);
  return out;
}

// True when no "/"-separated step of `path` is "..".
inline bool no_parent_step(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view step = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (step == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace quillmere::fuzz
