/*
 * Looks up the app's connection key and file path, builds the migrated file, then loads it as a
 * pool; the first failing step's error is returned.
 */
#include "support/app_database.hpp"

#include "support/fixture_db.hpp"
#include "framework/sql/facility.hpp"
#include "taskdata/db_location.hpp"

namespace quillmere::testing {

Result<std::shared_ptr<db::Pool>> load_app_database(const framework::App& app, framework::sql::DbInstances& instances) {
  auto key = quillmere::taskdata::db_connection_string(app);
  if (!key) return fail(key.error());
  auto file = quillmere::taskdata::db_file_path(app);
  if (!file) return fail(file.error());
  // Migrated first, so the pool opens a finished schema.
  if (auto made = make_fixture_db(*file); !made) return fail(made.error());
  return instances.load(*key, *file, framework::sql::pool_options(false));
}

}  // namespace quillmere::testing
