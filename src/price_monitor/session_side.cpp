#include "price_monitor/session_side.hpp"

#include "config/window_labels.hpp"
#include "price_monitor/state.hpp"

namespace quillmere::price_monitor::patrol {

std::string session_window_label(std::string_view platform) {
  return std::string(config::kPriceSessionWindowPrefix) + std::string(platform);
}

SessionSide default_session_side() {
  SessionSide side;
  side.start_verification_poll = [](const framework::App& app, const std::string& platform) {
    monitor_state(app)->verification_generation.with([&](auto& map) { ++map[platform]; });
  };
  side.show_session_window = [](const framework::App& app, const std::string& platform) -> Status {
    auto window = app.window(session_window_label(platform));
    if (!window) return fail("会话窗口不存在");
    if (auto shown = window->show(); !shown) return fail("显示会话窗口失败: " + shown.error());
    (void)window->set_focus();
    return {};
  };
  side.hide_session_window = [](const framework::App& app, const std::string& platform) {
    if (auto window = app.window(session_window_label(platform))) (void)window->hide();
  };
  side.is_window_visible = [](const framework::App& app, const std::string& platform) -> std::optional<bool> {
    auto window = app.window(session_window_label(platform));
    if (!window) return std::nullopt;
    auto visible = window->is_visible();
    return visible ? *visible : false;
  };
  return side;
}

SessionSide session_side(const framework::App& app) {
  return monitor_state(app)->session_side.with([](const SessionSide& s) { return s; });
}

void set_session_side(const framework::App& app, SessionSide side) {
  monitor_state(app)->session_side.with([&](SessionSide& s) { s = std::move(side); });
}

void start_verification_poll(const framework::App& app, const std::string& platform) {
  session_side(app).start_verification_poll(app, platform);
}
Status show_session_window(const framework::App& app, const std::string& platform) {
  return session_side(app).show_session_window(app, platform);
}
void hide_session_window(const framework::App& app, const std::string& platform) {
  session_side(app).hide_session_window(app, platform);
}
std::optional<bool> is_window_visible(const framework::App& app, const std::string& platform) {
  return session_side(app).is_window_visible(app, platform);
}

}  // namespace quillmere::price_monitor::patrol
