// Per-user application directories, resolved from the XDG variables at every call.
// A relative XDG_* value is ignored (the XDG rule); no home directory gives "unknown path".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace quillmere::framework {

Result<std::filesystem::path> home_dir();
Result<std::filesystem::path> app_config_dir(std::string_view identifier);
Result<std::filesystem::path> app_data_dir(std::string_view identifier);
// Local data is the data directory on Linux.
Result<std::filesystem::path> app_local_data_dir(std::string_view identifier);
Result<std::filesystem::path> app_cache_dir(std::string_view identifier);
// The log directory: "logs" in the local data directory.
Result<std::filesystem::path> app_log_dir(std::string_view identifier);
// Directory of the running executable (symbolic links resolved).
Result<std::filesystem::path> executable_dir();
// This process's own command line, program path first (from /proc/self/cmdline; nothing when unreadable).
std::vector<std::string> process_arguments();

}  // namespace quillmere::framework
