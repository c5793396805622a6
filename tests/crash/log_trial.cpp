/*
 * Fills a log directory so that the next error record has to rotate it, then sends such a record
 * through the program's own log_write. prepare_logs must run before the record is written.
 */
#include "crash/log_trial.hpp"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "framework/runtime.hpp"
#include "shell/log_sink.hpp"
#include "support/hotpatch_fixture.hpp"

namespace quillmere::crash {

namespace fs = std::filesystem;

void prepare_logs(const fs::path& data_home) {
  const fs::path logs = data_home / "com.quillmere.app/logs";
  for (auto [name, limit] : {std::pair{quillmere::shell::log_sink::MAIN_LOG_NAME, quillmere::shell::log_sink::MAIN_LOG_LIMIT},
                             std::pair{quillmere::shell::log_sink::ERROR_LOG_NAME, quillmere::shell::log_sink::ERROR_LOG_LIMIT}}) {
    std::string live = fmt::format("{} generation 0\n", name);
    // The size counts the first line too, so the file ends at exactly limit + 1 bytes however long
    // its name is.
    live.resize(limit + 1, 'x');
    testing::write_file(logs / name, live);
    for (int n = 1; n <= 4; ++n)
      testing::write_file(logs / fmt::format("{}.{}", name, n), fmt::format("{} generation {}\n", name, n));
  }
}

Status write_log_record(const framework::App& app) {
  // Made on the first call and kept for later ones.
  static const std::shared_ptr<framework::Clock> clock = framework::system_clock();
  return quillmere::shell::log_sink::log_write("main", app, "error", std::nullopt, "crash trial record", std::nullopt, *clock);
}

}  // namespace quillmere::crash
