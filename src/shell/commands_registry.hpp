// The program's command table: every module's commands, gathered by the shell, which stands above them all.
#pragma once

#include "dispatch/invoke.hpp"
#include "framework/app.hpp"

namespace quillmere::shell {

// Every module's commands.
void register_all(dispatch::Registry& registry);

// The program's command table, built by `register_all` on first use and never changed afterwards.
const dispatch::Registry& program_registry();
// `dispatch` over the program's table; the process entry installs it as the app's invoke handler.
bool invoke_handler(const framework::Invocation& call);

}  // namespace quillmere::shell
