// The shared skeleton of the database services.
#include "framework/service.hpp"

#include <string>

namespace quillmere::framework::service {

void run_rounds(Clock& clock, const std::stop_token& stop, const Log& log, const Rounds& rounds,
                const std::function<std::shared_ptr<db::Pool>()>& find_pool,
                const std::function<void(db::Pool&)>& round) {
  for (;;) {
    std::shared_ptr<db::Pool> pool;
    // Zero attempts leave the pool null, so the round is skipped.
    for (int attempt = 0; attempt < rounds.pool_attempts; ++attempt) {
      pool = find_pool();
      if (pool) break;
      // The delay also follows the last failed try: 3 tries with 2000 ms between them end after 6
      // s, the same 3 * 2000 / 1000 that the log line prints.
      if (!clock.sleep_for(rounds.pool_retry_delay, stop)) return;
    }
    if (!pool) {
      log(fmt::format("{} database not ready within {}s, will retry in {}s", rounds.tag,
                      rounds.pool_attempts * rounds.pool_retry_delay.count() / 1000, rounds.pause.count() / 1000));
      if (!clock.sleep_for(rounds.pause, stop)) return;
      continue;
    }
    round(*pool);
    // Without this the local handle would keep the pool object alive through the whole pause.
    pool.reset();
    if (!clock.sleep_for(rounds.pause, stop)) return;
  }
}

}  // namespace quillmere::framework::service
