// The hot-patch trials: the fixture (a confirmed, signed patch 1.1.1.5 in place and the signed archive of
// 1.1.1.6 to install), the install itself, the start that bans an unconfirmed patch, one start of the
// program as far as the patch goes (the boot decision, then the first patch page finishing with no
// confirmation), and the update check against a feed that offers 1.1.1.6.
#pragma once

#include <filesystem>

#include "framework/app.hpp"
#include "support/test_app.hpp"
#include "util/result.hpp"

namespace quillmere::crash {

inline constexpr const char* kOldPatch = "1.1.1.5";
inline constexpr const char* kNewPatch = "1.1.1.6";

// Under $HOME: the patch root with the old patch, and "patch-fixture" with the key, archive and signatures.
void prepare_hotpatch(const std::filesystem::path& home);
// The install of the new archive with its manifest signature, as hotpatch_apply calls it.
Status install_new_patch(const framework::App& app);
// The guard's fixture in place of the old patch: 1.1.1.6 signed in "current", pending after one
// unconfirmed start, so that the next start bans it.
void prepare_guard(const std::filesystem::path& home);
// An app as the program's start has it as far as the patch goes: the window "main", the patch hooks.
testing::TestApp start_app();
// The start on it: the boot decision, then the first patch page finishing with no confirmation.
void run_start(testing::TestApp& start);

// One start; prints one JSON line: {"served", "record" (after the decision), "current" (version of the
// served files when they verify), "signature" (the served signature file or null), "after" (the record
// after the first patch page)}. Answers the exit status.
int play_start();
// Prints the update check's answer (its JSON form) for a feed offering the new patch. Answers the exit status.
int play_check();

}  // namespace quillmere::crash
