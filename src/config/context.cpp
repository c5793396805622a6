#include "config/context.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "config/embedded_assets.hpp"
#include "config/update_key.hpp"
#include "config/window_labels.hpp"

#ifndef QUILLMERE_UPDATE_HOST
#define QUILLMERE_UPDATE_HOST "update.quillmere.invalid"
#endif

namespace quillmere::config::context {

namespace {

struct WindowSpec {
  std::string_view label;
  const char* title;
  double width, height, min_width, min_height;
  bool visible, always_on_top;
};

framework::WindowOptions make_window(const WindowSpec& spec) {
  framework::WindowOptions w;
  w.label = std::string(spec.label);
  w.url = fmt::format("index.html?window={}", spec.label);
  w.title = spec.title;
  w.width = spec.width;
  w.height = spec.height;
  w.min_width = spec.min_width;
  w.min_height = spec.min_height;
  w.visible = spec.visible;
  w.always_on_top = spec.always_on_top;
  // Shared by the three: frameless, transparent, shadowless, centred; the page takes dropped files.
  w.center = true;
  w.transparent = true;
  w.decorations = false;
  w.shadow = false;
  w.drag_drop_enabled = false;
  w.resizable = true;
  w.focus = true;
  w.skip_taskbar = false;
  return w;
}

// The application icon, drawn once: a rounded teal square with a white ring and tail on a transparent
// background, anti-aliased by coverage of signed distances.
constexpr int kIconSize = 256;

float coverage(float distance) { return std::clamp(0.5f - distance, 0.0f, 1.0f); }

// The float hypotenuse as the C library's hypotf gives it (the sum taken in double, exact for floats, then
// rounded once), without its call: the icon is drawn at every start.
float hypotenuse(float x, float y) {
  return static_cast<float>(std::sqrt(static_cast<double>(x) * x + static_cast<double>(y) * y));
}

const std::vector<std::uint8_t>& icon_pixels() {
  static const std::vector<std::uint8_t> pixels = [] {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(kIconSize) * kIconSize * 4, 0);
    const float c = kIconSize / 2.0f, half = kIconSize / 2.0f - 8.0f, radius = 56.0f;
    for (int y = 0; y < kIconSize; ++y) {
      for (int x = 0; x < kIconSize; ++x) {
        const float px = x + 0.5f, py = y + 0.5f;
        const float qx = std::fabs(px - c) - (half - radius), qy = std::fabs(py - c) - (half - radius);
        const float outside = hypotenuse(std::max(qx, 0.0f), std::max(qy, 0.0f));
        const float box = outside + std::min(std::max(qx, qy), 0.0f) - radius;
        const float ring = std::fabs(hypotenuse(px - c, py - c + 6.0f) - 66.0f) - 13.0f;
        // Tail of the "Q": a segment from (150, 150) to (196, 196).
        const float t = std::clamp(((px - 150.0f) + (py - 150.0f)) / (2.0f * 46.0f), 0.0f, 1.0f);
        const float tail = hypotenuse(px - (150.0f + 46.0f * t), py - (150.0f + 46.0f * t)) - 13.0f;
        const float shape = coverage(box);
        const float mark = std::max(coverage(ring), coverage(tail)) * shape;
        const float g = static_cast<float>(y) / kIconSize;  // top-to-bottom gradient
        const float r = (30.0f + 10.0f * g) * (1 - mark) + 255.0f * mark;
        const float gr = (150.0f - 40.0f * g) * (1 - mark) + 255.0f * mark;
        const float b = (160.0f + 40.0f * g) * (1 - mark) + 255.0f * mark;
        auto* p = &rgba[(static_cast<std::size_t>(y) * kIconSize + x) * 4];
        p[0] = static_cast<std::uint8_t>(std::lround(r));
        p[1] = static_cast<std::uint8_t>(std::lround(gr));
        p[2] = static_cast<std::uint8_t>(std::lround(b));
        p[3] = static_cast<std::uint8_t>(std::lround(255.0f * shape));
      }
    }
    return rgba;
  }();
  return pixels;
}

}  // namespace

framework::AppContext generate_context() {
  framework::AppContext ctx;
  ctx.product_name = std::string(kProductName);
  ctx.executable_name = "quillmere";
  ctx.identifier = std::string(kIdentifier);

  ctx.package.name = ctx.product_name;
  ctx.package.version = std::string(kVersion);
  ctx.package.major = 1;
  ctx.package.minor = 1;
  ctx.package.patch = 1;
  ctx.package.authors = {"Quillmere developers"};
  ctx.package.description = "羽澜 Quillmere - 桌面任务记录工具";
  ctx.package.package_name = "quillmere";

  static constexpr WindowSpec kWindows[] = {
      {kSettingsWindow, "设置", 840, 700, 700, 540, false, true},
      {kUsersWindow, "用户管理", 920, 660, 660, 500, false, true},
      {kMainWindow, "羽澜 Quillmere", 1800, 950, 760, 420, true, false},
  };
  for (const auto& spec : kWindows) ctx.windows.push_back(make_window(spec));
  ctx.front_end_windows.assign(std::begin(kFrontEndWindows), std::end(kFrontEndWindows));

  ctx.csp = std::string(kContentSecurityPolicy);
  ctx.dev_url = std::string(kDevUrl);
  ctx.frontend_dist = "frontend";  // embedded at build time by tools/embed_assets
  ctx.bundle_icons = {"icons/icon.ico", "icons/icon.png"};

  // The SQL facility opens a preloaded database only when its file already exists: creating an empty
  // quillmere.db here would make a moved database directory look like an empty one.
  ctx.plugins = nlohmann::json::object();
  ctx.plugins["sql"] = {{"preload", nlohmann::json::array({"sqlite:quillmere.db"})}};
  ctx.plugins["updater"] = {
      {"endpoints", nlohmann::json::array({fmt::format("https://{}/api/desktop.json", QUILLMERE_UPDATE_HOST)})},
      {"pubkey", std::string(config::kUpdatePublicKey)},
  };

  const auto& pixels = icon_pixels();
  ctx.default_icon = {kIconSize, kIconSize, std::span<const std::uint8_t>(pixels)};
  ctx.assets = config::embedded_asset_table();
  return ctx;
}

}  // namespace quillmere::config::context
