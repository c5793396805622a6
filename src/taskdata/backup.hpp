// Backup, restore and a blank start of the task database. A backup reads through the front end's open
// pool ("VACUUM INTO", else SQLite's online backup) into a temporary name beside the target, renamed over
// it once complete, and leaves the pools open; a restore checks the whole backup first; a restore and a
// blank start close them first and keep the replaced database beside it ("quillmere.restore-backup.<ms>",
// "quillmere.db.bak.<s>"), never overwriting an earlier kept copy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dispatch/invoke.hpp"
#include "framework/app.hpp"
#include "util/result.hpp"

namespace quillmere::taskdata {

Status backup_database(const framework::App& app, std::string_view path);
// Without a usable path the picker chooses the backup.
Status restore_database(const framework::App& app, const std::optional<std::string>& path);
Status create_blank_database(const framework::App& app);

// backup_database, restore_database, create_blank_database.
void register_backup_commands(dispatch::Registry& registry);

}  // namespace quillmere::taskdata
