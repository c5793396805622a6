// A real database file with the program's schema, for tests: the front end's migrations
// (frontend/migrations, in manifest order) applied with the plain SQLite C API.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/result.hpp"

struct sqlite3;

namespace quillmere::testing {

struct MigrationFile {
  std::int64_t version = 0;
  std::filesystem::path path;
};

// frontend/migrations of the source tree.
std::filesystem::path migrations_dir();

// The files of migrations/manifest.json, in its order.
Result<std::vector<MigrationFile>> migration_files();

// foreign_keys=ON, recursive_triggers=OFF and a busy timeout, as every program connection has them.
Status configure_connection(sqlite3* db);

// Runs every migration file on `db`, in manifest order. The error names the file.
Status apply_migrations(sqlite3* db);

// Creates `path` (or opens it when it exists), switches it to WAL and applies every migration.
Status make_fixture_db(const std::filesystem::path& path);

}  // namespace quillmere::testing
