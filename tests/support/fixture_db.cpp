/*
 * Creates a SQLite database by running the SQL files named in the migrations manifest, in the
 * order it lists them. The connection is configured before the first file runs and is closed on
 * return, so what remains is the file on disk. Each step passes its error up as text, and the
 * first failure ends the work.
 */
#include "support/fixture_db.hpp"

#include <sqlite3.h>

#include <fmt/format.h>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

namespace quillmere::testing {
namespace {

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

// Read in binary mode so the bytes arrive unchanged.
Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("cannot read {}", path.string()));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs all statements in sql. SQLite allocates the message, so it is copied before sqlite3_free;
// when there is none, the connection's last error is used.
Status exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return fail(std::move(text));
  }
  return {};
}

}  // namespace

std::filesystem::path migrations_dir() {
  return std::filesystem::path(QUILLMERE_SOURCE_DIR) / "frontend" / "migrations";
}

Result<std::vector<MigrationFile>> migration_files() {
  const auto manifest_path = migrations_dir() / "manifest.json";
  auto text = read_file(manifest_path);
  if (!text) return fail(text.error());
  // With exceptions turned off, bad JSON gives a discarded value, which the next check turns into
  // an error.
  auto manifest = nlohmann::json::parse(*text, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object() || !manifest.contains("migrations") ||
      !manifest["migrations"].is_array())
    return fail(fmt::format("{}: no \"migrations\" array", manifest_path.string()));
  std::vector<MigrationFile> files;
  for (const auto& entry : manifest["migrations"]) {
    if (!entry.is_object() || !entry.contains("version") || !entry["version"].is_number_integer() ||
        !entry.contains("file") || !entry["file"].is_string())
      return fail(fmt::format("{}: entry {} lacks an integer version or a file", manifest_path.string(),
                              entry.dump()));
    const auto name = entry["file"].get<std::string>();
    // Entries name files beside the manifest, nothing else.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
      return fail(fmt::format("{}: bad file name {}", manifest_path.string(), name));
    // Manifest order is kept; version is carried along but not used for sorting.
    files.push_back({entry["version"].get<std::int64_t>(), migrations_dir() / name});
  }
  return files;
}

// These settings belong to the connection, not the file, so each new connection needs them. A
// locked database is retried for up to 5000 ms.
Status configure_connection(sqlite3* db) {
  sqlite3_busy_timeout(db, 5000);
  return exec(db, "PRAGMA foreign_keys = ON; PRAGMA recursive_triggers = OFF;");
}

Status apply_migrations(sqlite3* db) {
  auto files = migration_files();
  if (!files) return fail(files.error());
  for (const auto& file : *files) {
    auto sql = read_file(file.path);
    if (!sql) return fail(sql.error());
    // The file name is put before SQLite's text, to show which migration failed.
    if (auto done = exec(db, *sql); !done)
      return fail(fmt::format("{}: {}", file.path.filename().string(), done.error()));
  }
  return {};
}

// A database already at path is opened as it stands, not emptied, and the migrations run on top of
// it.
Status make_fixture_db(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // SQLite can return a handle even when opening fails, so it is owned before rc is checked.
  std::unique_ptr<sqlite3, DbCloser> db(raw);
  if (rc != SQLITE_OK)
    return fail(fmt::format("open {}: {}", path.string(), raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  if (auto ok = configure_connection(db.get()); !ok) return ok;
  // Unlike the settings above, WAL mode is stored in the file, so later connections get it too.
  if (auto ok = exec(db.get(), "PRAGMA journal_mode = WAL;"); !ok) return ok;
  return apply_migrations(db.get());
}

}  // namespace quillmere::testing
