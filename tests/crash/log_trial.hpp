// The log rotation in the crash trials: the fixture (both front-end log files one byte past their limits,
// each with four older generations) and one error record, which rotates both files before it is appended.
// Every file starts with a line naming its generation, so the runner can tell which one lies where.
#pragma once

#include <filesystem>

#include "framework/app.hpp"
#include "util/result.hpp"

namespace quillmere::crash {

// Under the trial's data home: "logs" with the two files and their generations ".1" to ".4".
void prepare_logs(const std::filesystem::path& data_home);
// One record of level error, as a window logs it.
Status write_log_record(const framework::App& app);

}  // namespace quillmere::crash
