// The SQL facility for the front end: "plugin:sql|load", "plugin:sql|execute", "plugin:sql|select" and
// "plugin:sql|close" over the shared instance map, plus the preload from the facility settings
// (`plugins.sql.preload`). All database work runs on the blocking pool.
//
//   load    {db}                  -> db (the key as given); opens "sqlite:<path>", creating the file
//   execute {db, query, values?}  -> [rowsAffected, lastInsertId]
//   select  {db, query, values?}  -> [{column: value, ...}, ...]  (BLOB as an array of bytes; of two
//                                    columns with one name the first is kept)
//   close   {db?}                 -> true when a pool was closed (every pool when `db` is absent)
//
// The preload opens only databases whose file already exists: it never creates one.
//
// A page's statements run on page connections of the pool (db::Pool::acquire_page): at most
// `page_leases` at once, each statement stopped at `deadline`, under the page rules (page_rules.hpp).
// With a file check, `load` opens the database the native side hands out (get_db_connection_string)
// and the preloaded ones wherever they are, unless the deny list covers them; any other file only inside
// the calling window's file write scope, the rule ATTACH and VACUUM INTO follow. ATTACH needs its file
// name written out as a plain path (no parameter, expression or "file:" URI); SQLite reports VACUUM
// INTO's target the same way, as an ATTACH while the statement runs. A relative key may not walk up
// (".."). Each file is checked once at its real path, and SQLite must then open that very file.
// A connection whose last statement ran for another caller has its kept statements checked afresh.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "db/row.hpp"
#include "framework/app.hpp"
#include "framework/runtime.hpp"
#include "util/result.hpp"

namespace quillmere::framework::sql {

// Set once the preload has finished (whether or not it opened anything).
struct PreloadState {
  WatchedFlag done;
};

// The file of a "sqlite:" key: an absolute path as it is, a relative one below `config_dir`.
Result<std::filesystem::path> database_file(std::string_view key, const std::filesystem::path& config_dir);

// The connection settings of every pool the facility opens (page connections set up by the page rules).
db::PoolOptions pool_options(bool create_if_missing, std::size_t page_leases = 4);

// Front-end values to bound parameters: null, booleans (1/0), integers, numbers and strings as
// themselves; arrays and objects as their JSON text.
Result<std::vector<db::Value>> values_from_json(const nlohmann::json& values);
// One row as a JSON object by column name.
Result<nlohmann::json> row_to_json(const db::Row& row);

// What a page's file use is checked for: the app's own database (the one the native side hands out, or a
// preloaded one) opened with `load`, or any other file a page opens or attaches (`load`, ATTACH, VACUUM
// INTO).
enum class FileUse { AppDatabase, PageFile };
using FileCheck = std::function<Status(const Invocation&, const std::filesystem::path&, FileUse)>;

struct PageLimits {
  std::chrono::milliseconds deadline{5000};
  std::size_t page_leases = 4;  // below the pool's native connections (8)
  // The database file the native side hands out to the front end (get_db_connection_string).
  std::function<Result<std::filesystem::path>(const App&)> app_database;
};

// Registers the instance map in the state registry, the four commands and the preload. Without a check
// (apps that serve no page) pages are not restricted in the files they reach.
Facility facility(FileCheck check = {}, PageLimits limits = {});

}  // namespace quillmere::framework::sql
