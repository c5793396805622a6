// The hot-patch install in the crash trials: the fixture (a confirmed, signed patch 1.1.1.5 in place and
// the signed archive of 1.1.1.6 to install), the install itself, and one start of the program as far as
// the patch goes: the boot decision, then the first patch page finishing with no confirmation.
#pragma once

#include <filesystem>

#include "framework/app.hpp"
#include "framework/result.hpp"

namespace quillmere::crash {

inline constexpr const char* kOldPatch = "1.1.1.5";
inline constexpr const char* kNewPatch = "1.1.1.6";

// Under $HOME: the patch root with the old patch, and "patch-fixture" with the key, archive and signatures.
void prepare_hotpatch(const std::filesystem::path& home);
// The install of the new archive with its manifest signature, as hotpatch_apply calls it.
Status install_new_patch(const framework::App& app);
// One start; prints one JSON line: {"served", "record" (after the decision), "current" (version of the
// served files when they verify), "signature" (the served signature file or null), "after" (the record
// after the first patch page)}. Answers the exit status.
int play_start();

}  // namespace quillmere::crash
