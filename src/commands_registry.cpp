// Every module's commands, gathered into the one table the dispatcher serves. Each module offers a
// `register_commands(invoke::Registry&)`; add a module's call here when it gains commands.
#include "boot_flags.hpp"
#include "commands/db_location.hpp"
#include "invoke.hpp"

namespace quillmere::invoke {

void register_all(Registry& registry) {
  boot_flags::register_commands(registry);
  commands::register_commands(registry);
}

}  // namespace quillmere::invoke
