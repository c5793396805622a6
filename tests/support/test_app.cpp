/*
 * Builds an app around a headless backend and returns both, and redirects the home directory that
 * code finds through the environment. The redirection has to come before the app and outlast it,
 * so a fixture declares the home first. Ownership of the backend passes into the build; the
 * pointer returned beside the app is only borrowed. A failed build gives an empty pair, which the
 * caller checks.
 */
#include "support/test_app.hpp"

#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <random>

#include "config/context.hpp"
#include "price_monitor/events.hpp"

namespace quillmere::testing {

TempHome::TempHome() {
  std::random_device rd;
  // The process id and a random number keep test processes running side by side out of each
  // other's directory.
  root_ = std::filesystem::temp_directory_path() / ("qm-home-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(root_);
  const std::pair<const char*, std::filesystem::path> vars[] = {
      {"HOME", root_},
      {"XDG_CONFIG_HOME", root_ / ".config"},
      {"XDG_DATA_HOME", root_ / ".local/share"},
      {"XDG_CACHE_HOME", root_ / ".cache"},
  };
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name);
    // The old value is copied before setenv, which may invalidate the pointer from getenv. An
    // unset variable is saved as nullopt, so the destructor unsets it again instead of leaving it
    // empty.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value.c_str(), 1);
  }
}

TempHome::~TempHome() {
  for (const auto& [name, value] : saved_) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  // With an error code, a failed cleanup does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

framework::AppContext minimal_context(std::vector<framework::WindowOptions> windows) {
  framework::AppContext ctx;
  ctx.product_name = "羽澜 Quillmere";
  ctx.identifier = "com.quillmere.app";
  ctx.package.name = ctx.product_name;
  ctx.package.version = "1.1.1";
  ctx.package.major = ctx.package.minor = ctx.package.patch = 1;
  ctx.windows = std::move(windows);
  ctx.front_end_windows.assign(std::begin(quillmere::config::context::kFrontEndWindows), std::end(quillmere::config::context::kFrontEndWindows));
  ctx.remote_page_events.assign(std::begin(price_monitor::kPageEvents), std::end(price_monitor::kPageEvents));
  ctx.dev_url = "http://localhost:5173/";
  ctx.plugins = nlohmann::json::object();
  return ctx;
}

TestApp make_test_app(framework::Builder builder, framework::AppContext context) {
  auto backend = std::make_unique<framework::headless::HeadlessBackend>();
  // Taken before the move below, which leaves the unique_ptr null.
  auto* raw = backend.get();
  auto built = builder.build(std::move(context), std::move(backend));
  if (!built || !*built) return {};
  return {std::unique_ptr<framework::App, ShutDownApp>(new framework::App(**built)), raw};
}

TestApp make_test_app(framework::AppContext context) { return make_test_app(framework::Builder(), std::move(context)); }

framework::WindowOptions app_window(std::string label, bool visible) {
  framework::WindowOptions options;
  options.label = label;
  options.url = "index.html?window=" + label;
  options.visible = visible;
  return options;
}

}  // namespace quillmere::testing
