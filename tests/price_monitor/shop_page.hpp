// A shop page of a session window speaking to the program: the event goes through the framework as the
// bridge hands it over (permission gate, emitting window's label), never straight to the listeners.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/headless/headless.hpp"

namespace quillmere::testing {

// The page address a shop's window shows while it reports.
inline std::string shop_page_url(std::string_view platform) {
  return platform == "tb" ? "https://cart.taobao.com/cart.htm" : "https://cart.jd.com/cart_index";
}

// `platform`'s session window emits `event`; `window` names another emitting window when given.
inline Result<nlohmann::json> emit_from_shop(framework::headless::HeadlessBackend& backend, std::string_view platform,
                                             std::string_view event, nlohmann::json payload,
                                             std::string window = {}) {
  if (window.empty()) window = "price-session-" + std::string(platform);
  return backend.call(window, "plugin:event|emit", {{"event", std::string(event)}, {"payload", std::move(payload)}},
                      shop_page_url(platform));
}

}  // namespace quillmere::testing
