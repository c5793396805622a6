#include "hotpatch/protocol.hpp"

namespace quillmere::hotpatch {

namespace {
bool patch_active(framework::App& app) {
  auto state = app.state<BootState>();
  if (!state) return false;
  std::lock_guard lock(state->mutex);
  return state->active;
}
}  // namespace

void handle_hotpatch_protocol(framework::App& app, const framework::SchemeRequest&,
                              std::shared_ptr<framework::SchemeResponder> responder) {
  if (!patch_active(app)) {
    responder->respond({404, "text/plain; charset=utf-8", {}, "no front-end patch is active"});
    return;
  }
  responder->respond({404, "text/plain; charset=utf-8", {}, "not found"});
}

void on_page_load(framework::Window&, std::string_view, framework::PageLoadEvent) {}

}  // namespace quillmere::hotpatch
