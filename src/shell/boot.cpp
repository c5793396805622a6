#include "shell/boot.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "email/poll.hpp"
#include "shell/boot_flags.hpp"
#include "taskdata/db_location.hpp"
#include "taskdata/reminder.hpp"

namespace quillmere::main {

std::vector<KeyedService> keyed_services() {
  return {
      {"[reminder]", reminder::reminder_task_entry},
      {"[email-poll]", email_poll::poll_task_entry},
  };
}

void boot_task(framework::App app, std::vector<KeyedService> services) {
  auto settled = app.state<boot_flags::MigrationsSettledFlag>();
  if (!settled) return;
  if (!boot_flags::poll_flag_set(*settled, app.runtime().stop_token())) return;
  std::fputs("[boot] 迁移收尾信号已置位，启动后台读表服务（reminder/email-poll/clipboard/price-monitor）\n", stderr);
  for (auto& service : services) {
    auto key = commands::db_connection_string(app);
    if (!key) {
      std::fputs(fmt::format("{} 无法计算数据库连接 key: {}\n", service.tag, key.error()).c_str(), stderr);
      continue;
    }
    app.runtime().spawn([entry = service.entry, app, key = *key] { entry(app, key); });
  }
}

}  // namespace quillmere::main
