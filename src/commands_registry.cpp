// Every module's commands, gathered into the one table the dispatcher serves. Each module offers a
// `register_commands(invoke::Registry&)`; add a module's call here when it gains commands.
#include "app_commands.hpp"
#include "autotype.hpp"
#include "boot_flags.hpp"
#include "commands/backup.hpp"
#include "commands/db_location.hpp"
#include "commands/e2e_reset.hpp"
#include "commands/legacy_normalize.hpp"
#include "commands/network.hpp"
#include "commands/relocation.hpp"
#include "commands/sync.hpp"
#include "commands/sync_lock.hpp"
#include "commands/window_borderless.hpp"
#include "hotpatch/commands.hpp"
#include "invoke.hpp"
#include "log_sink.hpp"
#include "shortcuts.hpp"
#include "tray.hpp"
#include "vault.hpp"
#include "vault_keyring.hpp"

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
  vault::register_commands(registry);
  vault_keyring::register_commands(registry);
  autotype::register_commands(registry);
  app_commands::register_commands(registry);
  log_sink::register_commands(registry);
  tray::register_commands(registry);
  shortcuts::register_commands(registry);
}

}  // namespace quillmere::invoke
