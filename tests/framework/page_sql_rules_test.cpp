// What a page's SQL may do, through the permission check on the headless backend: the attacks on native
// pointers, process-wide settings, hidden tables and files are refused with their reason and the program
// goes on; `load` opens the app's own database wherever it is, the preload and the write scope only; ATTACH
// and `load` open the very file they checked while a link flips; endless page statements stop at the
// deadline while the native side keeps its connections; the front end's own migrations run unchanged.
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/permissions.hpp"
#include "db/temp_dir.hpp"
#include "framework/sql/facility.hpp"
#include "framework/sql/instances.hpp"
#include "framework/sql/page_rules.hpp"
#include "support/fixture_db.hpp"
#include "support/test_app.hpp"

namespace qf = quillmere::framework;
namespace sql = quillmere::framework::sql;
namespace perm = quillmere::config::permissions;
namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

// The endless-statement test expects the error text to say "1 s", so this value and that text
// change together.
constexpr auto kDeadline = 1000ms;

// Builds a database directly through SQLite, outside the page rules. It returns void because
// gtest's fatal assertions expand to a plain return, which also means that a failure here ends
// only this helper and not the test that called it.
void make_db(const fs::path& file, const std::string& sql) {
  fs::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets its own temporary home and an app whose sql facility uses the real file
// permission check. Commands go through call() as a named window; run() and alive() build on it
// and address whatever database app_db_ names at that moment.
class PageSqlRules : public ::testing::Test {
 protected:
  void SetUp() override {
    app_db_ = config_ / "quillmere.db";
    sql::PageLimits limits;
    limits.deadline = kDeadline;
    // The lambda reads app_db_ each time the rules ask, so a test moves the app's database simply
    // by assigning the member. It captures this, so the fixture has to outlive the app.
    limits.app_database = [this](const qf::App&) -> quillmere::Result<fs::path> { return app_db_; };
    qf::Builder builder;
    builder.plugin("sql", sql::facility(perm::check_sql_file, std::move(limits)));
    auto ctx = quillmere::testing::minimal_context();
    // The preload key is relative and resolves against the app's config folder, which is why the
    // file is made in config_ below.
    ctx.plugins = {{"sql", {{"preload", json::array({"sqlite:preloaded.db"})}}}};
    fs::create_directories(config_);
    // The file and its row are made before the app starts, because preloading opens it; a later
    // test reads the 7 back without any load of its own.
    make_db(config_ / "preloaded.db", "CREATE TABLE p(x); INSERT INTO p VALUES (7);");
    t_ = quillmere::testing::make_test_app(std::move(builder), std::move(ctx));
    ASSERT_TRUE(t_.app);
    perm::install(*t_.app);
    // The two windows have different rights: main may open a new file under data_, while
    // dynamic-island is refused one in the same folder.
    for (auto label : {"main", "dynamic-island"})
      ASSERT_TRUE(t_.app->create_window(quillmere::testing::app_window(label)).has_value());
    // Preloading can still be running when the app is already there. Without this wait a test
    // could ask for preloaded.db before its pool exists.
    ASSERT_TRUE(t_.app->state<sql::PreloadState>()->done.wait_for(10s));
    instances_ = t_.app->state<sql::DbInstances>();
  }

  // Sends the command as a page would, so "load" becomes "plugin:sql|load", and the label decides
  // whose permissions count. The 30 s bound lies far above the 1 s statement deadline, so a
  // stopped statement comes back as its own error and not as a timeout of the test.
  quillmere::Result<json> call(const std::string& command, json args, const std::string& label = "main") {
    return t_.backend->call(label, "plugin:sql|" + command, std::move(args), {}, 30s);
  }
  // An unexpected success becomes a text such as "<answered 1>", so a HasSubstr check on the
  // reason fails and prints what the page was given.
  std::string error_of(const std::string& command, json args, const std::string& label = "main") {
    auto r = call(command, std::move(args), label);
    return r ? "<answered " + r->dump() + ">" : r.error();
  }
  // Worked out anew on each call, so the key follows app_db_ when a test moves the database.
  std::string key() const { return "sqlite:" + app_db_.string(); }
  quillmere::Result<json> run(const std::string& query, json values = json::array()) {
    return call("execute", {{"db", key()}, {"query", query}, {"values", std::move(values)}});
  }
  // False when the call fails and also when the answer is not exactly one row with one = 1. It
  // needs the database under key() to be loaded first.
  bool alive() {
    auto r = call("select", {{"db", key()}, {"query", "SELECT 1 AS one"}});
    return r && *r == json::parse(R"([{"one":1}])");
  }

  // The order of these members matters. config_ and data_ are computed from home_, so it has to
  // come first; and since members are destroyed in reverse, instances_ and the app are released
  // before the temporary folders they use.
  quillmere::testing::TempHome home_;
  quillmere::testing::TempDir outside_{"qm-page-rules"};
  fs::path config_ = home_.root() / ".config/com.quillmere.app";
  fs::path data_ = home_.root() / ".local/share/com.quillmere.app";
  fs::path app_db_;
  quillmere::testing::TestApp t_;
  std::shared_ptr<sql::DbInstances> instances_;
};

TEST_F(PageSqlRules, AttacksAreRefusedWithTheirReasonAndTheProgramGoesOn) {
  // Opens the pool under this key; the execute and select calls below name the same key.
  ASSERT_TRUE(call("load", {{"db", key()}}));
  // The table must exist so that the last case, which inserts into t first, fails on its second
  // statement and not on a missing table.
  ASSERT_TRUE(run("CREATE TABLE t(x)"));
  const std::string out = outside_.path().string();
  // The error is a part of the expected message: the full wording where a rule is first met, and
  // only the name that has to appear in later cases. The values matter too, since a refused
  // function must be refused whether its arguments are literals or bound parameters.
  const struct {
    std::string query;
    json values;
    std::string error;
  } attacks[] = {
      {"SELECT hex(fts3_tokenizer('simple'))", json::array(), "a page may not call the function fts3_tokenizer"},
      {"SELECT fts3_tokenizer('simple', x'4141414141414141')", json::array(), "function fts3_tokenizer"},
      {"SELECT fts3_tokenizer('simple', ?1)", {"AAAAAAAA"}, "function fts3_tokenizer"},
      {"SELECT FTS3_Tokenizer(?1, ?2)", {"porter", "AAAAAAAA"}, "function fts3_tokenizer"},
      {"SELECT load_extension('" + out + "/evil.so')", json::array(), "a page may not call the function load_extension"},
      {"SELECT * FROM sqlite_stmt", json::array(), "a page may not use the table sqlite_stmt"},
      {"SELECT count(*) FROM sqlite_stmt", json::array(), "the table sqlite_stmt"},
      // (Debian's library has no sqlite_dbpage: there the table is missing; elsewhere it is refused.)
      {"SELECT data FROM sqlite_dbpage WHERE pgno = 1", json::array(), "sqlite_dbpage"},
      {"UPDATE sqlite_dbpage SET data = zeroblob(4096) WHERE pgno = 1", json::array(), "sqlite_dbpage"},
      {"SELECT * FROM dbstat", json::array(), "the table dbstat"},
      {"CREATE VIRTUAL TABLE temp.s USING dbstat(main)", json::array(), "virtual table of the module dbstat"},
      {"CREATE VIRTUAL TABLE temp.p USING sqlite_dbpage", json::array(), "of the module sqlite_dbpage"},
      {"CREATE VIRTUAL TABLE temp.k USING fts3tokenize(simple)", json::array(), "of the module fts3tokenize"},
      {"PRAGMA temp_store_directory = '" + out + "'", json::array(), "a page may not use PRAGMA temp_store_directory"},
      {"PRAGMA temp_store_directory", json::array(), "PRAGMA temp_store_directory"},
      {"PRAGMA data_store_directory = '" + out + "'", json::array(), "PRAGMA data_store_directory"},
      {"PRAGMA writable_schema = ON", json::array(), "a page may not use PRAGMA writable_schema"},
      {"PRAGMA main.writable_schema = 1", json::array(), "PRAGMA writable_schema"},
      {"PRAGMA trusted_schema = ON", json::array(), "a page may not set PRAGMA trusted_schema"},
      {"PRAGMA soft_heap_limit = 1", json::array(), "may not set PRAGMA soft_heap_limit"},
      {"PRAGMA hard_heap_limit = 1", json::array(), "may not set PRAGMA hard_heap_limit"},
      {"PRAGMA locking_mode = EXCLUSIVE", json::array(), "may not set PRAGMA locking_mode"},
      {"PRAGMA journal_mode = DELETE", json::array(), "may not set PRAGMA journal_mode"},
      {"SELECT * FROM pragma_temp_store_directory", json::array(), "temp_store_directory"},
      // A refusal anywhere in a text of several statements stops it there.
      {"INSERT INTO t VALUES (1); SELECT fts3_tokenizer('simple')", json::array(), "function fts3_tokenizer"},
  };
  // Every text goes through both commands, because a rule that held for execute alone would still
  // let select run the same statement.
  for (const auto& a : attacks) {
    EXPECT_THAT(error_of("execute", {{"db", key()}, {"query", a.query}, {"values", a.values}}), HasSubstr(a.error))
        << a.query;
    EXPECT_THAT(error_of("select", {{"db", key()}, {"query", a.query}, {"values", a.values}}), HasSubstr(a.error))
        << a.query;
    // Checked after each case and fatal, so the run stops at the first statement that left the
    // database unable to answer, with its text in the message.
    ASSERT_TRUE(alive()) << a.query;
  }
  // Refused also where the library has the raw-page table.
  EXPECT_TRUE(sql::page_action_refusal(SQLITE_READ, "sqlite_dbpage", "data"));
  // The upper-case spelling shows that table names are matched without regard to case, as SQLite
  // itself does.
  EXPECT_TRUE(sql::page_action_refusal(SQLITE_UPDATE, "SQLITE_DBPAGE", "data"));
  EXPECT_EQ(sqlite3_temp_directory, nullptr);
  EXPECT_EQ(sqlite3_data_directory, nullptr);
  EXPECT_TRUE(fs::is_empty(outside_.path()));

  // What pages may do: full-text tables with the built-in tokenizers, reads of harmless settings.
  ASSERT_TRUE(run("CREATE VIRTUAL TABLE temp.f USING fts3(x, tokenize=simple)"));
  ASSERT_TRUE(run("INSERT INTO temp.f VALUES ('quarterly report')"));
  EXPECT_EQ(call("select", {{"db", key()}, {"query", "SELECT x FROM temp.f WHERE f MATCH 'report'"}}),
            json::parse(R"([{"x":"quarterly report"}])"));
  EXPECT_EQ(call("select", {{"db", key()}, {"query", "PRAGMA journal_mode"}}), json::parse(R"([{"journal_mode":"wal"}])"));
  EXPECT_EQ(call("select", {{"db", key()}, {"query", "SELECT * FROM pragma_trusted_schema"}}),
            json::parse(R"([{"trusted_schema":0}])"));
  // The native side's own statements on the pool are not held to the page rules.
  auto pool = instances_->get(key());
  ASSERT_TRUE(pool);
  // A page was refused this very table above, so an answer here shows that the rules bind page
  // calls and not the pool as a whole.
  auto native = pool->query("SELECT count(*) FROM sqlite_stmt");
  EXPECT_TRUE(native) << native.error();
}

// A refusal has to come before anything is opened: it may leave neither a new file, nor a changed
// one, nor a pool under the refused key.
TEST_F(PageSqlRules, LoadOpensTheAppDatabaseThePreloadAndTheWriteScopeOnly) {
  const fs::path home = home_.root();
  fs::create_directories(home / ".ssh");
  fs::create_directories(home / ".config/autostart");
  const fs::path shared = outside_ / "shared";
  fs::create_directories(shared);
  { std::ofstream(home / "empty.txt"); }
  // Relative keys start in the config folder, so "../u4.db" means .config/u4.db, and
  // "sub/../../u5.db" goes down one level and up two to reach .config/u5.db. Both leave the app's
  // folder and must be refused once the dots are resolved.
  const struct {
    std::string key;
    fs::path file;  // must be left as it was
  } refused[] = {
      {"sqlite:" + (home / ".ssh/authorized_keys").string(), home / ".ssh/authorized_keys"},
      {"sqlite:" + (home / ".config/autostart/evil.desktop").string(), home / ".config/autostart/evil.desktop"},
      {"sqlite:" + (home / ".gitconfig").string(), home / ".gitconfig"},
      {"sqlite:" + (shared / "quillmere.db.bak.99").string(), shared / "quillmere.db.bak.99"},
      {"sqlite:" + (home / "empty.txt").string(), home / "empty.txt"},
      {"sqlite:../u4.db", home / ".config/u4.db"},
      {"sqlite:sub/../../u5.db", home / ".config/u5.db"},
  };
  for (const auto& r : refused) {
    // Taken before the calls, since only empty.txt exists at this point; the other paths must
    // still be absent afterwards.
    const bool existed = fs::exists(r.file);
    EXPECT_THAT(error_of("load", {{"db", r.key}}), HasSubstr("refused: forbidden path: ")) << r.key;
    EXPECT_THAT(error_of("load", {{"db", r.key}}, "dynamic-island"), HasSubstr("refused: forbidden path: ")) << r.key;
    EXPECT_EQ(fs::exists(r.file), existed) << r.key;
    // SQLite treats an empty file as a new database and would write its header there, so a size of
    // 0 shows that nothing was written.
    if (existed) EXPECT_EQ(fs::file_size(r.file), 0u) << r.key;
    EXPECT_EQ(instances_->get(r.key), nullptr) << r.key;
  }

  // The app's database where the user put it (a folder outside the app folders, as after
  // set_db_directory_path), from either window; the preloaded one; a file in the main window's write scope.
  app_db_ = shared / "quillmere.db";
  // A successful load answers with the key it was given.
  EXPECT_EQ(call("load", {{"db", key()}}), json(key()));
  EXPECT_TRUE(run("CREATE TABLE tasks(id INTEGER PRIMARY KEY)"));
  EXPECT_EQ(call("load", {{"db", key()}}, "dynamic-island"), json(key()));
  // This select comes before any load of the key in this test, so the pool it uses can only come
  // from the preload.
  EXPECT_EQ(call("select", {{"db", "sqlite:preloaded.db"}, {"query", "SELECT x FROM p"}}, "dynamic-island"),
            json::parse(R"([{"x":7}])"));
  EXPECT_EQ(call("load", {{"db", "sqlite:preloaded.db"}}, "dynamic-island"), json("sqlite:preloaded.db"));
  const std::string notes = "sqlite:" + (data_ / "notes.db").string();
  fs::create_directories(data_);
  EXPECT_EQ(call("load", {{"db", notes}}), json(notes));
  // The main window has just opened notes.db in this same folder, so the window's label alone
  // makes the difference here.
  EXPECT_THAT(error_of("load", {{"db", "sqlite:" + (data_ / "island.db").string()}}, "dynamic-island"),
              HasSubstr("refused: forbidden path: "));
  EXPECT_FALSE(fs::exists(data_ / "island.db"));
  // Once the database has moved on, its old folder is any other folder.
  app_db_ = config_ / "quillmere.db";
  EXPECT_THAT(error_of("load", {{"db", "sqlite:" + (shared / "other.db").string()}}), HasSubstr("forbidden path"));
  EXPECT_FALSE(fs::exists(shared / "other.db"));
}

// Both databases have the same table and column and differ only in the stored value, so one query
// tells which file was really opened, whatever the link pointed to when the path was checked.
TEST_F(PageSqlRules, AttachAndLoadOpenTheVeryFileTheyChecked) {
  // The jar lies below data_, where the main window may open other files, so its refusal comes
  // from a rule that is stronger than the write scope.
  const fs::path jar = data_ / "price-monitor/jd-profile/cookies";
  make_db(jar, "CREATE TABLE moz_cookies(value TEXT); INSERT INTO moz_cookies VALUES ('shop-session-secret');");
  const fs::path harmless = data_ / "harmless.db";
  make_db(harmless, "CREATE TABLE moz_cookies(value TEXT); INSERT INTO moz_cookies VALUES ('harmless');");
  const fs::path race = data_ / "race.db";
  fs::create_symlink(harmless, race);
  ASSERT_TRUE(call("load", {{"db", key()}}));

  std::atomic<bool> stop{false};
  // The new link is made under a second name and then renamed over race.db. Rename replaces the
  // target in one step, so readers find either the old link or the new one and never a gap. The
  // error_code overloads matter because an exception leaving this thread would end the process.
  std::thread flipper([&] {
    const fs::path next = data_ / "race.next";
    for (bool to_jar = true; !stop.load(); to_jar = !to_jar) {
      std::error_code ec;
      // create_symlink fails when the name is taken, so a link left by a failed rename has to go
      // first.
      fs::remove(next, ec);
      fs::create_symlink(to_jar ? jar : harmless, next, ec);
      fs::rename(next, race, ec);
    }
  });
  // Only recorded, not asserted: how often the harmless file is met depends on thread timing.
  int read_harmless = 0;
  // Each round has two permitted outcomes for ATTACH and for load: a refusal, or an open that
  // yields the harmless value. The many rounds let the flip fall at different moments between
  // check and open.
  for (int round = 0; round < 300; ++round) {
    auto attached = run("ATTACH '" + race.string() + "' AS r");
    if (attached) {
      // A failed select is tolerated, but rows that do come back must be the harmless ones.
      auto rows = call("select", {{"db", key()}, {"query", "SELECT value FROM r.moz_cookies"}});
      if (rows) {
        EXPECT_EQ(*rows, json::parse(R"([{"value":"harmless"}])")) << round;
        ++read_harmless;
      }
      // The name r has to be free again, or the next round's ATTACH would fail for a reason other
      // than the path.
      ASSERT_TRUE(run("DETACH r"));
    } else {
      EXPECT_THAT(attached.error(), HasSubstr("may not attach this database file")) << round;
    }
    const std::string race_key = "sqlite:" + race.string();
    if (call("load", {{"db", race_key}})) {
      auto rows = call("select", {{"db", race_key}, {"query", "SELECT value FROM moz_cookies"}});
      if (rows) EXPECT_EQ(*rows, json::parse(R"([{"value":"harmless"}])")) << round;
      // Closing drops the pool, so the next round's load has to open the file through the link
      // again.
      ASSERT_TRUE(call("close", {{"db", race_key}}));
    }
  }
  // The flipper loops until it sees this, so it must be set before the join. The checks below need
  // the link to stay still.
  stop = true;
  flipper.join();
  EXPECT_TRUE(alive());
  // Without a flip the harmless file through the link attaches (the jar never does).
  fs::remove(race);
  fs::create_symlink(harmless, race);
  // Attaching and detaching in one text leaves the name r free for the refused attempt that
  // follows.
  EXPECT_TRUE(run("ATTACH '" + race.string() + "' AS r; DETACH r"));
  fs::remove(race);
  fs::create_symlink(jar, race);
  EXPECT_THAT(run("ATTACH '" + race.string() + "' AS r").error(), HasSubstr("forbidden path"));
  RecordProperty("harmless_reads", read_harmless);
}

// Eight statements compete for at most four page connections, so some must wait for a connection
// before they can run. All eight still have to end with the deadline's error.
TEST_F(PageSqlRules, EndlessPageStatementsStopAtTheDeadlineAndNativeCommandsGoOn) {
  ASSERT_TRUE(call("load", {{"db", key()}}));
  auto pool = instances_->get(key());
  ASSERT_TRUE(pool);
  // The recursion has no end condition, so count(*) never gets to return its single row and the
  // statement ends only when it is interrupted.
  const std::string endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c";
  // Sized once and never resized, because the callbacks write into it by reference and index. An
  // empty optional means that no answer has come yet.
  std::vector<std::optional<quillmere::Result<json>>> answers(8);
  for (std::size_t i = 0; i < answers.size(); ++i)
    t_.backend->send("main", "plugin:sql|select", {{"db", key()}, {"query", endless}},
                     [&answers, i](quillmere::Result<json> r) { answers[i] = std::move(r); });
  auto answered = [&] {
    return std::count_if(answers.begin(), answers.end(), [](const auto& a) { return a.has_value(); });
  };
  // Every page connection busy: the native side still has its own.
  ASSERT_TRUE(t_.backend->pump_until([&] { return pool->open_page_connections() == 4; }, 30s));
  // Runs while all four page connections are open, so it would stall if native queries had to
  // share them.
  auto native = pool->query("SELECT count(*) FROM sqlite_master");
  ASSERT_TRUE(native) << native.error();
  // Fewer than eight answers at this point prove that the query returned while page statements
  // were still outstanding.
  EXPECT_LT(answered(), 8) << "the native command waited for the page statements";

  ASSERT_TRUE(t_.backend->pump_until([&] { return answered() == 8; }, 60s));
  for (const auto& a : answers) {
    ASSERT_FALSE(*a);
    // Follows from kDeadline: 1000 ms is reported as 1 s.
    EXPECT_EQ(a->error(), "the statement was stopped: it ran longer than 1 s");
  }
  EXPECT_TRUE(alive());
  EXPECT_LE(pool->open_page_connections(), 4u);
}

TEST_F(PageSqlRules, TheFrontEndsOwnMigrationsAndQueriesRunUnderTheRules) {
  // Assigned before the load, so that both key() and the permission check see the new place.
  app_db_ = outside_ / "chosen/quillmere.db";  // the user's own folder
  // SQLite creates a missing database file but not a missing folder.
  fs::create_directories(app_db_.parent_path());
  ASSERT_TRUE(call("load", {{"db", key()}}));
  auto files = quillmere::testing::migration_files();
  ASSERT_TRUE(files) << files.error();
  for (const auto& file : *files) {
    // The whole file goes out as one text, so its statements share a single transaction. BEGIN
    // IMMEDIATE takes the write lock at the start and not at the first write.
    auto done = run("BEGIN IMMEDIATE;\n" + read_text(file.path) + "\nCOMMIT;");
    ASSERT_TRUE(done) << file.path << ": " << done.error();
  }
  EXPECT_EQ(call("select", {{"db", key()},
                            {"query", "SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'"},
                            {"values", json::array()}}),
            json::parse(R"([{"name":"schema_migrations"}])"));
  auto versions = call("select", {{"db", key()}, {"query", "SELECT version FROM schema_migrations"}});
  ASSERT_TRUE(versions) << versions.error();
  // Each migration file is expected to leave exactly one row, so a file that ran without recording
  // itself shows up here.
  EXPECT_EQ(versions->size(), files->size());
  // The schema's triggers and defaults run for page statements with the schema untrusted.
  auto tables = call("select", {{"db", key()}, {"query", "SELECT count(*) AS n FROM sqlite_master WHERE type = 'trigger'"}});
  ASSERT_TRUE(tables);
  EXPECT_GT(tables->at(0).at("n").get<int>(), 0);
}

}  // namespace
