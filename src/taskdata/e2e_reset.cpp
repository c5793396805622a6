/*
 * Brings the test database to a known signed-in state through the pool the front end already has
 * open. Test mode, the directory and the pool are all checked before the first statement runs.
 * Clearing ignores statement errors, while a failed insert ends the reset; no transaction is
 * opened here, so deletes made before that are not rolled back by this code.
 */
#include "taskdata/e2e_reset.hpp"

#include <system_error>

#include <fmt/format.h>

#include "config/main_mode.hpp"
#include "taskdata/db_location.hpp"
#include "framework/sql/instances.hpp"

#ifndef QUILLMERE_SYNC_SERVER_URL
#define QUILLMERE_SYNC_SERVER_URL "https://sync.quillmere.invalid:443"
#endif

namespace quillmere::taskdata {

namespace {

namespace fs = std::filesystem;

// Emptied by the reset; a table the database lacks is skipped.
constexpr std::string_view kTaskTables[] = {
    "tasks",         "nodes",          "task_types",     "projects",      "contacts",
    "task_tag_assignments", "task_contacts", "task_checklist_items", "task_attachments", "voice_records",
    "activity_logs", "reports",        "task_defaults"};

// Login and sync state that a fresh test run must not inherit.
constexpr std::string_view kForgottenKeys[] = {"session_token", "device_token",      "sync_token",
                                               "last_sync_at",  "last_sync_pull_at", "current_sync_device_id"};

}  // namespace

std::string_view default_sync_server_url() { return QUILLMERE_SYNC_SERVER_URL; }

Status e2e_reset_and_login(const framework::App& app, framework::Clock& clock) {
  if (!config::is_e2e_mode()) return fail("E2E 模式未启用");
  auto config = app.config_dir();
  if (!config) return fail(config.error());
  // Resolved as if db_config.json recorded no directory. The file in effect, taken from
  // db_file_path(), must have this same parent, so a database kept elsewhere is not emptied.
  const fs::path expected = resolve_db_dir(*config, std::nullopt);
  auto file = db_file_path(app);
  if (!file) return fail(file.error());
  if (!file->has_parent_path()) return fail("无法获取数据库目录");
  const fs::path actual = file->parent_path();
  if (expected != actual)
    return fail(fmt::format("E2E 数据库隔离校验失败：期望目录 {}, 实际目录 {}", expected.string(), actual.string()));
  std::error_code ec;
  // On an error exists() answers false, and create_directories() then sets ec to its own outcome.
  if (!fs::exists(expected, ec)) {
    fs::create_directories(expected, ec);
    if (ec) return fail(ec.message());
  }
  // The pool is looked up by this exact text and none is opened here: the front end must have
  // connected first, or the reset fails below.
  auto key = db_connection_string(app);
  if (!key) return fail(key.error());

  auto instances = app.state<framework::sql::DbInstances>();
  if (!instances) return fail("数据库未连接");
  // Held to the end: moving, restoring or blanking the database waits until the reset is done.
  auto held = instances->get_held(*key);
  if (!held.pool) return fail("数据库未连接");
  db::Pool& pool = *held.pool;

  // A clock set before 1970 gives a negative time, which is stored as 0.
  const std::int64_t now = std::max<std::int64_t>(0, clock.now_ms());
  // Table names cannot be bound as parameters; these come from the fixed list above.
  for (std::string_view table : kTaskTables) (void)pool.execute(fmt::format("DELETE FROM {}", table));
  // Replacing the row under a fixed id lets the reset run repeatedly; created_at takes the new
  // time as well.
  if (auto user = pool.execute("INSERT OR REPLACE INTO users (id, username, status, created_at, updated_at) "
                               "VALUES ('e2e-local', 'e2e-local', 'active', ?, ?)",
                               {now, now});
      !user)
    return fail(user.error());
  if (auto current = pool.execute(
          "INSERT OR REPLACE INTO app_state (key, value, updated_at) VALUES ('current_user_id', 'e2e-local', ?)", {now});
      !current)
    return fail(current.error());
  for (std::string_view k : kForgottenKeys) (void)pool.execute("DELETE FROM app_state WHERE key = ?", {std::string(k)});
  if (auto server = pool.execute("INSERT OR REPLACE INTO app_state (key, value, updated_at) VALUES ('server_url', ?, ?)",
                                 {std::string(default_sync_server_url()), now});
      !server)
    return fail(server.error());
  return {};
}

void register_e2e_reset_commands(dispatch::Registry& registry) {
  using nlohmann::json;
  // Success answers JSON null; a failure passes its text on unchanged.
  registry.add({"e2e_reset_and_login", dispatch::Run::Async, {},
                [](const framework::Invocation& call, const dispatch::Args&) -> Result<json> {
                  auto done = e2e_reset_and_login(call.app(), *framework::system_clock());
                  if (!done) return fail(done.error());
                  return json(nullptr);
                }});
}

}  // namespace quillmere::taskdata
