#include "shell/boot.hpp"

#include <malloc.h>

#include <fmt/format.h>

#include "email/poll.hpp"
#include "price_monitor/events.hpp"
#include "price_monitor/scheduler.hpp"
#include "price_monitor/session.hpp"
#include "price_monitor/state.hpp"
#include "dispatch/boot_flags.hpp"
#include "taskdata/db_location.hpp"
#include "island/clipboard_settings.hpp"
#include "taskdata/reminder.hpp"
#include "util/log.hpp"

namespace quillmere::shell {

std::vector<KeyedService> keyed_services() {
  return {
      {"[reminder]", taskdata::reminder::reminder_task_entry},
      {"[email-poll]", email::poller::poll_task_entry},
      {"[island_clipboard]", island::clipboard::startup_cleanup_task},
  };
}

void boot_task(framework::App app, std::vector<KeyedService> services) {
  auto settled = app.state<dispatch::boot_flags::MigrationsSettledFlag>();
  if (!settled) return;
  if (!dispatch::boot_flags::poll_flag_set(*settled, app.runtime().stop_token())) return;
  util::log_line("[boot] 迁移收尾信号已置位，启动后台读表服务（reminder/email-poll/clipboard/price-monitor）");
  for (auto& service : services) {
    auto key = taskdata::db_connection_string(app);
    if (!key) {
      util::log_line(fmt::format("{} 无法计算数据库连接 key: {}", service.tag, key.error()));
      continue;
    }
    app.runtime().spawn([entry = service.entry, app, key = *key] { entry(app, key); });
  }
  // The price monitor starts last, whether or not a key could be derived.
  if (app.manage(std::make_shared<price_monitor::PriceMonitorState>())) price_monitor::session::install(app);
  price_monitor::register_page_listeners(app);
  app.manage(std::make_shared<price_monitor::scheduler::SchedulerControl>());
  app.runtime().spawn([app] { price_monitor::scheduler::patrol_scheduler_task(app); });
  util::log_line("[price-monitor] 服务已启动（默认未启用，等待用户在设置中开启）");

  // Start-up is over: what it freed on the heaps (the served pages' buffers, the migrations' texts) goes
  // back to the system instead of staying resident while the program idles.
  malloc_trim(0);
}

}  // namespace quillmere::shell
