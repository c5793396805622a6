// A restart after a kill: the start-up sweep leaves none of the temporaries a killed operation left in
// the folders the program knows at start (the database and configuration folder, the patch root, the
// picture folders, the mail cache), and keeps the files that are not temporaries.
#include "shell/start_sweep.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "hotpatch/state.hpp"
#include "island/clipboard_files.hpp"
#include "support/linked_folder.hpp"
#include "support/test_app.hpp"
#include "taskdata/leftovers.hpp"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;

TEST(StartSweep, ARestartAfterAKillLeavesNoTemporaries) {
  unsetenv("QUILLMERE_E2E");
  TempHome home;
  TestApp t = make_test_app();
  ASSERT_TRUE(t.app);
  const fs::path config = *t.app->config_dir(), data = *t.app->data_dir();
  const fs::path patch = *hotpatch::hotpatch_root(*t.app);
  const fs::path pictures = *island::clipboard::clipboard_dir(*t.app);
  const fs::path mail = data / "email_cache" / "0123456789abcdef" / "fedcba9876543210" / "7";
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  auto mine = quillmere::taskdata::installation_mark();
  ASSERT_TRUE(mine);
  const std::string copy = quillmere::taskdata::marked_temporary_name("quillmere.db", *mine, gone, 0);
  const std::vector<fs::path> temporaries = {
      config / copy,                 // a backup or relocation copy into the database folder
      config / (copy + "-journal"),  // and its journal
      config / "db_config.json.tmp",
      patch / "staging" / "index.html",
      patch / "trash" / "index.html",
      patch / "state.json.tmp",
      pictures / "thumbs" / "img.webp.tmp",
      mail / "12.eml.tmp-99999-0",
  };
  const std::vector<fs::path> kept = {
      config / "quillmere.db",        patch / "current" / "index.html", patch / "state.json",
      pictures / "thumbs" / "img.webp", mail / "11.eml",              config / "notes.tmp",
  };
  for (const auto& f : temporaries) LinkedFolder::write(f, "left by a kill");
  for (const auto& f : kept) LinkedFolder::write(f, "kept");

  quillmere::shell::sweep_temporaries_at_start(*t.app);
  for (const auto& f : temporaries) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_FALSE(fs::exists(patch / "staging"));
  EXPECT_FALSE(fs::exists(patch / "trash"));
  for (const auto& f : kept) EXPECT_EQ(LinkedFolder::read(f), "kept") << f;
}

}  // namespace
}  // namespace quillmere::testing
