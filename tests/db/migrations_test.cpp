// The front end's migrations: they apply to an empty file, replay harmlessly (the front end runs them at
// every start), and give the native services every table, column and unique key their statements need.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/fixture_db.hpp"

namespace fs = std::filesystem;
using quillmere::testing::apply_migrations;
using quillmere::testing::configure_connection;
using quillmere::testing::make_fixture_db;
using quillmere::testing::migration_files;
using quillmere::testing::migrations_dir;

namespace {

// Lets a unique_ptr own the connection. sqlite3_close_v2 also accepts a connection that still has
// unfinalized statements and puts off the real close until they are gone.
struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;

// Gives each test its own directory and a database path where no file exists yet. A test calls
// fixture() to create and migrate the file and gets back an open connection. That connection is a
// local of the test body, so it is closed before TearDown deletes the directory.
class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // create_directories accepts a directory that is already there, so only the name keeps runs
    // apart: the process id separates test processes running side by side, and the random number
    // separates tests within one process and reused ids.
    dir_ = fs::temp_directory_path() / ("qm-migrations-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(dir_);
    path_ = dir_ / "quillmere.db";
  }
  // With the error_code overload a failed removal does not throw, and the result is ignored on
  // purpose: leftovers in the temporary directory do not fail a test.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Expects the file to exist. The flags leave out SQLITE_OPEN_CREATE, so a missing database is
  // reported as a failure instead of being replaced by an empty one.
  DbPtr open() {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // Takes ownership even when the open failed, since SQLite normally hands back a handle in that
    // case too and it still has to be closed.
    DbPtr db(raw);
    EXPECT_TRUE(configure_connection(db.get()));
    return db;
  }

  // Builds the file at path_ and then opens a separate connection to it. It can be called again in
  // the same test: the file then already exists and the migrations are replayed on it, which
  // SecondRunKeepsSchemaRowsAndFirstApplyTimes relies on.
  DbPtr fixture() {
    auto made = make_fixture_db(path_);
    EXPECT_TRUE(made) << made.error();
    return open();
  }

  // Runs every statement in the text and stops at the first that fails. A failure is recorded but
  // the test carries on, so later checks may fail as a consequence; the first message is the one
  // to read.
  static void exec(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (message ? message : "");
    // SQLite allocates the message, so it must be released with sqlite3_free, which does nothing
    // for the null left by a successful run.
    sqlite3_free(message);
  }

  // Every row of the query's result, each column as text ("NULL" for SQL NULL).
  static std::vector<std::vector<std::string>> rows(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::vector<std::vector<std::string>> out;
    // A statement that does not compile marks the test as failed and yields an empty result.
    // Callers that index into the result need their own size check, as one() has. Only the first
    // statement of the text is compiled.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        // SQLite converts numbers to text here, which is why the tests compare with strings: a
        // stored integer 1 comes back as "1". The pointer holds only until the next step or
        // finalize, so the text is copied into the row at once.
        const auto* text = sqlite3_column_text(stmt, i);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return out;
  }

  static std::string one(sqlite3* db, const std::string& sql) {
    auto r = rows(db, sql);
    if (r.empty() || r[0].empty()) {
      ADD_FAILURE() << "no row: " << sql;
      return {};
    }
    return r[0][0];
  }

  fs::path dir_;
  // Lies inside dir_, so the side files that SQLite keeps next to a WAL database are removed
  // together with it.
  fs::path path_;
};

TEST(MigrationManifest, ListsEveryFileOnceInVersionOrder) {
  auto files = migration_files();
  ASSERT_TRUE(files) << files.error();
  ASSERT_FALSE(files->empty());

  std::set<std::string> listed;
  // Starting from 0 with a strict comparison also demands that the first version is positive and
  // that no two files share a version.
  std::int64_t previous = 0;
  for (const auto& file : *files) {
    EXPECT_TRUE(fs::is_regular_file(file.path)) << file.path;
    EXPECT_GT(file.version, previous) << file.path;
    previous = file.version;
    // The file name leads with its version, so a directory listing shows the same order.
    const auto name = file.path.filename().string();
    // Takes the part before the first underscore as a decimal number, so leading zeros do not
    // matter: "007_x.sql" would give 7. A name without leading digits makes stoll throw, which
    // also fails the test.
    EXPECT_EQ(std::stoll(name.substr(0, name.find('_'))), file.version) << name;
    EXPECT_TRUE(listed.insert(name).second) << name << " listed twice";
  }
  // A migration file that the manifest forgets would never reach a database.
  for (const auto& entry : fs::directory_iterator(migrations_dir())) {
    // The loop above goes from the manifest to the directory; this one goes the other way. Files
    // with other extensions may lie there without being listed.
    if (entry.path().extension() == ".sql") {
      EXPECT_TRUE(listed.contains(entry.path().filename().string())) << entry.path() << " not in the manifest";
    }
  }
}

TEST_F(MigrationTest, EmptyFileGetsEveryVersionRecorded) {
  // Makes sure that the fixture really starts from nothing, so that the versions found below were
  // all recorded by this run.
  ASSERT_FALSE(fs::exists(path_));
  auto db = fixture();

  auto files = migration_files();
  ASSERT_TRUE(files);
  std::vector<std::vector<std::string>> expected;
  for (const auto& file : *files)
    expected.push_back({std::to_string(file.version), file.path.stem().string()});
  // The recorded name is the file name without its extension, version prefix included: "007_x.sql"
  // would be expected as {"7", "007_x"}. Comparing the full lists catches a missing, an extra and
  // a renamed entry alike.
  EXPECT_EQ(rows(db.get(), "SELECT version, name FROM schema_migrations ORDER BY version"), expected);

  EXPECT_EQ(one(db.get(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(one(db.get(), "PRAGMA integrity_check"), "ok");
  // Applied times are Unix milliseconds, not seconds or Julian days.
  const auto applied = std::stoll(one(db.get(), "SELECT MIN(applied_at) FROM schema_migrations"));
  // Current Unix time in seconds has ten digits and a Julian day number seven, so both fall far
  // below this thirteen-digit bound. Checking the minimum covers every recorded row.
  EXPECT_GT(applied, 1'600'000'000'000LL);
}

TEST_F(MigrationTest, SecondRunKeepsSchemaRowsAndFirstApplyTimes) {
  auto db = fixture();
  exec(db.get(),
       "INSERT INTO app_state (key, value, updated_at) VALUES ('current_user_id', 'u1', 1);"
       "INSERT INTO user_settings (user_id, key, value, updated_at) VALUES ('u1', 'reminder_advance_minutes', '30', 1);"
       "INSERT INTO tasks (id, user_id, title) VALUES ('t1', 'u1', '写周报');"
       "INSERT INTO nodes (id, task_id, user_id, node_time) VALUES ('n1', 't1', 'u1', 1700000000000);"
       "INSERT INTO price_alerts (item_id, alert_type, title, body, price_cents, created_at)"
       "  VALUES ('', 'session_invalid', '京东登录失效', 'b', NULL, 5);");
  // Moves the recorded times one second back. Without this, a replay that wrote the current time
  // again could land on the same millisecond and go unnoticed; now any new stamp differs from the
  // saved value.
  exec(db.get(), "UPDATE schema_migrations SET applied_at = applied_at - 1000");

  // The sql column holds the full CREATE text, so the comparison notices a changed column, index
  // or trigger and not just a table that came or went.
  const auto schema_sql = "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name";
  const auto schema_before = rows(db.get(), schema_sql);
  const auto versions_before = rows(db.get(), "SELECT * FROM schema_migrations ORDER BY version");

  // Once on the open connection (what the front end does at its next start) and once through the fixture.
  auto again = apply_migrations(db.get());
  ASSERT_TRUE(again) << again.error();
  // Closes the first connection before the fixture works on the file again, so the second replay
  // starts from what is stored on disk, as a new start of the program would.
  db.reset();
  db = fixture();

  EXPECT_EQ(rows(db.get(), schema_sql), schema_before);
  EXPECT_EQ(rows(db.get(), "SELECT * FROM schema_migrations ORDER BY version"), versions_before);
  // The value was set by the test itself; a replay that wrote a default over existing settings
  // would show up here.
  EXPECT_EQ(one(db.get(), "SELECT value FROM user_settings WHERE user_id = 'u1' AND key = 'reminder_advance_minutes'"), "30");
  EXPECT_EQ(one(db.get(), "SELECT title FROM tasks WHERE id = 't1'"), "写周报");
  EXPECT_EQ(one(db.get(), "SELECT COUNT(*) FROM nodes"), "1");
  EXPECT_EQ(one(db.get(), "SELECT COUNT(*) FROM price_alerts"), "1");
}

// Every table and column the native side reads or writes, with the declared type that decides how a
// written value is stored (TEXT keeps '007' as text; INTEGER stores a bound integer as integer).
TEST_F(MigrationTest, TablesHaveTheColumnsTheServicesUse) {
  auto db = fixture();
  // Maps each table to the columns it must have. The check runs in one direction only: a table may
  // have further columns, but dropping, renaming or retyping one of these fails the test.
  const std::map<std::string, std::vector<std::pair<std::string, std::string>>> expected = {
      {"app_state", {{"key", "TEXT"}, {"value", "TEXT"}, {"updated_at", "INTEGER"}}},
      {"user_settings", {{"id", "INTEGER"}, {"user_id", "TEXT"}, {"key", "TEXT"}, {"value", "TEXT"}, {"updated_at", "INTEGER"}}},
      {"users", {{"id", "TEXT"}, {"username", "TEXT"}, {"status", "TEXT"}, {"created_at", "INTEGER"}, {"updated_at", "INTEGER"}}},
      {"tasks", {{"id", "TEXT"}, {"title", "TEXT"}, {"status", "TEXT"}, {"deleted_at", "INTEGER"}, {"user_id", "TEXT"}}},
      {"nodes", {{"id", "TEXT"}, {"task_id", "TEXT"}, {"user_id", "TEXT"}, {"node_type", "TEXT"}, {"node_time", "INTEGER"},
                 {"end_time", "INTEGER"}, {"has_time", "INTEGER"}, {"end_has_time", "INTEGER"},
                 {"notify_minutes_before", "INTEGER"}, {"reminded", "INTEGER"}, {"deleted", "INTEGER"}, {"updated_at", "INTEGER"}}},
      {"island_clipboard", {{"id", "TEXT"}, {"kind", "TEXT"}, {"content_text", "TEXT"}, {"file_path", "TEXT"}, {"thumb_path", "TEXT"},
                            {"meta_json", "TEXT"}, {"pinned", "INTEGER"}, {"created_at", "INTEGER"}}},
      {"island_stash", {{"id", "TEXT"}, {"kind", "TEXT"}, {"path", "TEXT"}, {"path_key", "TEXT"}, {"created_at", "INTEGER"},
                        {"last_used_at", "INTEGER"}}},
      {"password_vault", {{"id", "TEXT"}, {"title", "TEXT"}, {"username", "TEXT"}, {"url", "TEXT"}, {"note", "TEXT"},
                          {"autofilter_json", "TEXT"}, {"created_at", "INTEGER"}, {"updated_at", "INTEGER"}}},
      {"email_accounts", {{"id", "TEXT"}, {"user_id", "TEXT"}, {"email_address", "TEXT"}, {"imap_host", "TEXT"},
                          {"imap_port", "INTEGER"}, {"use_ssl", "INTEGER"}, {"username", "TEXT"}, {"password", "TEXT"},
                          {"deleted", "INTEGER"}}},
      {"price_config", {{"key", "TEXT"}, {"value", "TEXT"}}},
      {"price_items", {{"id", "TEXT"}, {"user_id", "TEXT"}, {"platform", "TEXT"}, {"sku_id", "TEXT"}, {"title", "TEXT"},
                       {"image_url", "TEXT"}, {"status", "TEXT"}, {"last_price_cents", "INTEGER"}, {"last_checked_at", "INTEGER"},
                       {"target_price_cents", "INTEGER"}, {"created_at", "INTEGER"}, {"updated_at", "INTEGER"},
                       {"cloud_synced", "INTEGER"}}},
      {"price_snapshots", {{"id", "TEXT"}, {"user_id", "TEXT"}, {"item_id", "TEXT"}, {"price_cents", "INTEGER"},
                           {"price_type", "TEXT"}, {"coupon_desc", "TEXT"}, {"captured_at", "INTEGER"}, {"created_at", "INTEGER"},
                           {"updated_at", "INTEGER"}, {"cloud_synced", "INTEGER"}}},
      {"price_alerts", {{"id", "TEXT"}, {"user_id", "TEXT"}, {"item_id", "TEXT"}, {"alert_type", "TEXT"}, {"title", "TEXT"},
                        {"body", "TEXT"}, {"price_cents", "INTEGER"}, {"created_at", "INTEGER"}, {"updated_at", "INTEGER"},
                        {"cloud_synced", "INTEGER"}}},
      {"price_patrols", {{"id", "TEXT"}, {"user_id", "TEXT"}, {"platform", "TEXT"}, {"trigger_type", "TEXT"}, {"outcome", "TEXT"},
                         {"message", "TEXT"}, {"item_count", "INTEGER"}, {"started_at", "INTEGER"}, {"finished_at", "INTEGER"},
                         {"created_at", "INTEGER"}, {"updated_at", "INTEGER"}, {"cloud_synced", "INTEGER"}}},
  };
  for (const auto& [table, columns] : expected) {
    std::map<std::string, std::string> actual;
    for (const auto& row : rows(db.get(), "SELECT name, type FROM pragma_table_info('" + table + "')"))
      actual[row[0]] = row[1];
    ASSERT_FALSE(actual.empty()) << "table " << table << " missing";
    for (const auto& [column, type] : columns) {
      auto it = actual.find(column);
      // Has to be an ASSERT, because the next line dereferences the iterator. A missing column
      // therefore ends the test, while a wrong type is recorded and the loop goes on.
      ASSERT_NE(it, actual.end()) << table << "." << column << " missing";
      // Compares the declared type literally: a column declared INT would fail here even though
      // SQLite stores its values just like those of an INTEGER column.
      EXPECT_EQ(it->second, type) << table << "." << column;
    }
  }

  // The reminder adds user_id where an old database lacks it; every task table has it from the start. The
  // test-mode reset empties the task tables and skips a missing one silently, so each must exist.
  const char* task_tables[] = {"projects", "contacts", "tasks", "nodes", "task_templates", "activity_logs",
                               "voice_records", "task_attachments", "task_types", "daily_reports", "weekly_reports",
                               "monthly_reports", "yearly_reports", "task_tag_assignments", "task_contacts",
                               "task_checklist_items", "reports", "task_defaults"};
  for (const char* table : task_tables) {
    // The count is "0" both when the table is missing and when only the column is, so this single
    // query covers both cases.
    EXPECT_EQ(one(db.get(), std::string("SELECT COUNT(*) FROM pragma_table_info('") + table + "') WHERE name = 'user_id'"),
              "1")
        << table << " lacks user_id";
  }
}

// The services' statements, as they send them, must compile against the schema: a missing column, a missing
// rowid or an ON CONFLICT target without a matching unique key fails at prepare time.
TEST_F(MigrationTest, StatementsOfTheServicesPrepare) {
  auto db = fixture();
  // When a service's SQL changes, its copy here has to change with it, or the test goes on
  // checking the old text. The question marks need no values, since these statements are compiled
  // and never run.
  const char* statements[] = {
      // shared key-value stores
      "SELECT value FROM app_state WHERE key = 'current_user_id'",
      "SELECT (SELECT value FROM app_state WHERE key = 'current_user_id'), (SELECT value FROM app_state WHERE key = 'session_token')",
      "INSERT OR REPLACE INTO app_state (key, value, updated_at) VALUES ('current_user_id', 'e2e-local', ?)",
      "INSERT INTO app_state (key, value, updated_at) VALUES (?, ?, ?)\n                     "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      "INSERT INTO user_settings (user_id, key, value, updated_at) VALUES (?, ?, ?, ?)\n                     "
      "ON CONFLICT (user_id, key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      "SELECT key, value FROM user_settings WHERE user_id = ? AND key IN (?, ?, ?)",
      "DELETE FROM user_settings WHERE key IN (?, ?, ?, ?)",
      "INSERT OR REPLACE INTO users (id, username, status, created_at, updated_at) VALUES ('e2e-local', 'e2e-local', 'active', ?, ?)",
      // reminders
      "SELECT name FROM pragma_table_info(?) WHERE name = ?",
      "UPDATE nodes SET reminded = 0 WHERE user_id = ? AND deleted = 0 AND reminded = 1 AND "
      "COALESCE(notify_minutes_before, -2) != -1 AND (COALESCE(has_time, 1) = 1 OR COALESCE(notify_minutes_before, -1) >= 0) "
      "AND node_time > ? + COALESCE(notify_minutes_before, ?) * 60000",
      "UPDATE nodes SET reminded = 1, updated_at = ? WHERE id IN (SELECT nodes.id FROM nodes JOIN tasks ON tasks.id = nodes.task_id "
      "WHERE nodes.user_id = ? AND tasks.user_id = ? AND nodes.reminded = 0 AND nodes.deleted = 0 AND "
      "(COALESCE(nodes.has_time, 1) = 1 OR COALESCE(nodes.notify_minutes_before, -1) >= 0) AND "
      "COALESCE(nodes.notify_minutes_before, -2) != -1 AND nodes.node_time <= ? - 86400000 AND tasks.status = 'pending' "
      "AND tasks.deleted_at IS NULL)",
      "SELECT nodes.id, nodes.task_id, nodes.node_time, nodes.node_type, tasks.title AS task_title FROM nodes "
      "JOIN tasks ON tasks.id = nodes.task_id WHERE nodes.user_id = ? AND tasks.user_id = ? AND nodes.reminded = 0 AND "
      "nodes.deleted = 0 AND (COALESCE(nodes.has_time, 1) = 1 OR COALESCE(nodes.notify_minutes_before, -1) >= 0) AND "
      "COALESCE(nodes.notify_minutes_before, -2) != -1 AND nodes.node_time <= ? + COALESCE(nodes.notify_minutes_before, ?) * 60000 "
      "AND nodes.node_time > ? - 86400000 AND tasks.status = 'pending' AND tasks.deleted_at IS NULL",
      // legacy node times
      "SELECT node_type, node_time, end_time, has_time, end_has_time FROM nodes WHERE id = ?",
      "UPDATE nodes SET node_type = ?, node_time = ?, end_time = ?, has_time = ?, end_has_time = ?, updated_at = ? WHERE id = ?",
      // clipboard and stash
      "SELECT id, kind, content_text, file_path, thumb_path, meta_json, pinned, created_at FROM island_clipboard "
      "ORDER BY pinned DESC, created_at DESC, rowid DESC",
      "SELECT id, kind, content_text, file_path, thumb_path, meta_json, pinned, created_at FROM island_clipboard "
      "ORDER BY created_at DESC, rowid DESC LIMIT ? OFFSET ?",
      "SELECT id, meta_json FROM island_clipboard\n         WHERE kind = 'text' AND meta_json LIKE '%\"subtype\":\"otp\"%'",
      "UPDATE island_clipboard SET thumb_path = ? WHERE id = ?",
      "UPDATE island_clipboard SET pinned = ? WHERE id = ?",
      "INSERT INTO island_stash (id, kind, path, path_key, created_at, last_used_at)\n         VALUES (?, ?, ?, ?, ?, ?)\n"
      "         ON CONFLICT(path_key) DO UPDATE SET\n           last_used_at = excluded.last_used_at,\n"
      "           kind = excluded.kind,\n           path = excluded.path",
      "SELECT id, kind, path, path_key, created_at, last_used_at FROM island_stash ORDER BY last_used_at DESC, rowid DESC LIMIT ?",
      "UPDATE island_stash SET last_used_at = ? WHERE id = ?",
      // vault index
      "DELETE FROM password_vault WHERE id IN (?,?,?)",
      "INSERT INTO password_vault (id, title, username, url, note, autofilter_json, created_at, updated_at)\n"
      "             VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      // mail
      "SELECT id, email_address, imap_host, imap_port, use_ssl, username, password\n         FROM email_accounts\n"
      "         WHERE deleted = 0 AND (user_id = ? OR user_id IS NULL)",
      // price monitor
      "SELECT key, value FROM price_config",
      "INSERT INTO price_config (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      "SELECT CAST(value AS INTEGER) FROM price_config WHERE key = ?",
      "INSERT INTO price_items (id, user_id, platform, sku_id, title, image_url, status, last_price_cents, last_checked_at, "
      "created_at, updated_at, cloud_synced)\n     VALUES (?, ?, ?, ?, ?, ?, 'active', ?, ?, ?, ?, 0)\n"
      "     ON CONFLICT(platform, sku_id, user_id) DO UPDATE SET\n       title = excluded.title,\n"
      "       image_url = COALESCE(excluded.image_url, price_items.image_url),\n"
      "       status = CASE WHEN price_items.status = 'paused' THEN 'paused' ELSE 'active' END,\n"
      "       last_price_cents = excluded.last_price_cents,\n       last_checked_at = excluded.last_checked_at,\n"
      "       updated_at = excluded.updated_at,\n       cloud_synced = 0",
      "UPDATE price_items SET status = 'missing', updated_at = ?, cloud_synced = 0 WHERE user_id = ? AND platform = ? AND "
      "status = 'active' AND sku_id NOT IN (?,?)",
      "SELECT id, target_price_cents, title, status FROM price_items WHERE user_id = ? AND platform = ? AND sku_id = ?",
      "UPDATE price_items SET target_price_cents = ?, updated_at = ?, cloud_synced = 0 WHERE id = ?",
      "SELECT MIN(price_cents) FROM price_snapshots WHERE item_id = ? AND captured_at = "
      "(SELECT MAX(captured_at) FROM price_snapshots WHERE item_id = ? AND captured_at < ?)",
      "INSERT INTO price_snapshots (id, user_id, item_id, price_cents, price_type, coupon_desc, captured_at, created_at, "
      "updated_at, cloud_synced)\n             VALUES (?, ?, ?, ?, 'cart', NULL, ?, ?, ?, 0)",
      "UPDATE price_snapshots SET price_type = 'checkout', coupon_desc = ? WHERE item_id = ? AND captured_at = ? AND price_type = 'cart'",
      "SELECT COUNT(*) FROM price_alerts WHERE alert_type = 'session_invalid' AND created_at > ? AND title LIKE ?",
      "INSERT INTO price_alerts (item_id, alert_type, title, body, price_cents, created_at) VALUES ('', 'session_invalid', ?, ?, NULL, ?)",
      "INSERT INTO price_alerts (id, user_id, item_id, alert_type, title, body, price_cents, created_at, updated_at, cloud_synced)\n"
      "                 VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0)",
      "INSERT INTO price_patrols (id, user_id, platform, trigger_type, outcome, message, item_count, started_at, finished_at, "
      "created_at, updated_at, cloud_synced)\n         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0)",
  };
  for (const char* sql : statements) {
    sqlite3_stmt* stmt = nullptr;
    // Compiling resolves every table, column and conflict target without touching data. After a
    // failure stmt is null, which sqlite3_finalize accepts, so the loop goes on and reports all
    // broken statements in one run.
    EXPECT_EQ(sqlite3_prepare_v2(db.get(), sql, -1, &stmt, nullptr), SQLITE_OK) << sql << "\n" << sqlite3_errmsg(db.get());
    sqlite3_finalize(stmt);
  }

  // The test-mode reset empties these tables one statement each and would pass over a missing one.
  for (const char* table : {"tasks", "nodes", "task_types", "projects", "contacts", "task_tag_assignments", "task_contacts",
                            "task_checklist_items", "task_attachments", "voice_records", "activity_logs", "reports",
                            "task_defaults", "price_snapshots", "price_alerts", "price_patrols", "price_items"})
    exec(db.get(), std::string("DELETE FROM ") + table);
}

// Upserts must update the one row of their key, never add a second; and a primary key never holds NULL
// (SQLite lets a non-integer primary key be NULL unless it is declared NOT NULL).
TEST_F(MigrationTest, KeysHoldOneRowPerKey) {
  auto db = fixture();
  struct Case {
    const char* name;
    const char* upsert;  // run twice
    const char* count;
  };
  // The island_stash and price_items upserts make a new random id on each run. The second run
  // therefore cannot collide on the id, and only the unique key named in ON CONFLICT can merge the
  // two rows. Several counts take in the whole table, so they also rely on the migrations leaving
  // no other rows there; app_state is filtered by key because two cases share it.
  const Case cases[] = {
      {"app_state",
       "INSERT INTO app_state (key, value, updated_at) VALUES ('k', 'v', 1) "
       "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
       "SELECT COUNT(*) FROM app_state WHERE key = 'k'"},
      {"app_state replace", "INSERT OR REPLACE INTO app_state (key, value, updated_at) VALUES ('r', 'v', 1)",
       "SELECT COUNT(*) FROM app_state WHERE key = 'r'"},
      {"user_settings",
       "INSERT INTO user_settings (user_id, key, value, updated_at) VALUES ('u', 'k', 'v', 1) "
       "ON CONFLICT (user_id, key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
       "SELECT COUNT(*) FROM user_settings"},
      {"users", "INSERT OR REPLACE INTO users (id, username, status, created_at, updated_at) VALUES ('e2e-local', 'e2e-local', 'active', 1, 1)",
       "SELECT COUNT(*) FROM users"},
      {"island_stash root key",
       "INSERT INTO island_stash (id, kind, path, path_key, created_at, last_used_at) VALUES "
       "(lower(hex(randomblob(4))), 'folder', '/', '', 1, 2) ON CONFLICT(path_key) DO UPDATE SET last_used_at = excluded.last_used_at",
       "SELECT COUNT(*) FROM island_stash"},
      {"price_items",
       "INSERT INTO price_items (id, user_id, platform, sku_id, title, status, created_at, updated_at, cloud_synced) VALUES "
       "(lower(hex(randomblob(4))), 'u', 'jd', '100', 'x', 'active', 1, 1, 0) ON CONFLICT(platform, sku_id, user_id) DO UPDATE SET "
       "title = excluded.title",
       "SELECT COUNT(*) FROM price_items"},
      {"price_config", "INSERT INTO price_config (key, value) VALUES ('enabled', 'true') ON CONFLICT(key) DO UPDATE SET value = excluded.value",
       "SELECT COUNT(*) FROM price_config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(db.get(), c.upsert);
    // The first run inserts and this one has to meet the existing key. If INSERT OR REPLACE found
    // no unique key to collide with, it would simply add a row and the count would be "2".
    exec(db.get(), c.upsert);
    EXPECT_EQ(one(db.get(), c.count), "1");
  }

  // Over every table of the schema, not just those above.
  const auto nullable_keys =
      rows(db.get(),
           "SELECT m.name, p.name FROM sqlite_master AS m JOIN pragma_table_info(m.name) AS p "
           "WHERE m.type = 'table' AND p.pk > 0 AND p.\"notnull\" = 0 AND p.type <> 'INTEGER'");
  // A key column declared TEXT PRIMARY KEY without NOT NULL has notnull = 0 and is listed. INTEGER
  // is left out because a lone INTEGER PRIMARY KEY is the rowid, which is never NULL. The message
  // calls front() only when the check fails, and then there is a first row to name.
  EXPECT_TRUE(nullable_keys.empty()) << nullable_keys.front()[0] << "." << nullable_keys.front()[1] << " may be NULL";
}

// The session alert is inserted with six columns only; the schema gives it a row id of the monitor's form, the
// current user (as the price readers resolve it) and the row times, so it shows up under the per-user filter.
TEST_F(MigrationTest, SessionAlertWithoutIdGetsRowDefaults) {
  auto db = fixture();
  // Sends the same six columns as the session alert among the statements above. The title is
  // pasted into the SQL text, so it must not contain a single quote.
  const auto insert = [&](const char* title) {
    exec(db.get(), std::string("INSERT INTO price_alerts (item_id, alert_type, title, body, price_cents, created_at) "
                               "VALUES ('', 'session_invalid', '") + title + "', '请重新登录', NULL, 1700000000123)");
  };
  insert("京东登录态失效");          // no current user: 'local'
  exec(db.get(), "INSERT INTO app_state (key, value, updated_at) VALUES ('current_user_id', NULL, 1)");
  insert("京东登录态失效 NULL 用户");  // NULL value: 'local'
  // An UPDATE is enough from here on, because the NULL case has already created the row for this
  // key.
  exec(db.get(), "UPDATE app_state SET value = 'u-42' WHERE key = 'current_user_id'");
  insert("淘宝登录态失效");
  exec(db.get(), "UPDATE app_state SET value = '' WHERE key = 'current_user_id'");
  insert("淘宝登录态失效 空用户");      // an empty id is kept, as the readers keep it

  // The rowid order is the order of insertion, which lets row i be compared with users[i]. The ids
  // could not give that order reliably, as they end in letters and digits of no known sequence.
  const auto got = rows(db.get(), "SELECT id, user_id, updated_at, cloud_synced, item_id, price_cents FROM price_alerts ORDER BY rowid");
  // Stops the test on any other count, since the loop below uses the row number as an index into
  // the four expected users.
  ASSERT_EQ(got.size(), 4u);
  const std::vector<std::string> users = {"local", "local", "u-42", ""};
  // Thirteen digits, a hyphen and six lower-case letters or digits; regex_match requires the whole
  // id to fit. The explicit id used further down, 1700000000000-abcdef, has the same form.
  const std::regex id_form("[0-9]{13}-[0-9a-z]{6}");
  std::set<std::string> ids;
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(std::regex_match(got[i][0], id_form)) << got[i][0];
    ids.insert(got[i][0]);
    EXPECT_EQ(got[i][1], users[i]);
    // The insert gives created_at but no updated_at, so the schema has to copy the former. The
    // time of the insert would be a different number.
    EXPECT_EQ(got[i][2], "1700000000123");
    EXPECT_EQ(got[i][3], "0");
    EXPECT_EQ(got[i][4], "");
    EXPECT_EQ(got[i][5], "NULL");
  }
  // All four rows have the same created_at, yet their ids must differ; a repeated id would have
  // left the set smaller than four.
  EXPECT_EQ(ids.size(), 4u);

  // A complete insert keeps what it gives.
  exec(db.get(),
       "INSERT INTO price_alerts (id, user_id, item_id, alert_type, title, body, price_cents, created_at, updated_at, cloud_synced) "
       "VALUES ('1700000000000-abcdef', 'u-7', 'i1', 'target_hit', 't', 'b', 1990, 5, 6, 0)");
  // The values are chosen to expose a default that overwrites given data: u-7 is not the current
  // user, and updated_at is 6 while created_at is 5, so a copied creation time would read "5".
  EXPECT_EQ(rows(db.get(), "SELECT user_id, updated_at FROM price_alerts WHERE id = '1700000000000-abcdef'"),
            (std::vector<std::vector<std::string>>{{"u-7", "6"}}));
}

}  // namespace
