// libFuzzer target: the readers of the three page-event payloads and the safe host of the page address.
// Run by scripts/fuzz.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "price_monitor/payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace pm = quillmere::price_monitor;
  if (auto snapshot = pm::parse_snapshot_payload(text)) (void)pm::safe_page_host(snapshot->page_url);
  (void)pm::parse_page_event(text);
  (void)pm::parse_captcha_cleared(text);
  return 0;
}
