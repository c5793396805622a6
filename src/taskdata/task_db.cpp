// The key-then-pool lookup and the stored current user (task_db.hpp).
#include "taskdata/task_db.hpp"

#include "db/pool.hpp"
#include "db/row.hpp"
#include "taskdata/db_location.hpp"

namespace quillmere::taskdata {

Result<std::shared_ptr<db::Pool>> task_pool(const framework::App& app, std::string_view not_ready,
                                            const std::function<bool()>& look_again) {
  auto key = db_connection_string(app);
  if (!key) return fail(key.error());
  do {
    if (auto pool = get_database_pool(app, *key)) return pool;
  } while (look_again && look_again());
  return fail(std::string(not_ready));
}

Result<std::optional<std::optional<std::string>>> stored_current_user_id(db::Pool& pool) {
  auto row = pool.query_one("SELECT value FROM app_state WHERE key = 'current_user_id'");
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::optional<std::string>>();
  auto value = (*row)->optional_text("value");
  if (!value) return fail(value.error());
  return std::optional<std::optional<std::string>>(std::move(*value));
}

}  // namespace quillmere::taskdata
