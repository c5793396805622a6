// The start-up timing line for the benchmarks, behind QUILLMERE_BENCH_READY.
#include "shell/bench_ready.hpp"

#include <cstdlib>
#include <memory>

#include "config/window_labels.hpp"
#include "util/log.hpp"

namespace quillmere::shell {

framework::PageLoadHook with_bench_ready_line(framework::PageLoadHook inner) {
  const char* wanted = std::getenv("QUILLMERE_BENCH_READY");
  if (wanted == nullptr || *wanted == '\0') return inner;
  auto told = std::make_shared<bool>(false);  // page-load events arrive on the main thread only
  return [inner = std::move(inner), told](framework::Window& window, std::string_view url,
                                          framework::PageLoadEvent event) {
    if (inner) inner(window, url, event);
    if (*told || event != framework::PageLoadEvent::Finished || window.label() != config::kMainWindow) return;
    *told = true;
    util::log_line("[bench] main window loaded");
  };
}

}  // namespace quillmere::shell
