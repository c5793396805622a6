#include "price_monitor/session.hpp"

#include <glib.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>

#include "config/main_mode.hpp"
#include "price_monitor/capture_script.hpp"
#include "price_monitor/session_side.hpp"
#include "price_monitor/state.hpp"
#include "price_monitor/verification.hpp"
#include "taskdata/db_location.hpp"
#include "util/json_writer.hpp"
#include "util/utf8.hpp"

namespace quillmere::price_monitor::session {

namespace {

constexpr std::string_view kJdCart = "https://cart.jd.com/cart_index";
constexpr std::string_view kJdLogin = "https://passport.jd.com/new/login.aspx";
constexpr std::string_view kTbCart = "https://cart.taobao.com/cart.htm";
constexpr std::string_view kTbLogin = "https://login.taobao.com/member/login.jhtml";

std::string literal(std::string_view text) {
  std::string out;
  util::strict_json::append_string(out, text);
  return out;
}

std::string page(std::string_view platform, std::string_view real, std::string_view test_path) {
  if (auto origin = e2e_origin(platform)) return *origin + std::string(test_path);
  return std::string(real);
}

std::optional<std::string> valid_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !util::utf8::valid(value)) return std::nullopt;
  return std::string(value);
}

Status check_url(const std::string& url) {
  GError* error = nullptr;
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, &error);
  if (!uri) {
    std::string message = error ? error->message : "invalid URL";
    if (error) g_error_free(error);
    return fail("会话起始 URL 非法: " + message);
  }
  g_uri_unref(uri);
  return {};
}

// The test mode's clock: the system time plus an offset in milliseconds that the test writes (in decimal)
// into the file named by QUILLMERE_PRICE_E2E_CLOCK_FILE, so an end-to-end test moves the monitor's time
// on without waiting. Sleeps end when the moved time has reached their end.
class OffsetFileClock final : public framework::Clock {
 public:
  explicit OffsetFileClock(std::filesystem::path file) : file_(std::move(file)) {}
  std::int64_t now_ms() override { return price_monitor::now_ms() + offset(); }
  bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) override {
    const std::int64_t end = now_ms() + duration.count();
    for (;;) {
      const std::int64_t left = end - now_ms();
      if (left <= 0) return true;
      if (!framework::system_clock()->sleep_for(std::chrono::milliseconds(std::min<std::int64_t>(left, 100)), stop))
        return false;
    }
  }

 private:
  std::int64_t offset() {
    std::error_code ec;
    std::string text;
    if (auto size = std::filesystem::file_size(file_, ec); !ec && size < 32) {
      std::ifstream in(file_);
      std::getline(in, text);
    }
    std::int64_t value = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    return err == std::errc() ? value : 0;
  }
  std::filesystem::path file_;
};

// The capture script, run at document start of every page of a session window.
std::string initialization_script() { return std::string(capture_script()); }

}  // namespace

nlohmann::ordered_json to_json(const CaptureTask& task) {
  nlohmann::ordered_json out;
  out["patrolId"] = task.patrol_id;
  out["mode"] = task.mode;
  if (task.stage) out["stage"] = *task.stage;
  if (task.sku_id) out["skuId"] = *task.sku_id;
  return out;
}

CaptureTask patrol_task(std::string patrol_id) { return {std::move(patrol_id), "patrol", std::nullopt, std::nullopt}; }

CaptureTask deep_task(std::string patrol_id, std::string sku_id) {
  return {std::move(patrol_id), "deep", 1, std::move(sku_id)};
}

Result<std::filesystem::path> profile_dir(const framework::App& app, std::string_view platform) {
  if (!is_platform(platform)) return fail("不支持的平台: " + std::string(platform));
  auto data = app.data_dir();
  if (!data) return fail("无法定位应用数据目录: " + data.error());
  return *data / "price-monitor" / (std::string(platform) + "-profile");
}

std::optional<std::string> e2e_origin() {
  if (!config::is_e2e_mode()) return std::nullopt;
  return valid_env("QUILLMERE_PRICE_E2E_ORIGIN");
}

std::optional<std::string> e2e_origin(std::string_view platform) {
  auto origin = e2e_origin();
  if (origin && platform == "tb")
    if (auto taobao = valid_env("QUILLMERE_PRICE_E2E_TB_ORIGIN"); taobao && !taobao->empty()) return taobao;
  return origin;
}

std::string cart_url(std::string_view platform) {
  if (platform == "jd") return page("jd", kJdCart, "/cart.html");
  if (platform == "tb") return page("tb", kTbCart, "/tb-cart.html");
  return "about:blank";
}

std::string login_url(std::string_view platform) {
  if (platform == "jd") return page("jd", kJdLogin, "/login.html");
  if (platform == "tb") return page("tb", kTbLogin, "/tb-login.html");
  return "about:blank";
}

framework::WindowOptions window_options(std::string_view platform, bool visible, const std::filesystem::path& profile,
                                        std::string start_url) {
  framework::WindowOptions o;
  o.label = patrol::session_window_label(platform);
  o.url = std::move(start_url);
  o.title = std::string(kWindowTitle);
  o.width = kWindowWidth;
  o.height = kWindowHeight;
  o.resizable = true;
  o.visible = visible;
  o.skip_taskbar = !visible;
  o.data_directory = profile;
  o.initialization_script = initialization_script();
  return o;
}

Result<framework::Window> ensure_session_window(const framework::App& app, std::string_view platform, bool visible) {
  const std::string label = patrol::session_window_label(platform);
  if (auto window = app.window(label)) {
    if (visible) {
      (void)window->show();
      (void)window->set_focus();
    }
    return *window;
  }
  auto profile = profile_dir(app, platform);
  if (!profile) return fail(profile.error());
  std::error_code ec;
  std::filesystem::create_directories(*profile, ec);
  if (ec) return fail("创建 profile 目录失败: " + ec.message());
  std::string start = visible ? login_url(platform) : cart_url(platform);
  if (auto parsed = check_url(start); !parsed) return fail(parsed.error());
  const std::uint64_t loads = monitor_state(app)->page_loads.load();
  auto built = app.create_window(window_options(platform, visible, *profile, std::move(start)));
  if (built) monitor_state(app)->first_page_pending.with([&](auto& map) { map[label] = loads; });
  if (!built) {
    // A login and a patrol may build the same label at once: the one that lost uses the other's window.
    if (auto window = app.window(label)) return *window;
    return fail("创建会话窗口失败: " + built.error());
  }
  return *built;
}

Status show_session_window(const framework::App& app, std::string_view platform) {
  auto window = ensure_session_window(app, platform, true);
  if (!window) return fail(window.error());
  if (auto shown = window->show(); !shown) return fail("显示会话窗口失败: " + shown.error());
  (void)window->set_focus();
  return {};
}

void hide_session_window(const framework::App& app, std::string_view platform) {
  if (auto window = app.window(patrol::session_window_label(platform))) (void)window->hide();
}

std::string navigation_script(const nlohmann::ordered_json& task, std::string_view url) {
  return "window.name=" + literal(util::strict_json::write_value(task)) + ";location.href=" + literal(url);
}

Status navigate_with_task(const framework::App& app, std::string_view platform, std::string_view url,
                          const nlohmann::ordered_json& task) {
  auto state = monitor_state(app);
  auto window = ensure_session_window(app, platform, false);
  if (!window) return fail(window.error());
  // A window that was just built has no page yet: a script evaluated now would run in the blank document
  // that its first load replaces, and the task would be lost. Its first page report is waited for (never
  // on the main thread, which delivers it).
  const std::optional<std::uint64_t> pending = state->first_page_pending.with([&](auto& map) {
    std::optional<std::uint64_t> out;
    if (auto it = map.find(window->label()); it != map.end()) {
      out = it->second;
      map.erase(it);
    }
    return out;
  });
  if (pending && !app.is_main_thread()) {
    const std::uint64_t loads = *pending;
    auto clock = state->time();
    const std::int64_t deadline = clock->now_ms() + kFirstPageWaitMs;
    while (state->page_loads.load() == loads && clock->now_ms() < deadline &&
           !app.runtime().stop_token().stop_requested())
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (auto done = window->eval(navigation_script(task, url)); !done) return fail("导航失败: " + done.error());
  return {};
}

std::string probe_script(std::string_view platform, std::string_view patrol_id) {
  return "(function(){try{var q=window.__QUILLMERE__;if(!q||typeof q.emit!=='function')return;"
         "var p=window.__qmPriceProbe;var has=!!p;"
         "q.emit('price-monitor://snapshot',{platform:" +
         literal(platform) + ",patrolId:" + literal(patrol_id) +
         ",mode:'probe',stage:0,source:'probe',probeReady:has,"
         "loginOk:has?!!p.detectLoginOk():false,"
         "captchaDetected:has?!!p.detectCaptcha():false,"
         "captchaDetail:has&&typeof p.captchaDetail==='function'?(p.captchaDetail()||null):null,"
         "authSuccessHint:has?!!p.detectAuthSuccessHint():false,"
         "pageUrl:String(location.href),capturedAt:Date.now(),items:[]});}catch(e){}})();";
}

Status eval_probe(const framework::App& app, std::string_view platform, std::string_view patrol_id) {
  auto window = app.window(patrol::session_window_label(platform));
  if (!window) return fail("会话窗口不存在");
  if (auto done = window->eval(probe_script(platform, patrol_id)); !done) return fail("探测失败: " + done.error());
  return {};
}

std::string collect_now_script(std::string_view patrol_id) {
  return "try{window.__qmPriceProbe&&window.__qmPriceProbe.collectNow(" + literal(patrol_id) + ");}catch(e){}";
}

void install(const framework::App& app) {
  if (config::is_e2e_mode())
    if (const char* file = std::getenv("QUILLMERE_PRICE_E2E_CLOCK_FILE"); file && *file) {
      auto clock = std::make_shared<OffsetFileClock>(file);
      monitor_state(app)->clock.with([&](auto& c) { c = clock; });
    }
  patrol::SessionSide side;
  side.start_verification_poll = [](const framework::App& a, const std::string& platform) {
    patrol::spawn_verification_poll(a, platform);
  };
  side.show_session_window = [](const framework::App& a, const std::string& platform) {
    return show_session_window(a, platform);
  };
  side.hide_session_window = [](const framework::App& a, const std::string& platform) {
    hide_session_window(a, platform);
  };
  side.is_window_visible = patrol::default_session_side().is_window_visible;
  patrol::set_session_side(app, std::move(side));
}

}  // namespace quillmere::price_monitor::session

namespace quillmere::price_monitor::patrol {
std::optional<framework::Window> find_session_window(const framework::App& app, std::string_view label) {
  return app.window(label);
}
}  // namespace quillmere::price_monitor::patrol
