// Serving the patch: the "hotpatch" scheme handler, the navigation hook that sends the built-in entry
// pages to the patch entry page while a patch is served, and the page-load hook with the crash guard.
//
// The patch origin is addressed as "http://hotpatch.localhost"; the framework serves it as
// "hotpatch://hotpatch.localhost" and translates in navigate and current-URL. The redirect is made in the
// navigation decision, before the built-in load starts (a redirect from a started load would make the
// engine report a finished load of the cancelled page, which the crash guard would count).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "hotpatch/state.hpp"

namespace quillmere::hotpatch {

// The crash guard's threshold of unconfirmed starts.
inline constexpr std::uint32_t kUnconfirmedStartLimit = 2;

// The patch entry page for a built-in entry page ("localhost" or "127.0.0.1" without a port or with the
// development port 5173, path "/" or "/index.html"), keeping the query and dropping the fragment.
std::optional<std::string> redirect_target(std::string_view url);

// The navigation hook: the patch entry page for a built-in entry page while a patch is served.
std::optional<std::string> on_navigation(framework::Window& window, std::string_view url);

// The page-load hook: a finished page of the patch origin counts this start while the patch is pending;
// the second unconfirmed start bans and quarantines the patch.
void on_page_load(framework::Window& window, std::string_view url, framework::PageLoadEvent event);

// The crash guard on its own (for a finished load of `url`).
void crash_guard(const framework::App& app, std::string_view url);

void handle_hotpatch_protocol(framework::App& app, const framework::SchemeRequest& request,
                              std::shared_ptr<framework::SchemeResponder> responder);

// 200 with the file of "current" at `relative` and its headers, or 404 with nothing.
framework::SchemeResponse serve_patch_file(const std::filesystem::path& root, std::string_view relative,
                                           std::string_view csp);

std::string content_type_for(std::string_view relative);

}  // namespace quillmere::hotpatch
