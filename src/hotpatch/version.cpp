/*
 * Checks the four-part form of patch versions and ranks versions part by part as numbers. The form
 * check is stricter than the ranking, which accepts other part counts and unreadable parts.
 */
#include "hotpatch/version.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

#include "util/white_space.hpp"
#include "util/ascii.hpp"

namespace quillmere::hotpatch {

namespace {

// Trims first, then drops one "+", which from_chars would not accept. " +7 " reads as 7; "3-beta",
// "" and a number beyond 64 bits read as 0.
std::uint64_t part_value(std::string_view part) {
  part = util::trim_white_space(part);
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return 0;
  for (char c : part)
    if (c < '0' || c > '9') return 0;
  std::uint64_t value = 0;
  auto r = std::from_chars(part.data(), part.data() + part.size(), value);
  if (r.ec != std::errc() || r.ptr != part.data() + part.size()) return 0;
  return value;
}

}  // namespace

bool is_patch_version(std::string_view text) {
  auto parts = util::split(text, '.');
  if (parts.size() != 4) return false;
  for (auto part : parts) {
    if (part.empty()) return false;
    for (char c : part)
      if (c < '0' || c > '9') return false;
  }
  return true;
}

int compare_versions(std::string_view a, std::string_view b) {
  auto left = util::split(a, '.');
  auto right = util::split(b, '.');
  const std::size_t n = std::max(left.size(), right.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t x = i < left.size() ? part_value(left[i]) : 0;
    std::uint64_t y = i < right.size() ? part_value(right[i]) : 0;
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return 0;
}

}  // namespace quillmere::hotpatch
