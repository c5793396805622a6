// The nine e-mail commands: each decodes the connection arguments and its own, shows a save or folder
// dialog where it has one, runs its blocking body on the blocking pool and answers the record or the
// body's error text. Nothing about accounts is stored.
#pragma once

#include "dispatch/invoke.hpp"

namespace quillmere::email {

void register_commands(dispatch::Registry& registry);

}  // namespace quillmere::email
