// The patch origin's scheme handler and the page-load hook. Without an active patch the scheme serves
// nothing and the hook leaves every load alone.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"

namespace quillmere::hotpatch {

struct BootState {
  std::mutex mutex;
  std::optional<std::string> version;
  bool active = false;
};

void handle_hotpatch_protocol(framework::App& app, const framework::SchemeRequest& request,
                              std::shared_ptr<framework::SchemeResponder> responder);

void on_page_load(framework::Window& window, std::string_view url, framework::PageLoadEvent event);

}  // namespace quillmere::hotpatch
