// Every module's commands, gathered into the one table the dispatcher serves. Each module offers a
// `register_commands(invoke::Registry&)`; add a module's call here when it gains commands.
#include "shell/app_commands.hpp"
#include "email/commands.hpp"
#include "vault/autotype.hpp"
#include "shell/boot_flags.hpp"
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
#include "shell/invoke.hpp"
#include "shell/log_sink.hpp"
#include "shell/shortcuts.hpp"
#include "shell/tray.hpp"
#include "vault/commands.hpp"
#include "vault/keyring.hpp"

namespace quillmere::invoke {

void register_all(Registry& registry) {
  boot_flags::register_commands(registry);
  commands::register_commands(registry);
  commands::register_backup_commands(registry);
  commands::register_relocation_commands(registry);
  commands::register_sync_commands(registry);
  commands::register_sync_lock_commands(registry);
  commands::register_legacy_normalize_commands(registry);
  commands::register_e2e_reset_commands(registry);
  commands::register_borderless_commands(registry);
  commands::register_network_commands(registry);
  hotpatch::register_commands(registry);
  price_monitor::commands::register_commands(registry);
  island_clipboard::register_commands(registry);
  vault::register_commands(registry);
  vault_keyring::register_commands(registry);
  autotype::register_commands(registry);
  app_commands::register_commands(registry);
  log_sink::register_commands(registry);
  tray::register_commands(registry);
  shortcuts::register_commands(registry);
  island_stash::register_commands(registry);
  email::register_commands(registry);
  quota_v2::commands::register_alert_commands(registry);
  quota_v2::commands::register_instance_commands(registry);
  quota_v2::commands::register_login_command(registry);
  quota_v2::mcp::register_commands(registry);
}

}  // namespace quillmere::invoke
