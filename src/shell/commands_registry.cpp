// Every module's commands, gathered into the one table the dispatcher serves. Each module offers a
// `register_commands(dispatch::Registry&)`; add a module's call here when it gains commands.
#include "shell/app_commands.hpp"
#include "email/commands.hpp"
#include "vault/autotype.hpp"
#include "dispatch/boot_flags.hpp"
#include "taskdata/backup.hpp"
#include "taskdata/db_location.hpp"
#include "taskdata/e2e_reset.hpp"
#include "taskdata/legacy_normalize.hpp"
#include "taskdata/network.hpp"
#include "taskdata/relocation.hpp"
#include "taskdata/sync.hpp"
#include "taskdata/sync_lock.hpp"
#include "taskdata/window_borderless.hpp"
#include "hotpatch/commands.hpp"
#include "price_monitor/commands.hpp"
#include "quota_v2/alert_commands.hpp"
#include "quota_v2/instance_commands.hpp"
#include "quota_v2/login_command.hpp"
#include "quota_v2/mcp.hpp"
#include "island/clipboard_commands.hpp"
#include "island/stash_commands.hpp"
#include "dispatch/invoke.hpp"
#include "shell/log_sink.hpp"
#include "shell/shortcuts.hpp"
#include "shell/tray.hpp"
#include "vault/commands.hpp"
#include "vault/keyring.hpp"

namespace quillmere::shell {

void register_all(dispatch::Registry& registry) {
  dispatch::boot_flags::register_commands(registry);
  taskdata::register_commands(registry);
  taskdata::register_backup_commands(registry);
  taskdata::register_relocation_commands(registry);
  taskdata::register_sync_commands(registry);
  taskdata::register_sync_lock_commands(registry);
  taskdata::register_legacy_normalize_commands(registry);
  taskdata::register_e2e_reset_commands(registry);
  taskdata::register_borderless_commands(registry);
  taskdata::register_network_commands(registry);
  hotpatch::register_commands(registry);
  price_monitor::commands::register_commands(registry);
  island::clipboard::register_commands(registry);
  vault::register_commands(registry);
  vault::keyring::register_commands(registry);
  vault::autotype::register_commands(registry);
  app_commands::register_commands(registry);
  log_sink::register_commands(registry);
  tray::register_commands(registry);
  shortcuts::register_commands(registry);
  island::stash::register_commands(registry);
  email::register_commands(registry);
  quota_v2::commands::register_alert_commands(registry);
  quota_v2::commands::register_instance_commands(registry);
  quota_v2::commands::register_login_command(registry);
  quota_v2::mcp::register_commands(registry);
}

const dispatch::Registry& program_registry() {
  static const dispatch::Registry table = [] {
    dispatch::Registry r;
    register_all(r);
    return r;
  }();
  return table;
}

bool invoke_handler(const framework::Invocation& call) { return dispatch::dispatch(program_registry(), call); }

}  // namespace quillmere::shell
