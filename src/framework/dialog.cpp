#include "framework/dialog.hpp"

#include <fmt/format.h>

#include "framework/backend.hpp"
#include "framework/panic.hpp"
#include "framework/runtime.hpp"

namespace quillmere::framework::dialog {

namespace {

std::string args_error(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string type_error(const nlohmann::json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", v.type_name(), expected);
}

const nlohmann::json* member(const nlohmann::json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<std::vector<FileFilter>> read_filters(std::string_view command, const nlohmann::json& v) {
  constexpr const char* key = "options.filters";
  if (!v.is_array()) return fail(args_error(command, key, type_error(v, "a sequence")));
  std::vector<FileFilter> out;
  for (const auto& f : v) {
    const auto* name = member(f, "name");
    const auto* exts = member(f, "extensions");
    if (!f.is_object() || name == nullptr || !name->is_string() || exts == nullptr || !exts->is_array())
      return fail(args_error(command, key, "each filter needs a name and a list of extensions"));
    FileFilter filter{name->get<std::string>(), {}};
    for (const auto& e : *exts) {
      if (!e.is_string()) return fail(args_error(command, key, type_error(e, "a string")));
      filter.extensions.push_back(e.get<std::string>());
    }
    out.push_back(std::move(filter));
  }
  return out;
}

nlohmann::json answer_paths(const Paths& paths, bool multiple) {
  if (paths.empty()) return nullptr;
  if (!multiple) return paths.front().string();
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : paths) list.push_back(p.string());
  return list;
}

}  // namespace

void pick(const App& app, FileDialogRequest request, std::function<void(Paths)> done) {
  app.run_on_main([app, request = std::move(request), done = std::move(done)]() mutable {
    app.backend().show_file_dialog(request, std::move(done));
  });
}

Paths pick_blocking(const App& app, FileDialogRequest request) {
  QM_ASSERT(!app.is_main_thread(), "a dialog was waited for on the main thread");
  auto [sender, receiver] = OneShot<Paths>::make();
  auto shared = std::make_shared<OneShot<Paths>::Sender>(std::move(sender));
  pick(app, std::move(request), [shared](Paths paths) { shared->send(std::move(paths)); });
  return receiver.wait().value_or(Paths{});
}

void message(const App& app, MessageDialogRequest request, std::function<void(bool)> done) {
  app.run_on_main([app, request = std::move(request), done = std::move(done)]() mutable {
    app.backend().show_message_dialog(request, std::move(done));
  });
}

Result<FileDialogRequest> file_request(std::string_view command, const nlohmann::json& args,
                                       FileDialogRequest::Mode mode) {
  FileDialogRequest request;
  request.mode = mode;
  const nlohmann::json* options = member(args, "options");
  if (options == nullptr) return request;
  if (!options->is_object()) return fail(args_error(command, "options", type_error(*options, "an object")));
  if (const auto* v = member(*options, "title")) {
    if (!v->is_string()) return fail(args_error(command, "options.title", type_error(*v, "a string")));
    request.title = v->get<std::string>();
  }
  if (const auto* v = member(*options, "filters")) {
    auto filters = read_filters(command, *v);
    if (!filters) return fail(filters.error());
    request.filters = std::move(*filters);
  }
  if (const auto* v = member(*options, "defaultPath")) {
    if (!v->is_string()) return fail(args_error(command, "options.defaultPath", type_error(*v, "a string")));
    request.default_path = std::filesystem::path(v->get<std::string>());
  }
  if (mode == FileDialogRequest::Mode::Open) {
    for (auto [key, out] : {std::pair{"multiple", &request.multiple}, std::pair{"directory", &request.directory}}) {
      if (const auto* v = member(*options, key)) {
        if (!v->is_boolean())
          return fail(args_error(command, fmt::format("options.{}", key), type_error(*v, "a boolean")));
        *out = v->get<bool>();
      }
    }
  }
  return request;
}

Result<MessageDialogRequest> message_request(const nlohmann::json& args) {
  constexpr std::string_view command = "message";
  MessageDialogRequest request;
  const auto* text = member(args, "message");
  if (text == nullptr) return fail(args_error(command, "message", "command message missing required key message"));
  if (!text->is_string()) return fail(args_error(command, "message", type_error(*text, "a string")));
  request.message = text->get<std::string>();
  for (auto [key, out] : {std::pair{"title", &request.title}, std::pair{"okButtonLabel", &request.ok_label}}) {
    if (const auto* v = member(args, key)) {
      if (!v->is_string()) return fail(args_error(command, key, type_error(*v, "a string")));
      *out = v->get<std::string>();
    }
  }
  if (const auto* v = member(args, "cancelButtonLabel")) {
    if (!v->is_string()) return fail(args_error(command, "cancelButtonLabel", type_error(*v, "a string")));
    request.cancel_label = v->get<std::string>();
  }
  if (const auto* v = member(args, "kind")) {
    std::string kind = v->is_string() ? v->get<std::string>() : "";
    if (kind == "info")
      request.kind = MessageDialogRequest::Kind::Info;
    else if (kind == "warning")
      request.kind = MessageDialogRequest::Kind::Warning;
    else if (kind == "error")
      request.kind = MessageDialogRequest::Kind::Error;
    else
      return fail(args_error(command, "kind", "expected one of \"info\", \"warning\", \"error\""));
  }
  return request;
}

Facility facility() {
  return [](App& app) -> Result<bool> {
    auto file_command = [](FileDialogRequest::Mode mode, std::string name) {
      return [mode, name](const Invocation& call) {
        auto request = file_request(name, call.args(), mode);
        if (!request) {
          call.reject(request.error());
          return true;
        }
        request->parent_label = call.window_label();
        bool multiple = request->multiple;
        pick(call.app(), std::move(*request),
             [call, multiple](Paths paths) { call.resolve(answer_paths(paths, multiple)); });
        return true;
      };
    };
    app.register_plugin_command("plugin:dialog|open", file_command(FileDialogRequest::Mode::Open, "open"));
    app.register_plugin_command("plugin:dialog|save", file_command(FileDialogRequest::Mode::Save, "save"));
    app.register_plugin_command("plugin:dialog|message", [](const Invocation& call) {
      auto request = message_request(call.args());
      if (!request) {
        call.reject(request.error());
        return true;
      }
      request->parent_label = call.window_label();
      message(call.app(), std::move(*request), [call](bool ok) { call.resolve(ok); });
      return true;
    });
    return true;
  };
}

}  // namespace quillmere::framework::dialog
