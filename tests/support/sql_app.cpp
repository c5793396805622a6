// The headless app with the SQL facility and the program's commands, preload awaited.
#include "support/sql_app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "framework/sql/facility.hpp"
#include "dispatch/invoke.hpp"
#include "shell/commands_registry.hpp"

namespace quillmere::testing {

void start_sql_app(TestApp& t, std::shared_ptr<framework::sql::DbInstances>& instances,
                   std::vector<framework::WindowOptions> windows) {
  // Cleared before the app is built, so a value inherited from the calling shell is not seen by
  // anything the build starts.
  unsetenv("QUILLMERE_E2E");
  auto ctx = minimal_context(std::move(windows));
  ctx.plugins = {{"sql", {{"preload", nlohmann::json::array()}}}};
  framework::Builder builder;
  builder.plugin("sql", framework::sql::facility());
  builder.invoke_handler(quillmere::shell::invoke_handler);
  t = make_test_app(std::move(builder), std::move(ctx));
  ASSERT_TRUE(t.app);
  auto preloaded = t.app->state<framework::sql::PreloadState>();
  ASSERT_TRUE(preloaded);
  // The ten seconds bound a preload that does not finish. A failed assertion leaves only this
  // function, with the app already in `t` and `instances` as the caller passed it.
  ASSERT_TRUE(preloaded->done.wait_for(std::chrono::seconds(10)));
  instances = t.app->state<framework::sql::DbInstances>();
  ASSERT_TRUE(instances);
}

}  // namespace quillmere::testing
