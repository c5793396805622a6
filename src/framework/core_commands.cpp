#include "framework/core_commands.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "framework/origins.hpp"

namespace quillmere::framework {

namespace {

std::string args_error(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string_view short_name(std::string_view key) { return key.substr(key.find('|') + 1); }

// The window a call acts on: `label` when given, else the caller.
Result<std::string> target_label(const Invocation& call) {
  const auto& args = call.args();
  if (args.is_object()) {
    auto it = args.find("label");
    if (it != args.end() && !it->is_null()) {
      if (!it->is_string())
        return fail(args_error(short_name(call.command()), "label",
                               fmt::format("invalid type: {}, expected a string", it->type_name())));
      return it->get<std::string>();
    }
  }
  return call.window_label();
}

Result<Window> target_window(const Invocation& call) {
  auto label = target_label(call);
  if (!label) return fail(label.error());
  auto window = call.app().window(*label);
  if (!window) return fail(fmt::format("window not found: {}", *label));
  return *window;
}

void window_op(App& app, std::string name, std::function<Result<nlohmann::json>(Window&, const Invocation&)> op) {
  app.register_plugin_command("plugin:window|" + name, [op = std::move(op)](const Invocation& call) {
    auto window = target_window(call);
    if (!window) {
      call.reject(window.error());
      return true;
    }
    call.respond(op(*window, call));
    return true;
  });
}

Result<nlohmann::json> null_or(Status s) {
  if (!s) return fail(s.error());
  return nullptr;
}

// Typed members of the options object; a member that is absent or null keeps the default.
class OptionReader {
 public:
  explicit OptionReader(const nlohmann::json& o) : o_(o) {}

  Status text(const char* key, std::string& out) { return read(key, out, &nlohmann::json::is_string, "a string"); }
  Status flag(const char* key, bool& out) { return read(key, out, &nlohmann::json::is_boolean, "a boolean"); }
  Status number(const char* key, double& out) { return read(key, out, &nlohmann::json::is_number, "a number"); }
  Status number(const char* key, std::optional<double>& out) {
    double v = 0;
    bool given = has(key);
    if (auto s = number(key, v); !s) return s;
    if (given) out = v;
    return {};
  }
  bool has(const char* key) const {
    auto it = o_.find(key);
    return it != o_.end() && !it->is_null();
  }

 private:
  template <class T>
  Status read(const char* key, T& out, bool (nlohmann::json::*ok)() const noexcept, const char* expected) {
    auto it = o_.find(key);
    if (it == o_.end() || it->is_null()) return {};
    if (!((*it).*ok)())
      return fail(args_error("create_webview_window", fmt::format("options.{}", key),
                             fmt::format("invalid type: {}, expected {}", it->type_name(), expected)));
    out = it->get<T>();
    return {};
  }
  const nlohmann::json& o_;
};

}  // namespace

Result<WindowOptions> webview_window_options(const App& app, const nlohmann::json& options) {
  if (!options.is_object())
    return fail(args_error("create_webview_window", "options",
                           fmt::format("invalid type: {}, expected an object", options.type_name())));
  OptionReader r(options);
  WindowOptions o;
  if (!r.has("label"))
    return fail(args_error("create_webview_window", "options.label",
                           "command create_webview_window missing required key options.label"));
  if (auto s = r.text("label", o.label); !s) return fail(s.error());
  const auto& front_end = app.context().front_end_windows;
  if (std::ranges::find(front_end, o.label) == front_end.end())
    return fail(fmt::format("the front end cannot open a window labelled {}", o.label));

  o.url = fmt::format("index.html?window={}", o.label);
  o.title = o.label;
  Status checks[] = {
      r.text("url", o.url),
      r.text("title", o.title),
      r.number("width", o.width),
      r.number("height", o.height),
      r.number("minWidth", o.min_width),
      r.number("minHeight", o.min_height),
      r.number("x", o.x),
      r.number("y", o.y),
      r.flag("center", o.center),
      r.flag("visible", o.visible),
      r.flag("alwaysOnTop", o.always_on_top),
      r.flag("decorations", o.decorations),
      r.flag("transparent", o.transparent),
      r.flag("shadow", o.shadow),
      r.flag("resizable", o.resizable),
      r.flag("skipTaskbar", o.skip_taskbar),
      r.flag("focus", o.focus),
  };
  for (auto& s : checks)
    if (!s) return fail(s.error());
  if (!(o.width > 0) || !(o.height > 0) || o.width > 100000 || o.height > 100000)
    return fail(fmt::format("invalid window size {}x{}", o.width, o.height));

  // Only our own pages: a window of the front end carries the page bridge and the front end's rights.
  std::string dev = active_dev_url(app.context());
  std::string base = dev.empty() ? std::string(origins::kAppOrigin) + "/" : dev;
  std::string engine = origins::to_engine_url(o.url, base);
  if (!origins::is_own_content(origins::from_engine_url(engine), dev))
    return fail(fmt::format("the window {} may only show the application's own pages: {}", o.label, o.url));
  return o;
}

void register_core_commands(App& app) {
  app.register_plugin_command("plugin:app|version", [](const Invocation& call) {
    call.resolve(call.app().context().package.version);
    return true;
  });
  app.register_plugin_command("plugin:app|name", [](const Invocation& call) {
    call.resolve(call.app().context().package.name);
    return true;
  });

  window_op(app, "show", [](Window& w, const Invocation&) { return null_or(w.show()); });
  window_op(app, "hide", [](Window& w, const Invocation&) { return null_or(w.hide()); });
  window_op(app, "set_focus", [](Window& w, const Invocation&) { return null_or(w.set_focus()); });
  window_op(app, "close", [](Window& w, const Invocation&) { return null_or(w.close()); });
  window_op(app, "start_dragging", [](Window& w, const Invocation&) { return null_or(w.start_dragging()); });
  window_op(app, "is_visible", [](Window& w, const Invocation&) -> Result<nlohmann::json> {
    auto visible = w.is_visible();
    if (!visible) return fail(visible.error());
    return *visible;
  });
  window_op(app, "set_ignore_cursor_events", [](Window& w, const Invocation& call) -> Result<nlohmann::json> {
    const auto& args = call.args();
    auto it = args.is_object() ? args.find("value") : args.end();
    if (!args.is_object() || it == args.end() || it->is_null())
      return fail(args_error("set_ignore_cursor_events", "value",
                             "command set_ignore_cursor_events missing required key value"));
    if (!it->is_boolean())
      return fail(args_error("set_ignore_cursor_events", "value",
                             fmt::format("invalid type: {}, expected a boolean", it->type_name())));
    return null_or(w.set_ignore_cursor_events(it->get<bool>()));
  });

  app.register_plugin_command("plugin:webview|create_webview_window", [](const Invocation& call) {
    const auto& args = call.args();
    auto it = args.is_object() ? args.find("options") : args.end();
    if (!args.is_object() || it == args.end() || it->is_null()) {
      call.reject(args_error("create_webview_window", "options",
                             "command create_webview_window missing required key options"));
      return true;
    }
    auto app = call.app();
    auto options = webview_window_options(app, *it);
    if (!options) {
      call.reject(options.error());
      return true;
    }
    auto created = app.create_window(std::move(*options));
    call.respond(created ? Result<nlohmann::json>(nullptr) : fail(created.error()));
    return true;
  });
}

}  // namespace quillmere::framework
