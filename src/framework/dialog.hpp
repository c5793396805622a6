// File and message dialogs. They are shown on the main thread without blocking the loop; the answer comes
// when the user closes the dialog. Native code on a worker may wait for the answer (`*_blocking`); the main
// thread never does.
//
// Front-end commands (the calling window is the dialog's parent):
//   plugin:dialog|open    {options?: {title?, filters?: [{name, extensions}], multiple?, directory?,
//                          defaultPath?}}  -> null (cancelled), the path, or an array of paths (multiple)
//   plugin:dialog|save    {options?: {title?, filters?, defaultPath?}}  -> null or the path
//   plugin:dialog|message {message, title?, kind?: "info"|"warning"|"error", okButtonLabel?,
//                          cancelButtonLabel?}  -> true when confirmed
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/types.hpp"
#include "util/result.hpp"

namespace quillmere::framework::dialog {

using Paths = std::vector<std::filesystem::path>;

// Any thread; `done` runs on the main thread with the chosen paths (empty: cancelled).
void pick(const App& app, FileDialogRequest request, std::function<void(Paths)> done);
// A worker thread only: waits for the user.
Paths pick_blocking(const App& app, FileDialogRequest request);

void message(const App& app, MessageDialogRequest request, std::function<void(bool)> done);

// The request of "plugin:dialog|open" / "|save" from the call's arguments.
Result<FileDialogRequest> file_request(std::string_view command, const nlohmann::json& args,
                                       FileDialogRequest::Mode mode);
Result<MessageDialogRequest> message_request(const nlohmann::json& args);

Facility facility();

}  // namespace quillmere::framework::dialog
