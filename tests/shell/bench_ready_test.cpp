// The start-up timing line: printed once, at the main window's first finished load, and only when asked for;
// the page-load hook it wraps runs for every event either way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "shell/bench_ready.hpp"
#include "support/test_app.hpp"

namespace quillmere {
namespace {

using framework::PageLoadEvent;

struct Seen {
  std::vector<std::string> events;
};

// Runs the hook (wrapped with QUILLMERE_BENCH_READY set to `wanted`, or unset) through a headless app's page
// loads: main starts, another window finishes, main finishes twice. Answers what was printed.
std::string run_loads(const char* wanted, Seen& seen) {
  testing::TempHome home;
  if (wanted != nullptr)
    ::setenv("QUILLMERE_BENCH_READY", wanted, 1);
  else
    ::unsetenv("QUILLMERE_BENCH_READY");
  framework::Builder builder;
  builder.on_page_load(quillmere::shell::with_bench_ready_line([&seen](framework::Window& window, std::string_view,
                                                           PageLoadEvent event) {
    seen.events.push_back(window.label() + (event == PageLoadEvent::Finished ? ":finished" : ":started"));
  }));
  ::unsetenv("QUILLMERE_BENCH_READY");
  auto t = testing::make_test_app(std::move(builder), testing::minimal_context());
  EXPECT_TRUE(t.app->create_window(testing::app_window("main")).has_value());
  EXPECT_TRUE(t.app->create_window(testing::app_window("settings")).has_value());
  ::testing::internal::CaptureStderr();
  t.backend->fire_page_load("main", PageLoadEvent::Started);
  t.backend->fire_page_load("settings", PageLoadEvent::Finished);
  t.backend->fire_page_load("main", PageLoadEvent::Finished);
  t.backend->fire_page_load("main", PageLoadEvent::Finished);
  return ::testing::internal::GetCapturedStderr();
}

TEST(BenchReadyLine, PrintedOnceAtTheMainWindowsFirstFinishedLoadWhenAskedFor) {
  const std::vector<std::string> all = {"main:started", "settings:finished", "main:finished", "main:finished"};
  struct Case {
    const char* wanted;
    std::string printed;
  } cases[] = {
      {"1", "[bench] main window loaded\n"},
      {nullptr, ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    Seen seen;
    EXPECT_EQ(run_loads(c.wanted, seen), c.printed) << (c.wanted ? c.wanted : "(unset)");
    EXPECT_EQ(seen.events, all) << (c.wanted ? c.wanted : "(unset)");
  }
}

}  // namespace
}  // namespace quillmere
