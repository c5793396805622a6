// The shop session windows: one hidden or shown webview window per platform ("price-session-jd",
// "price-session-tb") with its own profile directory, so the shop's login lives in a web context of the
// program's own and survives restarts. Every page runs the capture script; the native side hands the page
// its capture task through `window.name` and asks it for its state with the probe script. The operations
// keep nothing: a window is found by its label, built when missing, shown, hidden, navigated or probed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "util/result.hpp"

namespace quillmere::price_monitor::session {

inline constexpr std::string_view kWindowTitle = "羽澜 · 购物平台会话（价格监控）";
inline constexpr double kWindowWidth = 780;
inline constexpr double kWindowHeight = 700;
// How long a navigation waits for the first page of a window it had to build.
inline constexpr std::int64_t kFirstPageWaitMs = 30000;

// The task a page finds in `window.name`: a patrol carries patrolId and mode only, a deep check also
// stage 1 and the item's skuId.
struct CaptureTask {
  std::string patrol_id;
  std::string mode;  // "patrol" or "deep"
  std::optional<std::int32_t> stage;
  std::optional<std::string> sku_id;
};
// Keys in the order patrolId, mode, stage, skuId; the last two only when set.
nlohmann::ordered_json to_json(const CaptureTask& task);
CaptureTask patrol_task(std::string patrol_id);
CaptureTask deep_task(std::string patrol_id, std::string sku_id);

// `<data>/price-monitor/{platform}-profile`, not created; "不支持的平台: …" for other codes.
Result<std::filesystem::path> profile_dir(const framework::App& app, std::string_view platform);

// The test origin from QUILLMERE_PRICE_E2E_ORIGIN, used unchanged, and only in test mode.
std::optional<std::string> e2e_origin();
// The origin of one platform's test pages: for Taobao QUILLMERE_PRICE_E2E_TB_ORIGIN when it is set (and not
// empty) beside the test origin, else the test origin. Pages count as a shop's by their host alone, so Taobao's test pages need a
// host of Taobao's own (a name such as "cart.taobao.com.localhost", which the resolver answers with the loopback);
// on the loopback address itself they count as JD's.
std::optional<std::string> e2e_origin(std::string_view platform);

// The platform's cart and login pages (the test origin's pages in test mode); "about:blank" for other
// codes.
std::string cart_url(std::string_view platform);
std::string login_url(std::string_view platform);

// The settings of a newly built session window (the profile directory as its web data directory, the
// capture script at document start of every page, off the taskbar when built hidden).
framework::WindowOptions window_options(std::string_view platform, bool visible, const std::filesystem::path& profile,
                                        std::string start_url);

// Finds the window, or builds it on the login page (visible) or the cart page (hidden). A window that
// exists is only shown and focused when `visible`; it is never navigated or hidden here.
Result<framework::Window> ensure_session_window(const framework::App& app, std::string_view platform, bool visible);
// Ensures the window (visible), shows and focuses it.
Status show_session_window(const framework::App& app, std::string_view platform);
// Hides the window if there is one; builds nothing.
void hide_session_window(const framework::App& app, std::string_view platform);

// `window.name=<task text>;location.href=<url>`, both as JSON string literals.
std::string navigation_script(const nlohmann::ordered_json& task, std::string_view url);
// Ensures the window (hidden when it must be built), writes the task and sends the page to `url`.
// Returns once the script is delivered; the snapshot arrives later as an event.
Status navigate_with_task(const framework::App& app, std::string_view platform, std::string_view url,
                          const nlohmann::ordered_json& task);

// The script that asks the page's probe object for its login and verification state and answers with
// a `price-monitor://snapshot` of mode "probe" for `patrol_id`.
std::string probe_script(std::string_view platform, std::string_view patrol_id);
// "会话窗口不存在" without a window.
Status eval_probe(const framework::App& app, std::string_view platform, std::string_view patrol_id);

// The script that makes the page capture again under `patrol_id`.
std::string collect_now_script(std::string_view patrol_id);

// Installs these operations as the monitor's session side (showing builds the window, verification
// polling runs the real task). In test mode QUILLMERE_PRICE_E2E_CLOCK_FILE names a file holding an offset
// in milliseconds that moves the monitor's clock on.
void install(const framework::App& app);

}  // namespace quillmere::price_monitor::session

namespace quillmere::price_monitor::patrol {
std::optional<framework::Window> find_session_window(const framework::App& app, std::string_view label);
}  // namespace quillmere::price_monitor::patrol
