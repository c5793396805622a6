// The pieces of a provider browser login that do not depend on the provider: the search for a Chrome or
// Edge executable (the candidates are built from the Windows environment variables as plain text, so on
// Linux they are found only where a test or a user put such a file), the profile directory of a login,
// the clean-up of stale profile locks, the launch settings and the progress event.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/contained_dir.hpp"
#include "quota/devtools.hpp"

namespace quillmere::quota::browser {

// The candidate paths in search order (environment entries left out when unset or not UTF-8).
std::vector<std::string> browser_candidates();
// The first candidate for which the file system has an entry (symbolic links followed; any kind counts).
std::optional<std::filesystem::path> find_chrome_or_edge();

// $APPDATA/quillmere/<name> when APPDATA is set and UTF-8, else the relative "." + name.
std::filesystem::path profile_dir(std::string_view profile_name);
// Creates the directory (mode 0700: it holds the provider session) with any missing parents.
void create_profile_dir(const std::filesystem::path& dir);
// Removes SingletonLock, SingletonCookie and SingletonSocket (links themselves, never their targets);
// the profile folder and the one above it are entered without following a link.
void remove_profile_locks(const std::filesystem::path& dir);

// The folder that holds a profile folder `dir` of profile_dir: "quillmere" entered from $APPDATA
// without following a link, or the working directory itself.
std::expected<framework::ContainedDir, framework::DirError> open_profile_parent(const std::filesystem::path& dir);
// Removes the profile folder `dir` with everything in it (a link in its place is removed itself). 0 when
// it is gone, else the errno (ELOOP, logged, when the folder above is a link).
int remove_profile_tree(const std::filesystem::path& dir);

// The launch settings of a visible login browser with the window size "W,H". The sandbox switches are
// passed only when the process runs as root, where the browser refuses to start without them.
devtools::LaunchOptions launch_options(const std::filesystem::path& executable, const std::filesystem::path& profile,
                                       std::string_view window_size);
bool running_as_root();

}  // namespace quillmere::quota::browser

namespace quillmere::quota {

// Where the progress texts of a login go.
using ProgressSink = std::function<void(const std::string& text)>;

// Sends `quota:progress` with the text to every window; a failed emit is the caller's to ignore.
Status emit_progress(const framework::App& app, const std::string& text);
ProgressSink progress_to(framework::App app);

}  // namespace quillmere::quota
