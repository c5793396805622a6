// The start-up decision about the front-end patch: which front end the windows show in this run. The
// installed patch is checked (files against the manifest, the manifest's launch signature, the banned
// version, a version not above the shell, the minimum shell version); a patch that fails leaves for
// quarantine. The outcome is written to the state file and the log, the open windows are pointed at the
// patch entry page when the patch is served, and the boot state is registered. An install that a kill cut
// short (a "current" that the record does not name) is undone first: the recorded patch comes back from
// "trash", or the built-in front end is served.
#pragma once

#include "framework/app.hpp"

namespace quillmere::hotpatch {

// Once, on the main thread, from the setup hook. Never fails the start-up. A failed launch signature
// ends like every other quarantine: state written, decision logged, inactive boot state registered (the
// state must not keep naming a patch that has left for quarantine).
void boot_decision(framework::App& app);

}  // namespace quillmere::hotpatch
