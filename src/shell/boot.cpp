#include "shell/boot.hpp"

#include <malloc.h>

#include <cstdio>

#include <fmt/format.h>

#include "shell/boot_flags.hpp"
#include "taskdata/db_location.hpp"
#include "taskdata/reminder.hpp"

namespace quillmere::main {

std::vector<KeyedService> keyed_services() {
  return {
      {"[reminder]", reminder::reminder_task_entry},
  };
}

void boot_task(framework::App app, std::vector<KeyedService> services) {
  auto settled = app.state<boot_flags::MigrationsSettledFlag>();
  if (!settled) return;
  boot_flags::poll_flag_set(*settled);
  std::fputs("[boot] 迁移收尾信号已置位，启动后台读表服务（reminder/email-poll/clipboard/price-monitor）\n", stderr);
  for (auto& service : services) {
    auto key = commands::db_connection_string(app);
    if (!key) {
      std::fputs(fmt::format("{} 无法计算数据库连接 key: {}\n", service.tag, key.error()).c_str(), stderr);
      continue;
    }
    app.runtime().spawn([entry = service.entry, app, key = *key] { entry(app, key); });
  }
  // Start-up is over: what it freed on the heaps (the served pages' buffers, the migrations' texts) goes
  // back to the system instead of staying resident while the program idles.
  malloc_trim(0);
}

}  // namespace quillmere::main
