// The built-in configuration: identity, the three start-up windows, the policy, the facility settings,
// the default icon and the embedded front end.
#include <gtest/gtest.h>

#include <sodium.h>

#include <fmt/format.h>

#include "config/context.hpp"
#include "framework/origins.hpp"

namespace qf = quillmere::framework;
using quillmere::config::context::generate_context;

namespace {

TEST(ContextIdentity, NamesAndVersion) {
  auto ctx = generate_context();
  EXPECT_EQ(ctx.product_name, "羽澜 Quillmere");
  EXPECT_EQ(ctx.executable_name, "quillmere");
  EXPECT_EQ(ctx.identifier, "com.quillmere.app");
  EXPECT_EQ(ctx.package.name, "羽澜 Quillmere");
  EXPECT_EQ(ctx.package.version, "1.1.1");
  // The three numbers are compared in one step with the text above and the build's define below,
  // so a version bump has to change all of them together.
  EXPECT_EQ(std::tie(ctx.package.major, ctx.package.minor, ctx.package.patch), std::make_tuple(1, 1, 1));
  EXPECT_EQ(ctx.package.version, QUILLMERE_VERSION) << "the build's project version";
  EXPECT_EQ(ctx.package.description, "羽澜 Quillmere - 桌面任务记录工具");
  EXPECT_EQ(ctx.package.package_name, "quillmere");
  EXPECT_EQ(ctx.package.authors.size(), 1u);
  EXPECT_EQ(ctx.bundle_icons, (std::vector<std::string>{"icons/icon.ico", "icons/icon.png"}));
}

TEST(ContextWindows, ThreeWindowsInOrderWithTheirSettings) {
  auto ctx = generate_context();
  struct Expected {
    const char* label;
    const char* title;
    double w, h, min_w, min_h;
    bool visible, on_top;
  };
  // The order counts: row i is compared with window i, so windows that swap places fail even if
  // their settings are right. The numbers are width, height, minimum width and minimum height,
  // followed by visible and always-on-top.
  const Expected expected[] = {
      {"settings", "设置", 840, 700, 700, 540, false, true},
      {"users", "用户管理", 920, 660, 660, 500, false, true},
      {"main", "羽澜 Quillmere", 1800, 950, 760, 420, true, false},
  };
  ASSERT_EQ(ctx.windows.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& w = ctx.windows[i];
    const auto& e = expected[i];
    // Names the window in each failure message of this pass; without it a wrong width would not
    // tell which of the three it belongs to.
    SCOPED_TRACE(e.label);
    EXPECT_EQ(w.label, e.label);
    EXPECT_EQ(w.url, std::string("index.html?window=") + e.label);
    EXPECT_EQ(w.title, e.title);
    EXPECT_EQ(w.width, e.w);
    EXPECT_EQ(w.height, e.h);
    EXPECT_EQ(w.min_width, e.min_w);
    EXPECT_EQ(w.min_height, e.min_h);
    EXPECT_EQ(w.visible, e.visible);
    EXPECT_EQ(w.always_on_top, e.on_top);
    // Shared by the three.
    EXPECT_TRUE(w.center);
    EXPECT_TRUE(w.transparent);
    EXPECT_FALSE(w.decorations);
    EXPECT_FALSE(w.shadow);
    EXPECT_FALSE(w.drag_drop_enabled);
    EXPECT_TRUE(w.resizable);
    EXPECT_TRUE(w.focus);
    EXPECT_FALSE(w.skip_taskbar);
    // True as soon as one coordinate is set, so this demands that both are absent; the windows are
    // centred instead.
    EXPECT_FALSE(w.x || w.y);
    EXPECT_FALSE(w.data_directory);
    EXPECT_TRUE(w.initialization_script.empty());
    // The configured address is relative; resolved against the program's origin it must keep its
    // query, which carries the window label.
    EXPECT_EQ(qf::origins::to_engine_url(w.url, "quillmere://localhost/"),
              std::string("quillmere://localhost/index.html?window=") + e.label);
  }
  EXPECT_EQ(ctx.front_end_windows, (std::vector<std::string>{"ops", "report-preview", "dynamic-island", "agent-pet"}));
  EXPECT_TRUE(ctx.remote_page_events.empty()) << "the shell adds the shop pages' events";
}

TEST(ContextPolicy, ExactTextAndDevUrl) {
  auto ctx = generate_context();
  EXPECT_EQ(ctx.csp,
            "default-src 'self'; connect-src 'self' https: ipc: http://ipc.localhost http://localhost:* "
            "http://127.0.0.1:*; img-src 'self' data: blob: https: http:; style-src 'self' 'unsafe-inline'; "
            "font-src 'self' data:; media-src 'self' blob:");
  EXPECT_EQ(ctx.csp.size(), 231u);
  // Without a script-src directive browsers apply default-src, here 'self'. The 'unsafe-inline' in
  // style-src covers styles and does not open inline scripts.
  EXPECT_EQ(ctx.csp.find("script-src"), std::string::npos) << "scripts fall under default-src";
  EXPECT_EQ(ctx.dev_url, "http://localhost:5173/");
  // An origin is scheme, host and port, so the trailing slash of the address is gone.
  EXPECT_EQ(qf::origins::origin_of(ctx.dev_url), "http://localhost:5173");
}

TEST(ContextFacilities, SqlPreloadAndUpdater) {
  auto ctx = generate_context();
  ASSERT_TRUE(ctx.plugins.is_object());
  EXPECT_EQ(ctx.plugins.size(), 2u) << ctx.plugins.dump();
  // The nested braces build an object whose "preload" member is an array with one string.
  EXPECT_EQ(ctx.plugins["sql"], nlohmann::json({{"preload", {"sqlite:quillmere.db"}}}));

  const auto& updater = ctx.plugins["updater"];
  ASSERT_TRUE(updater.is_object());
  EXPECT_EQ(updater.size(), 2u) << "no insecure transport or certificate options";
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  const std::string endpoint = updater["endpoints"][0];
  EXPECT_EQ(endpoint, std::string("https://") + QUILLMERE_UPDATE_HOST + "/api/desktop.json");
  EXPECT_EQ(endpoint.find("{{"), std::string::npos);

  // The key: Base64 of a minisign public-key file, a comment line and an Ed25519 key line.
  const std::string pubkey = updater["pubkey"];
  EXPECT_EQ(pubkey.size(), 152u);
  // Answers 0 the first time and 1 if the library is already initialized; a negative value alone
  // is a failure.
  ASSERT_GE(sodium_init(), 0);
  // Base64 shrinks when decoded: 152 characters give at most 114 bytes, so a buffer of the encoded
  // length is large enough. It is cut to the real length afterwards.
  std::string file(pubkey.size(), '\0');
  size_t length = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), pubkey.data(),
                              pubkey.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  file.resize(length);
  EXPECT_TRUE(file.starts_with("untrusted comment: minisign public key ")) << file;
  auto newline = file.find('\n');
  ASSERT_NE(newline, std::string::npos);
  std::string key_line = file.substr(newline + 1);
  // The decoder is told to ignore no characters, so a line break left at the end would make the
  // second decoding fail.
  if (key_line.ends_with('\n')) key_line.pop_back();
  std::string key(64, '\0');
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(key.data()), key.size(), key_line.data(),
                              key_line.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42.
  ASSERT_EQ(length, 42u) << "algorithm, key id, 32-byte key";
  EXPECT_EQ(key.substr(0, 2), "Ed");
}

TEST(ContextIcon, RgbaPixelsWithATransparentBackground) {
  auto ctx = generate_context();
  const auto& icon = ctx.default_icon;
  ASSERT_GT(icon.width, 0);
  ASSERT_GT(icon.height, 0);
  // Four bytes per pixel. The cast comes first so that the product is computed in std::size_t and
  // not in int.
  ASSERT_EQ(icon.rgba.size(), static_cast<std::size_t>(icon.width) * icon.height * 4);
  EXPECT_EQ(icon.rgba[3], 0) << "top-left corner";
  // Row times width plus column, times four: for a 32 by 32 icon that is (16 * 32 + 16) * 4 =
  // 2112, with the alpha byte at 2115.
  std::size_t centre = (static_cast<std::size_t>(icon.height / 2) * icon.width + icon.width / 2) * 4;
  EXPECT_EQ(icon.rgba[centre + 3], 255);
  // Two contexts must point at the same pixel buffer. The temporary context is gone after this
  // statement, but its address is compared before that.
  EXPECT_EQ(generate_context().default_icon.rgba.data(), icon.rgba.data()) << "a reference, not a copy";
  // The same bytes as the icon drawn with the C library's hypotf before.
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, icon.rgba.data(), icon.rgba.size());
  std::string hex;
  for (unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
  // Pins each byte of the icon, so a deliberate change to the drawing needs a new digest here.
  EXPECT_EQ(hex, "2e033ef7f3dce0b962896ae0f0e73b4dc6162b1ea632269620d516a30bb36a31");
}

TEST(ContextAssets, CarriesTheEmbeddedFrontEnd) {
  auto ctx = generate_context();
  ASSERT_TRUE(ctx.assets);
  // The window query is dropped before the lookup, which lets each window load the same page under
  // its own address.
  EXPECT_EQ(ctx.assets->resolve("/index.html?window=main"), "/index.html");
  EXPECT_TRUE(ctx.assets->get("/assets/app.js"));
}

}  // namespace
