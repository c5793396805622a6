// The start-up sweep of the temporaries a kill leaves wherever the program keeps them: the database
// folders' leftovers, a killed hot-patch install's "staging" and "trash", the thumbnails' "*.tmp" and the
// mail cache's "*.eml.tmp-<pid>-<n>". Only names this program makes, never one an operation of this
// process is still filling; every folder is entered without following a link below its root.
#pragma once

#include "framework/app.hpp"

namespace quillmere::shell {

// Runs on a runtime task after the boot decision (which may still need a killed install's files).
void sweep_temporaries_at_start(const framework::App& app);

}  // namespace quillmere::shell
