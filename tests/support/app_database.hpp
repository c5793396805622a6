// The app's task database for tests: made from the migrations at the app's database path and loaded into
// `instances` under the app's connection key, as the front end loads it.
#pragma once

#include <memory>

#include "db/pool.hpp"
#include "framework/app.hpp"
#include "framework/sql/instances.hpp"
#include "util/result.hpp"

namespace quillmere::testing {

Result<std::shared_ptr<db::Pool>> load_app_database(const framework::App& app, framework::sql::DbInstances& instances);

}  // namespace quillmere::testing
