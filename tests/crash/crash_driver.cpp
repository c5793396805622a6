// The child of the crash trials: prepares the fixture folder, performs one database-file operation, the
// hot-patch install, the start that bans an unconfirmed patch, a log record that rotates the log files
// or the saving of attachments (one over an earlier file, or all into a folder) on it (with the task database loaded as the front end loads it, its write-ahead log live) so that the
// trial runner can kill it at any moment, and plays the restart that follows a kill. HOME and the XDG
// variables name the trial's folder.
//
//   crash_driver prepare            the fixture databases, state files and patches
//   crash_driver run <operation>    puts the operation's own fixture in place where it has one, prints
//                                   "armed", performs it, prints "steps <n> ok" or "steps <n> error <text>"
//   crash_driver restart <operation> removes leftovers, writes to the database, performs the operation again
//   crash_driver start              one start as far as the patch goes (hotpatch_trial.hpp)
//   crash_driver check              the update check against a feed offering the new patch
//
// The host part of the temporaries' mark comes from CRASH_MACHINE_ID_FILE and CRASH_HOST_NAME when set,
// so a trial can rename the host between the kill and the restart. The autostart entry's enable is
// killed too: "autostart_enable" restarts with a start of the program's autostart facility,
// "autostart_disable" with a disable, each of which removes what the kill left.
#include <dlfcn.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <fmt/format.h>

#include "crash/attachment_trial.hpp"
#include "crash/hotpatch_trial.hpp"
#include "crash/log_trial.hpp"
#include "db/pool.hpp"
#include "framework/autostart.hpp"
#include "framework/sql/facility.hpp"
#include "framework/sql/instances.hpp"
#include "dispatch/invoke.hpp"
#include "shell/commands_registry.hpp"
#include "support/fixture_db.hpp"
#include "support/test_app.hpp"
#include "taskdata/backup.hpp"
#include "taskdata/db_location.hpp"
#include "taskdata/leftovers.hpp"
#include "taskdata/relocation.hpp"
#include "taskdata/sync.hpp"

namespace fs = std::filesystem;
using namespace quillmere;

namespace {

fs::path config_dir() { return fs::path(std::getenv("XDG_CONFIG_HOME")) / "com.quillmere.app"; }
fs::path data_home() { return fs::path(std::getenv("XDG_DATA_HOME")); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "crash_driver: %s\n", what.c_str());
  std::_Exit(2);
}

void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) die(error ? error : "sql");
}

// A database with the program's schema whose last `in_log` of `count` rows are only in its write-ahead
// log: copied aside while the writer still had it open, as a kill leaves a live database.
void make_database(const fs::path& file, const std::string& prefix, int count, int in_log) {
  const fs::path scratch = file.parent_path() / (".scratch-" + prefix);
  fs::create_directories(scratch);
  const fs::path db_file = scratch / "quillmere.db";
  if (auto made = testing::make_fixture_db(db_file); !made) die(made.error());
  sqlite3* db = nullptr;
  if (sqlite3_open(db_file.c_str(), &db) != SQLITE_OK) die("open");
  exec(db, "PRAGMA wal_autocheckpoint=0");
  auto insert = [&](int from, int to) {
    exec(db, fmt::format("WITH RECURSIVE c(x) AS (SELECT {} UNION ALL SELECT x + 1 FROM c WHERE x < {}) "
                         "INSERT INTO tasks (id, user_id, title, created_at) "
                         "SELECT '{}' || x, 'local', 'title ' || x || ' ' || hex(randomblob(40)), x FROM c;"
                         "WITH RECURSIVE c(x) AS (SELECT {} UNION ALL SELECT x + 1 FROM c WHERE x < {}) "
                         "INSERT INTO nodes (id, task_id, user_id, node_time) SELECT 'n-{}' || x, '{}' || x, 'local', x FROM c",
                         from, to, prefix, from, to, prefix, prefix));
  };
  insert(1, count - in_log);
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  if (in_log > 0) insert(count - in_log + 1, count);
  fs::copy_file(db_file, file, fs::copy_options::overwrite_existing);
  if (in_log > 0) fs::copy_file(db_file.string() + "-wal", file.string() + "-wal", fs::copy_options::overwrite_existing);
  sqlite3_close(db);
  fs::remove_all(scratch);
}

void write_text(const fs::path& file, const std::string& text) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) die("write " + file.string());
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

void prepare() {
  const fs::path cfg = config_dir();
  for (const char* sub : {"", "backups", "moved", "remote"}) fs::create_directories(cfg / sub);
  make_database(cfg / "quillmere.db", "live-", 160, 60);
  make_database(cfg / "backups/quillmere-backup.db", "old-", 40, 0);
  make_database(cfg / "saved.db", "saved-", 120, 50);
  make_database(cfg / "moved/quillmere.db", "moved-", 30, 10);
  make_database(cfg / "remote/quillmere.db", "remote-", 90, 40);
  write_text(cfg / "db_config.json",
             quillmere::taskdata::serialize_db_config(quillmere::taskdata::DbConfig{std::nullopt, 1700000000000, "device-crash"}));
  write_text(cfg / "quillmere.sync.json",
             quillmere::taskdata::serialize_sync_meta(quillmere::taskdata::SyncMeta{1700000000000, "device-other", 3}));
  crash::prepare_hotpatch(std::getenv("HOME"));
  crash::prepare_attachments(std::getenv("HOME"));
}

using Operation = std::function<Status()>;
// Builds what the operation needs before it is armed (its own fixture only when `fixture`) and answers it.
using Prepare = std::function<Operation(const framework::App&, bool fixture)>;

Prepare on_app(std::function<Status(const framework::App&)> op) {
  return [op](const framework::App& app, bool) -> Operation { return [op, &app] { return op(app); }; };
}

framework::autostart::AutoLaunch launcher(const framework::App& app) {
  return framework::autostart::AutoLaunch(app.context().identifier, "羽澜 Quillmere", "/usr/bin/quillmere",
                                          {"--autostart"});
}

Status enable_autostart(const framework::App& app) { return launcher(app).enable(); }

const std::map<std::string, Prepare>& operations() {
  static const std::map<std::string, Prepare> table = {
      {"backup", on_app([](const framework::App& app) {
         return quillmere::taskdata::backup_database(app, (config_dir() / "backups/quillmere-backup.db").string());
       })},
      {"restore", on_app([](const framework::App& app) {
         return quillmere::taskdata::restore_database(app, (config_dir() / "saved.db").string());
       })},
      {"blank", on_app([](const framework::App& app) { return quillmere::taskdata::create_blank_database(app); })},
      {"relocate", on_app([](const framework::App& app) {
         return quillmere::taskdata::set_db_directory(app, (config_dir() / "moved").string());
       })},
      {"sync_remote", on_app([](const framework::App& app) {
         return quillmere::taskdata::resolve_sync_conflict(app, true, (config_dir() / "remote/quillmere.db").string());
       })},
      {"sync_local", on_app([](const framework::App& app) {
         return quillmere::taskdata::resolve_sync_conflict(app, false, (config_dir() / "remote/quillmere.db").string());
       })},
      {"hotpatch_install", on_app(crash::install_new_patch)},
      {"hotpatch_guard", [](const framework::App&, bool fixture) -> Operation {
         if (fixture) crash::prepare_guard(std::getenv("HOME"));
         auto start = std::make_shared<testing::TestApp>(crash::start_app());
         return [start]() -> Status {
           crash::run_start(*start);
           return {};
         };
       }},
      {"autostart_enable", on_app(enable_autostart)},
      {"autostart_disable", on_app(enable_autostart)},
      {"log_rotation", [](const framework::App& app, bool fixture) -> Operation {
         if (fixture) crash::prepare_logs(data_home());
         return [&app] { return crash::write_log_record(app); };
       }},
      {"attachment_save", on_app([](const framework::App&) { return crash::save_one_attachment(std::getenv("HOME")); })},
      {"attachments_save_all",
       on_app([](const framework::App&) { return crash::save_all_attachments(std::getenv("HOME")); })},
  };
  return table;
}

testing::TestApp build_app(bool with_autostart = false) {
  auto ctx = testing::minimal_context({testing::app_window("main")});
  ctx.plugins = {{"sql", {{"preload", nlohmann::json::array()}}}};
  framework::Builder builder;
  builder.plugin("sql", framework::sql::facility());
  if (with_autostart) builder.plugin("autostart", framework::autostart::facility({"--autostart"}));
  builder.invoke_handler(quillmere::shell::invoke_handler);
  auto t = testing::make_test_app(std::move(builder), std::move(ctx));
  if (!t.app) die("the app could not be built");
  auto preloaded = t.app->state<framework::sql::PreloadState>();
  if (!preloaded || !preloaded->done.wait_for(std::chrono::seconds(10))) die("no preload");
  return t;
}

// The front end's pool on the live database, when there is one.
std::shared_ptr<db::Pool> load_live(const framework::App& app) {
  auto path = quillmere::taskdata::db_file_path(app);
  auto key = quillmere::taskdata::db_connection_string(app);
  if (!path || !key) die("no database path");
  if (!fs::exists(*path)) return nullptr;
  auto pool = app.state<framework::sql::DbInstances>()->load(*key, *path, framework::sql::pool_options(true));
  if (!pool) die(pool.error());
  return *pool;
}

int run(const std::string& name) {
  auto op = operations().find(name);
  if (op == operations().end()) die("unknown operation " + name);
  auto t = build_app();
  auto pool = load_live(*t.app);
  if (pool && !pool->query_one("SELECT count(*) AS n FROM tasks")) die("the live database cannot be read");
  Operation perform = op->second(*t.app, true);
  using Arm = void (*)();
  using Disarm = long (*)();
  auto arm = reinterpret_cast<Arm>(dlsym(RTLD_DEFAULT, "crash_shim_arm"));
  auto disarm = reinterpret_cast<Disarm>(dlsym(RTLD_DEFAULT, "crash_shim_disarm"));
  std::fputs("armed\n", stdout);
  std::fflush(stdout);
  if (arm) arm();
  Status done = perform();
  long steps = disarm ? disarm() : -1;
  std::printf("steps %ld %s\n", steps, done ? "ok" : ("error " + done.error()).c_str());
  std::fflush(stdout);
  t.app->state<framework::sql::DbInstances>()->close_all();
  std::_Exit(done ? 0 : 1);
}

int restart(const std::string& name) {
  auto op = operations().find(name);
  if (op == operations().end()) die("unknown operation " + name);
  if (name == "autostart_enable" || name == "autostart_disable") {
    // Only the start, or only the disable: the next enable would replace the temporary anyway.
    auto t = build_app(name == "autostart_enable");
    if (name == "autostart_disable") {
      if (auto off = launcher(*t.app).disable(); !off) die("disable fails after the kill: " + off.error());
    }
    std::puts("restarted");
    std::fflush(stdout);
    std::_Exit(0);
  }
  auto t = build_app();
  quillmere::taskdata::remove_leftovers_at_start(*t.app);
  if (auto pool = load_live(*t.app)) {
    if (auto wrote = pool->execute("CREATE TABLE IF NOT EXISTS restart_probe (x); INSERT INTO restart_probe VALUES (1)");
        !wrote)
      die("the restarted database cannot be written: " + wrote.error());
  }
  Status again = op->second(*t.app, false)();
  t.app->state<framework::sql::DbInstances>()->close_all();
  if (!again) die("the operation fails after the restart: " + again.error());
  std::puts("restarted");
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("XDG_CONFIG_HOME")) die("XDG_CONFIG_HOME is not set");
  const char* machine_id = std::getenv("CRASH_MACHINE_ID_FILE");
  const char* host_name = std::getenv("CRASH_HOST_NAME");
  if (machine_id || host_name)
    quillmere::taskdata::set_host_sources(
        {machine_id ? std::vector<fs::path>{machine_id} : std::vector<fs::path>{"/etc/machine-id", "/var/lib/dbus/machine-id"},
         host_name ? std::optional<std::string>(host_name) : std::nullopt});
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "prepare") {
    prepare();
    return 0;
  }
  if (mode == "run" && argc > 2) return run(argv[2]);
  if (mode == "restart" && argc > 2) return restart(argv[2]);
  if (mode == "start") return crash::play_start();
  if (mode == "check") return crash::play_check();
  die("usage: crash_driver prepare | run <operation> | restart <operation> | start | check");
}
