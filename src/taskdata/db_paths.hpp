// The rules for database paths named by the front end: a lexical normal form that refuses ".." steps,
// component-wise containment and equality, and the database-file rule (absolute, inside the database
// directory or the configuration directory, a SQLite-looking name). Nothing here touches the disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "util/result.hpp"

namespace quillmere::taskdata {

// "/" for the root, then the name components joined by single "/"; "." steps and repeated or trailing
// separators disappear. Nothing when any component is "..". "" stays "".
std::optional<std::string> normalize_path_lexically(std::string_view path);

// The normal form of `path` when it lies inside `base` (component by component, byte for byte), or:
// "基目录路径包含非法的上级目录成分: {}", "路径包含非法的上级目录成分（..）: {}",
// "路径越界：{} 不在允许的目录 {} 内".
Result<std::string> ensure_path_within(std::string_view base, std::string_view path);

// Equal component lists ("." and repeated or trailing "/" make no difference; letter case does).
bool paths_equal(std::string_view a, std::string_view b);

// The last component, lower-cased, starts with "quillmere.db" or ends with ".db" or ".sqlite".
bool passes_database_name_rule(std::string_view file_name);

// The normal form of a front-end path that is absolute, inside the database directory or the
// configuration directory, and names a database file. The file need not exist.
Result<std::string> validate_database_file_path(const framework::App& app, std::string_view path);

// "<path>-wal" and "<path>-shm".
std::filesystem::path wal_path(const std::filesystem::path& database);
std::filesystem::path shm_path(const std::filesystem::path& database);

}  // namespace quillmere::taskdata
