// A headless app with the global-shortcut facility and the program's dispatcher, for tests of the tray,
// the shortcuts and the setup hook: windows of our own content whose pages listen to events, and the
// events each window received.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/global_shortcuts.hpp"
#include "dispatch/invoke.hpp"
#include "shell/commands_registry.hpp"
#include "support/test_app.hpp"

namespace quillmere::testing {

class ShellApp {
 public:
  ShellApp() {
    framework::Builder builder;
    builder.plugin("global-shortcut", framework::global_shortcuts::facility());
    builder.invoke_handler(quillmere::shell::invoke_handler);
    t = make_test_app(std::move(builder), minimal_context());
  }

  framework::App& app() { return *t.app; }
  framework::headless::HeadlessBackend& backend() { return *t.backend; }
  framework::headless::HeadlessWindow* window(const std::string& label) { return t.backend->find(label); }

  // A window of our own content whose page listens to `events`.
  framework::headless::HeadlessWindow* open(const std::string& label, bool visible, std::vector<std::string> events) {
    if (!t.app->create_window(app_window(label, visible))) return nullptr;
    for (const auto& event : events)
      (void)t.backend->call(label, "plugin:event|listen", {{"event", event}, {"handler", 1}});
    return window(label);
  }

  Result<nlohmann::json> call(const std::string& command, nlohmann::json args = nlohmann::json::object(),
                              const std::string& label = "main") {
    return t.backend->call(label, command, std::move(args), "quillmere://localhost/index.html?window=" + label);
  }

  // The events a window's page received, as "name payload".
  std::vector<std::string> events(const std::string& label) {
    std::vector<std::string> out;
    if (auto* w = window(label))
      for (const auto& e : w->events) out.push_back(e.event + " " + e.payload.dump());
    return out;
  }

  std::set<std::string> grabbed() {
    std::set<std::string> out;
    for (const auto& [text, fn] : t.backend->grabs) out.insert(text);
    return out;
  }

  TestApp t;
};

}  // namespace quillmere::testing
