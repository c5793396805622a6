// The records the capture pages send, and their readers. Page payloads are outside input: each reader is
// a pure function from the payload text to a record or an error text, with a size cap, strict decoding
// through the toolkit (duplicate keys refused, integers exact and within their width, null only where a
// key is optional) and unknown keys ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace quillmere::price_monitor {

// Larger payloads are refused before they are read; a cart of this many items is no real cart (the
// limit also keeps the missing-marking statement far below SQLite's parameter limit).
inline constexpr std::size_t kMaxPayloadBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxItems = 2000;

struct CapturedItem {
  std::string sku_id;
  std::string title;
  std::int64_t price_cents = 0;
  std::optional<std::int64_t> coupon_price_cents;
  std::optional<std::string> coupon_desc;
  bool presale_suspect = false;
  std::optional<std::string> image_url;
  bool operator==(const CapturedItem&) const = default;
};

// Where the page saw its verification element; kept as sent (classification reads `selector` and
// `text`, the debug line prints it whole).
struct CaptchaDetail {
  nlohmann::json value;
  std::string selector() const;
  std::string text() const;
};

struct SnapshotPayload {
  std::string platform;
  std::optional<std::string> patrol_id;
  std::optional<bool> is_top;
  std::int32_t stage = 0;
  std::string source;
  bool login_ok = false;
  bool captcha_detected = false;
  std::optional<CaptchaDetail> captcha_detail;
  bool probe_ready = false;
  bool auth_success_hint = false;
  std::string page_url;
  std::int64_t captured_at = 0;
  std::vector<CapturedItem> items;
  std::optional<std::int64_t> payable_total_cents;
  std::vector<std::string> promotions;
  std::optional<std::string> deep_error;
  std::optional<std::string> raw_sample;
  std::vector<std::string> raw_urls;
  std::uint32_t page_total = 0;
  std::uint32_t page_fetched = 0;
  std::string mode;
};

Result<SnapshotPayload> parse_snapshot_payload(std::string_view text);

// The two fields the page handler reads of `price-monitor://page`; nothing when the payload is not an
// object with a text `host` (the handler then ignores it).
struct PageEvent {
  std::string host;
  std::optional<bool> is_top;
};
std::optional<PageEvent> parse_page_event(std::string_view text);

// The `platform` and `pageUrl` (empty when it is no text) of `price-monitor://captcha-cleared`; nothing
// without a text `platform`.
struct CaptchaCleared {
  std::string platform;
  std::string page_url;
};
std::optional<CaptchaCleared> parse_captcha_cleared(std::string_view text);

// The host of an http or https address as the URL Standard serialises it (lower case, IPv6 in brackets),
// cut to 64 characters with "…" after a longer one; nothing for other schemes and non-URLs.
std::optional<std::string> safe_page_host(std::string_view url);
// The same host, uncut.
std::optional<std::string> page_host(std::string_view url);
// A host cut to 64 characters, "…" after a longer one.
std::string cut_host(std::string host);

}  // namespace quillmere::price_monitor
