// libFuzzer target: the "HH:MM" slot parser and the stored patrol-time list built on it.
// Run by scripts/fuzz.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "price_monitor/schedule.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace sc = quillmere::price_monitor::scheduler;
  if (auto minute = sc::parse_hhmm(text); minute && (*minute < 0 || *minute > 1439)) std::abort();
  for (int slot : sc::slots_from_config(std::string(text)))
    if (slot < 0 || slot > 1439) std::abort();
  return 0;
}
