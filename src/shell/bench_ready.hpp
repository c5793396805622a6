#pragma once
// Start-up timing from outside the process: with QUILLMERE_BENCH_READY set (to anything not empty), the
// main window's first finished page load prints "[bench] main window loaded" on standard error.
// Without it the page-load hook is handed on unchanged.
#include "framework/app.hpp"

namespace quillmere::shell {

framework::PageLoadHook with_bench_ready_line(framework::PageLoadHook inner);

}  // namespace quillmere::shell
