// An App on the headless backend, with a temp XDG home, for tests that drive commands and events.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "framework/app.hpp"
#include "framework/backend.hpp"
#include "framework/headless/headless.hpp"

namespace quillmere::testing {

// Points HOME and the XDG variables at a fresh temp directory for the object's life.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A context with the program's identifier, the front end's windows and the shop pages' events as the
// program has them, and no windows unless given.
framework::AppContext minimal_context(std::vector<framework::WindowOptions> windows = {});

// Shuts the app down before letting go of the handle: no task of a test's app runs on after the test,
// nor uses what the fixture has already destroyed.
struct ShutDownApp {
  void operator()(framework::App* app) const {
    app->shutdown();
    delete app;
  }
};

struct TestApp {
  std::unique_ptr<framework::App, ShutDownApp> app;
  framework::headless::HeadlessBackend* backend = nullptr;
};

// Builds the app (facilities from `builder` run) on the calling thread, which becomes the main thread.
TestApp make_test_app(framework::Builder builder, framework::AppContext context);
TestApp make_test_app(framework::AppContext context = minimal_context());

// An app window of our own content, created directly.
framework::WindowOptions app_window(std::string label, bool visible = true);

}  // namespace quillmere::testing
