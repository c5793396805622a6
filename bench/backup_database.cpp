// backup_database on a large task database against the sqlite3 command-line tool's "VACUUM INTO" on the
// same file, side by side in one run: pairs of (program, reference) run alternately and the median of
// the per-pair ratios is the figure. The program's backup is VACUUM INTO as well, written under a
// temporary name, flushed and renamed over the target, so the ratio shows what that safety costs.
//
//   bench_backup_database [--size-mb 200] [--pairs 7] [--sqlite3 <cli>]
//
// Everything lives in a fresh home under the system temp folder, removed at the end.
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/pool.hpp"
#include "framework/sql/facility.hpp"
#include "framework/sql/instances.hpp"
#include "dispatch/invoke.hpp"
#include "shell/commands_registry.hpp"
#include "support/fixture_db.hpp"
#include "support/test_app.hpp"
#include "taskdata/backup.hpp"

namespace fs = std::filesystem;
using namespace quillmere;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_backup_database: %s\n", what.c_str());
  std::exit(2);
}

// The task database grown to about `mb` megabytes of tasks and nodes.
void make_large_database(const fs::path& file, int mb) {
  if (auto made = testing::make_fixture_db(file); !made) die(made.error());
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) die("open");
  // One task with its node takes about 830 bytes with the indexes.
  const int rows = mb * 1210;
  std::string sql = fmt::format(
      "BEGIN;"
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < {0}) "
      "INSERT INTO tasks (id, user_id, title, created_at) SELECT 't-' || x, 'local', hex(randomblob(300)), x FROM c;"
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < {0}) "
      "INSERT INTO nodes (id, task_id, user_id, node_time) SELECT 'n-' || x, 't-' || x, 'local', x FROM c;"
      "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);",
      rows);
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) die(error ? error : "fill");
  sqlite3_close(db);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The earlier output goes inside the timing, as the program's backup replaces its earlier file too
// (freeing a large file's blocks takes time of its own).
double run_cli(const std::string& cli, const fs::path& db, const fs::path& target) {
  const std::string statement = fmt::format("VACUUM INTO '{}'", target.string());
  auto start = Clock::now();
  fs::remove(target);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp(cli.c_str(), cli.c_str(), db.c_str(), statement.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  double took = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the sqlite3 tool failed");
  return took;
}

// The reference's output flushed to the disk, as the program flushes its backup before the rename.
double flush(const fs::path& file) {
  auto start = Clock::now();
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) die("fsync");
  ::close(fd);
  return seconds_since(start);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int size_mb = 200, pairs = 7;
  std::string cli = "sqlite3";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--size-mb") size_mb = std::atoi(argv[i + 1]);
    else if (key == "--pairs") pairs = std::atoi(argv[i + 1]);
    else if (key == "--sqlite3") cli = argv[i + 1];
    else die("unknown option " + key);
  }
  testing::TempHome home;  // the program's configuration folder, in a fresh home
  const fs::path cfg = home.root() / ".config/com.quillmere.app";
  fs::create_directories(cfg);
  const fs::path db = cfg / "quillmere.db";
  std::printf("building a %d MB database...\n", size_mb);
  std::fflush(stdout);
  make_large_database(db, size_mb);
  std::printf("database: %.1f MB\n", fs::file_size(db) / 1e6);

  auto ctx = testing::minimal_context({testing::app_window("main")});
  ctx.plugins = {{"sql", {{"preload", nlohmann::json::array()}}}};
  framework::Builder builder;
  builder.plugin("sql", framework::sql::facility());
  builder.invoke_handler(quillmere::shell::invoke_handler);
  auto t = testing::make_test_app(std::move(builder), std::move(ctx));
  if (!t.app) die("the app could not be built");
  auto instances = t.app->state<framework::sql::DbInstances>();
  auto pool = instances->load("sqlite:" + db.string(), db, framework::sql::pool_options(true));
  if (!pool) die(pool.error());

  const fs::path ours = cfg / "backups/bench-program.db", theirs = cfg / "backups/bench-reference.db";
  fs::create_directories(ours.parent_path());
  // One uncounted round each warms the page cache.
  if (auto r = quillmere::taskdata::backup_database(*t.app, ours.string()); !r) die(r.error());
  run_cli(cli, db, theirs);

  std::vector<double> program, reference, flushed, ratios, flushed_ratios;
  for (int i = 0; i < pairs; ++i) {
    // Alternating which one goes first, so neither always finds the other's dirty pages being written.
    double p = 0, q = 0, f = 0;
    auto ours_once = [&] {
      auto start = Clock::now();
      if (auto r = quillmere::taskdata::backup_database(*t.app, ours.string()); !r) die(r.error());
      p = seconds_since(start);
    };
    auto theirs_once = [&] {
      q = run_cli(cli, db, theirs);
      f = q + flush(theirs);
    };
    if (i % 2 == 0) {
      ours_once();
      theirs_once();
    } else {
      theirs_once();
      ours_once();
    }
    program.push_back(p);
    reference.push_back(q);
    flushed.push_back(f);
    ratios.push_back(p / q);
    flushed_ratios.push_back(p / f);
    std::printf("pair %d: program %.3f s, reference %.3f s (%.3f s flushed), ratio %.2f (%.2f)\n", i + 1, p, q, f,
                p / q, p / f);
    std::fflush(stdout);
  }
  std::printf("median: program %.3f s, reference %.3f s, ratio %.2f (min %.2f, max %.2f)\n", median(program),
              median(reference), median(ratios), *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()));
  std::printf("against the reference with its output flushed: %.3f s, ratio %.2f (min %.2f, max %.2f)\n",
              median(flushed), median(flushed_ratios),
              *std::min_element(flushed_ratios.begin(), flushed_ratios.end()),
              *std::max_element(flushed_ratios.begin(), flushed_ratios.end()));
  (*pool)->close();
  return 0;
}
