// Moving the task database to another directory. `db_dir` of db_config.json records the caller's text;
// set_db_directory and reset_db_directory copy the database there (closing the pools), the "_path"
// forms only record a directory that already holds a database. A database already at the new place is
// kept beside it as "quillmere.db.bak.<s>" before it is replaced.
#pragma once

#include <string_view>

#include "dispatch/invoke.hpp"
#include "framework/app.hpp"
#include "util/result.hpp"

namespace quillmere::taskdata {

Status set_db_directory(const framework::App& app, std::string_view path);
Status set_db_directory_path(const framework::App& app, std::string_view path);
Status reset_db_directory(const framework::App& app);
Status reset_db_directory_path(const framework::App& app);

// set_db_directory, set_db_directory_path, reset_db_directory, reset_db_directory_path.
void register_relocation_commands(dispatch::Registry& registry);

}  // namespace quillmere::taskdata
