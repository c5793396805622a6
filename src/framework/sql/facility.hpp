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
// A page's statements run under an authorizer that puts every file it attaches through the app's file
// check: ATTACH needs its file name written out as a plain path (no parameter, expression or "file:"
// URI), and SQLite reports VACUUM INTO's target the same way, as an ATTACH while the statement runs.
// Setting the authorizer expires the connection's prepared statements, so a text kept prepared from an
// earlier run is checked again for this page. The native side's own statements on the same pools run
// without it.
#pragma once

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

// The connection settings of every pool the facility opens.
db::PoolOptions pool_options(bool create_if_missing);

// Front-end values to bound parameters: null, booleans (1/0), integers, numbers and strings as
// themselves; arrays and objects as their JSON text.
Result<std::vector<db::Value>> values_from_json(const nlohmann::json& values);
// One row as a JSON object by column name.
Result<nlohmann::json> row_to_json(const db::Row& row);

// What a page's file use is checked for: opening a database with `load`, or attaching a file (ATTACH,
// VACUUM INTO).
enum class FileUse { Open, Attach };
using FileCheck = std::function<Status(const Invocation&, const std::filesystem::path&, FileUse)>;

// Registers the instance map in the state registry, the four commands and the preload. Without a check
// (apps that serve no page) pages are not restricted.
Facility facility(FileCheck check = {});

}  // namespace quillmere::framework::sql
