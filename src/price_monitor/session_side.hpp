// What the monitor needs of its session windows: show, hide and visibility of the window
// "price-session-{platform}" and the start of verification polling. The defaults act on a window that
// already exists and only raise the verification generation; building the windows and the polling task
// belong to the session side, which installs its own operations here.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "util/result.hpp"

namespace quillmere::price_monitor::patrol {

std::string session_window_label(std::string_view platform);

struct SessionSide {
  std::function<void(const framework::App&, const std::string& platform)> start_verification_poll;
  std::function<Status(const framework::App&, const std::string& platform)> show_session_window;
  std::function<void(const framework::App&, const std::string& platform)> hide_session_window;
  // Nothing when there is no window; false when its visibility cannot be read.
  std::function<std::optional<bool>(const framework::App&, const std::string& platform)> is_window_visible;
};

SessionSide default_session_side();

// The operations installed in the app's monitor state.
SessionSide session_side(const framework::App& app);
void set_session_side(const framework::App& app, SessionSide side);

void start_verification_poll(const framework::App& app, const std::string& platform);
Status show_session_window(const framework::App& app, const std::string& platform);
void hide_session_window(const framework::App& app, const std::string& platform);
std::optional<bool> is_window_visible(const framework::App& app, const std::string& platform);

}  // namespace quillmere::price_monitor::patrol
