#include "price_monitor/payload.hpp"

#include <glib.h>

#include <limits>

#include <fmt/format.h>

#include "util/ascii.hpp"
#include "util/strict_json.hpp"
#include "util/utf8.hpp"

namespace quillmere::price_monitor {

namespace sj = util::strict_json;
using nlohmann::json;

namespace {

constexpr std::string_view kRecord = "struct SnapshotPayload";

// Field readers over one value; `at` carries the position used in the error texts.
struct Field {
  const json& value;
  const sj::Member& at;

  std::string error(std::string_view expected) const {
    sj::Member m{at.key, value, at.line, at.column};
    return sj::type_error(m, expected);
  }
  std::string range_error(std::string_view expected) const {
    return fmt::format("invalid value: integer `{}`, expected {} at line {} column {}", value.dump(), expected, at.line,
                       at.column);
  }

  Result<std::string> text() const {
    if (!value.is_string()) return fail(error("a string"));
    return value.get<std::string>();
  }
  Result<bool> boolean() const {
    if (!value.is_boolean()) return fail(error("a boolean"));
    return value.get<bool>();
  }
  Result<std::int64_t> integer(std::int64_t lo, std::int64_t hi, std::string_view name) const {
    if (value.is_number_unsigned()) {
      const auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(hi)) return fail(range_error(name));
      return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) {
      const auto v = value.get<std::int64_t>();
      if (v < lo || v > hi) return fail(range_error(name));
      return v;
    }
    return fail(error(name));
  }
  Result<std::vector<std::string>> texts() const {
    if (!value.is_array()) return fail(error("a sequence"));
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& e : value) {
      auto t = Field{e, at}.text();
      if (!t) return std::unexpected(t.error());
      out.push_back(std::move(*t));
    }
    return out;
  }
};

constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

Result<CapturedItem> read_item(const json& element, const sj::Member& at) {
  CapturedItem item;
  // The object form names its fields; the array form gives them in declaration order.
  static constexpr std::string_view kKeys[] = {"skuId",          "title", "priceCents", "couponPriceCents",
                                               "couponDesc",     "presaleSuspect", "imageUrl"};
  const json* values[7] = {};
  if (element.is_object()) {
    for (std::size_t i = 0; i < 7; ++i) {
      auto it = element.find(std::string(kKeys[i]));
      if (it != element.end()) values[i] = &*it;
    }
  } else if (element.is_array()) {
    if (element.size() > 7) return fail(fmt::format("invalid length {}, expected struct CapturedItem with 7 elements at line {} column {}",
                                                    element.size(), at.line, at.column));
    for (std::size_t i = 0; i < element.size(); ++i) values[i] = &element[i];
  } else {
    return fail(Field{element, at}.error("struct CapturedItem"));
  }
  auto missing = [&](std::size_t i) { return sj::missing_field(kKeys[i], at.line, at.column); };
  auto optional_present = [&](std::size_t i) { return values[i] != nullptr && !values[i]->is_null(); };

  if (!values[0]) return fail(missing(0));
  auto sku = Field{*values[0], at}.text();
  if (!sku) return std::unexpected(sku.error());
  item.sku_id = std::move(*sku);
  if (values[1]) {
    auto title = Field{*values[1], at}.text();
    if (!title) return std::unexpected(title.error());
    item.title = std::move(*title);
  }
  if (!values[2]) return fail(missing(2));
  auto price = Field{*values[2], at}.integer(kI64Min, kI64Max, "i64");
  if (!price) return std::unexpected(price.error());
  item.price_cents = *price;
  if (optional_present(3)) {
    auto coupon = Field{*values[3], at}.integer(kI64Min, kI64Max, "i64");
    if (!coupon) return std::unexpected(coupon.error());
    item.coupon_price_cents = *coupon;
  }
  if (optional_present(4)) {
    auto desc = Field{*values[4], at}.text();
    if (!desc) return std::unexpected(desc.error());
    item.coupon_desc = std::move(*desc);
  }
  if (values[5]) {
    auto presale = Field{*values[5], at}.boolean();
    if (!presale) return std::unexpected(presale.error());
    item.presale_suspect = *presale;
  }
  if (optional_present(6)) {
    auto image = Field{*values[6], at}.text();
    if (!image) return std::unexpected(image.error());
    item.image_url = std::move(*image);
  }
  return item;
}

bool readable_text(std::string_view text) {
  return text.size() <= kMaxPayloadBytes && util::utf8::valid(text);
}

}  // namespace

std::string CaptchaDetail::selector() const {
  if (value.is_object())
    if (auto it = value.find("selector"); it != value.end() && it->is_string()) return it->get<std::string>();
  return {};
}

std::string CaptchaDetail::text() const {
  if (value.is_object())
    if (auto it = value.find("text"); it != value.end() && it->is_string()) return it->get<std::string>();
  return {};
}

Result<SnapshotPayload> parse_snapshot_payload(std::string_view text) {
  if (text.size() > kMaxPayloadBytes)
    return fail(fmt::format("payload of {} bytes is larger than {} bytes", text.size(), kMaxPayloadBytes));
  if (!util::utf8::valid(text)) return fail("payload is not valid UTF-8");
  auto object = sj::parse_object(text, kRecord);
  if (!object) return std::unexpected(object.error());

  SnapshotPayload p;
  auto missing = [&](std::string_view key) {
    return fail(sj::missing_field(key, object->end.line, object->end.column));
  };
  bool has_platform = false, has_url = false, has_time = false;

  for (const sj::Member& m : object->members) {
    const Field f{m.value, m};
    const std::string& k = m.key;
    const bool null = m.value.is_null();
    Status ok;
    auto take = [&](auto result, auto& into) {
      if (!result) {
        ok = std::unexpected(result.error());
        return;
      }
      into = std::move(*result);
    };
    if (k == "platform") {
      take(f.text(), p.platform);
      has_platform = true;
    } else if (k == "patrolId") {
      if (!null) {
        std::string v;
        take(f.text(), v);
        p.patrol_id = std::move(v);
      }
    } else if (k == "isTop") {
      if (!null) {
        bool v = false;
        take(f.boolean(), v);
        p.is_top = v;
      }
    } else if (k == "stage") {
      std::int64_t v = 0;
      take(f.integer(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), "i32"), v);
      p.stage = static_cast<std::int32_t>(v);
    } else if (k == "source") {
      take(f.text(), p.source);
    } else if (k == "loginOk") {
      take(f.boolean(), p.login_ok);
    } else if (k == "captchaDetected") {
      take(f.boolean(), p.captcha_detected);
    } else if (k == "captchaDetail") {
      if (!null) {
        if (!m.value.is_object())
          ok = fail(f.error("struct CaptchaDetail"));
        else
          p.captcha_detail = CaptchaDetail{m.value};
      }
    } else if (k == "probeReady") {
      take(f.boolean(), p.probe_ready);
    } else if (k == "authSuccessHint") {
      take(f.boolean(), p.auth_success_hint);
    } else if (k == "pageUrl") {
      take(f.text(), p.page_url);
      has_url = true;
    } else if (k == "capturedAt") {
      take(f.integer(kI64Min, kI64Max, "i64"), p.captured_at);
      has_time = true;
    } else if (k == "items") {
      if (!m.value.is_array()) {
        ok = fail(f.error("a sequence"));
      } else if (m.value.size() > kMaxItems) {
        ok = fail(fmt::format("{} items are more than {} at line {} column {}", m.value.size(), kMaxItems, m.line,
                              m.column));
      } else {
        p.items.reserve(m.value.size());
        for (const auto& element : m.value) {
          auto item = read_item(element, m);
          if (!item) {
            ok = std::unexpected(item.error());
            break;
          }
          p.items.push_back(std::move(*item));
        }
      }
    } else if (k == "payableTotalCents") {
      if (!null) {
        std::int64_t v = 0;
        take(f.integer(kI64Min, kI64Max, "i64"), v);
        p.payable_total_cents = v;
      }
    } else if (k == "promotions") {
      take(f.texts(), p.promotions);
    } else if (k == "deepError" || k == "rawSample") {
      if (!null) {
        std::string v;
        take(f.text(), v);
        (k == "deepError" ? p.deep_error : p.raw_sample) = std::move(v);
      }
    } else if (k == "rawUrls") {
      take(f.texts(), p.raw_urls);
    } else if (k == "pageTotal" || k == "pageFetched") {
      std::int64_t v = 0;
      take(f.integer(0, std::numeric_limits<std::uint32_t>::max(), "u32"), v);
      (k == "pageTotal" ? p.page_total : p.page_fetched) = static_cast<std::uint32_t>(v);
    } else if (k == "mode") {
      take(f.text(), p.mode);
    }
    if (!ok) return std::unexpected(ok.error());
  }
  if (!has_platform) return missing("platform");
  if (!has_url) return missing("pageUrl");
  if (!has_time) return missing("capturedAt");
  return p;
}

std::optional<PageEvent> parse_page_event(std::string_view text) {
  if (!readable_text(text)) return std::nullopt;
  auto object = sj::parse_object(text, "struct PageEvent");
  if (!object) return std::nullopt;
  const sj::Member* host = object->find("host");
  if (!host || !host->value.is_string()) return std::nullopt;
  PageEvent event{host->value.get<std::string>(), std::nullopt};
  if (const sj::Member* top = object->find("isTop"); top && top->value.is_boolean()) event.is_top = top->value.get<bool>();
  return event;
}

std::optional<CaptchaCleared> parse_captcha_cleared(std::string_view text) {
  if (!readable_text(text)) return std::nullopt;
  auto object = sj::parse_object(text, "struct CaptchaCleared");
  if (!object) return std::nullopt;
  const sj::Member* platform = object->find("platform");
  if (!platform || !platform->value.is_string()) return std::nullopt;
  CaptchaCleared out{platform->value.get<std::string>(), {}};
  if (const sj::Member* url = object->find("pageUrl"); url && url->value.is_string())
    out.page_url = url->value.get<std::string>();
  return out;
}

std::optional<std::string> page_host(std::string_view url) {
  GError* error = nullptr;
  GUri* uri = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, &error);
  if (!uri) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::string scheme = util::ascii_lower(g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "");
  std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  g_uri_unref(uri);
  if ((scheme != "http" && scheme != "https") || host.empty()) return std::nullopt;
  if (host.find(':') != std::string::npos) {
    host = "[" + util::ascii_lower(host) + "]";
  } else if (gchar* ascii = g_hostname_to_ascii(host.c_str())) {
    host = util::ascii_lower(ascii);
    g_free(ascii);
  } else {
    return std::nullopt;
  }
  return host;
}

std::optional<std::string> safe_page_host(std::string_view url) {
  auto host = page_host(url);
  if (!host) return std::nullopt;
  return cut_host(std::move(*host));
}

std::string cut_host(std::string host) {
  // Cut at 64 characters (code points), never inside one.
  std::size_t count = 0, cut = host.size();
  for (std::size_t i = 0; i < host.size(); ++i) {
    if ((static_cast<unsigned char>(host[i]) & 0xC0) == 0x80) continue;
    if (count == 64) {
      cut = i;
      break;
    }
    ++count;
  }
  if (cut < host.size()) return host.substr(0, cut) + "\u2026";
  return host;
}

}  // namespace quillmere::price_monitor
