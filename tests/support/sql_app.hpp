// The headless app with the SQL facility and the program's commands, its preload (of nothing) awaited,
// as the front end finds it before it loads a database: the start both database fixtures share.
#pragma once

#include <memory>
#include <vector>

#include "framework/sql/instances.hpp"
#include "support/test_app.hpp"

namespace quillmere::testing {

// Fills `t` and `instances`; a failed step is a fatal test failure (the caller checks HasFatalFailure).
void start_sql_app(TestApp& t, std::shared_ptr<framework::sql::DbInstances>& instances,
                   std::vector<framework::WindowOptions> windows);

}  // namespace quillmere::testing
