// The generated application context: everything the framework needs to start the program, fixed at build
// time and read-only afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/assets.hpp"
#include "framework/types.hpp"

namespace quillmere::framework {

struct DefaultIcon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;  // rows from the top, 8 bits per channel
};

struct PackageInfo {
  std::string name;
  std::string version;  // "1.1.1"
  int major = 0, minor = 0, patch = 0;
  std::vector<std::string> authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  std::string product_name;
  std::string executable_name;
  std::string identifier;
  PackageInfo package;
  std::vector<WindowOptions> windows;  // created in this order when the loop is ready
  // The labels of the windows the front end may open itself (create_webview_window).
  std::vector<std::string> front_end_windows;
  // The only events a page that is not our own content (a shop page of a session window) may emit.
  std::vector<std::string> remote_page_events;
  std::string csp;
  std::string dev_url;       // loaded instead of the embedded assets by development builds
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  nlohmann::json plugins;  // facility settings by facility name
  DefaultIcon default_icon;
  std::shared_ptr<const AssetTable> assets;
  // Where the resources shipped with the application (icons/) are; empty: found from the executable's
  // place (see App::resource_dir).
  std::filesystem::path resource_dir;
};

// The development URL when this is a development build (its origin then counts as our own content),
// otherwise empty.
inline std::string active_dev_url(const AppContext& ctx) {
#ifdef QUILLMERE_DEV_URL
  return ctx.dev_url;
#else
  (void)ctx;
  return {};
#endif
}

}  // namespace quillmere::framework
