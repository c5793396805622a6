// Installing patch archives built by Python's zipfile: the good path, the swap through "trash", and the
// archives that must be refused, with nothing written outside "staging".
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "hotpatch/install.hpp"
#include "hotpatch/manifest.hpp"
#include "hotpatch/state.hpp"
#include "support/hotpatch_fixture.hpp"
#include "support/test_app.hpp"

namespace quillmere::hotpatch {
namespace {

namespace fs = std::filesystem;
using testing::ZipEntry;

// Installs archives into the patch root of a test application and checks what is left on disk: the
// `current`, `staging` and `trash` folders, the state record and the log. A test usually takes the
// entry list of a valid patch, alters it, packs it with `zip` and hands the resulting bytes to
// `install_patch_archive`. It then reads the folders and the state back, because a refused or
// failed install must leave the earlier patch and its record agreeing. GoogleTest builds a new
// fixture for each test, so installs build on one another only within a test.
class Install : public ::testing::Test {
 protected:
  // Members are initialised in declaration order: `root` is computed from `t`, and `work` from
  // `home`. The refusal test expects the patch root below the home directory, so keep `home` ahead
  // of the application.
  testing::TempHome home;
  testing::TestApp t = testing::make_test_app();
  fs::path root = *hotpatch_root(*t.app);
  fs::path work = home.root() / "work";

  std::string zip(const std::vector<ZipEntry>& entries) { return testing::make_zip(entries, work); }
  std::string log() { return testing::read_file(root / "hotpatch.log"); }
  // Every file of the home directory that is not in the patch root's `staging`.
  std::vector<std::string> outside_staging() {
    std::vector<std::string> out;
    for (const auto& f : testing::files_below(home.root())) {
      fs::path p = home.root() / f;
      // The slash after `staging` keeps a sibling such as `staging2/a` in the result. `work` lies
      // inside the home directory too, so the archive builder's own files have to be left out
      // here.
      if (p.string().starts_with((root / "staging").string() + "/") || p.string().starts_with(work.string())) continue;
      out.push_back(f);
    }
    return out;
  }
};

TEST_F(Install, AMinimalArchiveBecomesThePendingPatch) {
  testing::PatchSpec patch;
  patch.files["index.html"] = "<!doctype html>";
  // An earlier record with a boot count of 1 and a banned version. The install must reset the
  // count to 0 yet carry the ban over, which the state comparison below checks.
  testing::write_file(root / "state.json", R"({"banned_patch_version":"1.0.0.1","boot_count_since_confirm":1})");
  const std::string archive = zip(testing::patch_entries(patch));
  auto installed = install_patch_archive(*t.app, "1.1.1.5", std::string("c2lnbmF0dXJl"), archive);
  ASSERT_TRUE(installed) << installed.error();
  // The archive supplies two of these files; the signature file is written from the call's
  // argument.
  EXPECT_EQ(testing::files_below(root / "current"),
            (std::vector<std::string>{"index.html", "patch-manifest.json", "patch-manifest.sig.b64"}));
  EXPECT_EQ(testing::read_file(root / "current/patch-manifest.sig.b64"), "c2lnbmF0dXJl");
  EXPECT_FALSE(fs::exists(root / "staging"));
  EXPECT_FALSE(fs::exists(root / "trash"));
  EXPECT_EQ(read_state(root), (HotpatchState{"1.1.1.5", true, 0, "1.0.0.1"}));
  // Only the end of the log is compared, since the text before the bracket varies. The byte count
  // is the size of the archive, not of the unpacked files.
  EXPECT_TRUE(log().ends_with(fmt::format("] 补丁 1.1.1.5 已应用（{} 字节），待重启生效\n", archive.size()))) << log();
}

TEST_F(Install, ASecondInstallReplacesThePatchAndItsSignatureFile) {
  auto first = testing::sample_patch("1.1.1.5");
  ASSERT_TRUE(install_patch_archive(*t.app, "1.1.1.5", std::string("first"), zip(testing::patch_entries(first))));
  auto second = testing::sample_patch("1.1.1.6");
  auto entries = testing::patch_entries(second);
  // A signature inside the archive must not count. With no signature in the call, the file has to
  // be absent afterwards, whether it came from this entry or from the first install.
  entries.push_back({"patch-manifest.sig.b64", "carried by the archive"});
  entries.push_back({"extra/unlisted.txt", "served, not verified"});
  ASSERT_TRUE(install_patch_archive(*t.app, "1.1.1.6", std::nullopt, zip(entries)));
  EXPECT_EQ(read_patch_manifest(root / "current")->version, "1.1.1.6");
  EXPECT_FALSE(fs::exists(root / "current/patch-manifest.sig.b64"));  // no signature with the call
  EXPECT_TRUE(fs::exists(root / "current/extra/unlisted.txt"));
  EXPECT_FALSE(fs::exists(root / "trash"));
  EXPECT_EQ(read_state(root).applied_version, "1.1.1.6");
  // The same archive again: fine, the copy passes through trash.
  ASSERT_TRUE(install_patch_archive(*t.app, "1.1.1.6", std::string("again"), zip(entries)));
  // The archive still carries its own signature entry, so reading "again" shows that the call's
  // argument replaces it.
  EXPECT_EQ(testing::read_file(root / "current/patch-manifest.sig.b64"), "again");
}

TEST_F(Install, RefusedArchivesLeaveCurrentAndTheStateAlone) {
  auto patch = testing::sample_patch("1.1.1.5");
  ASSERT_TRUE(install_patch_archive(*t.app, "1.1.1.5", std::nullopt, zip(testing::patch_entries(patch))));
  const HotpatchState before = read_state(root);
  // The target lies inside the temporary home, so a wrongly extracted file would be noticed
  // without touching the real system.
  const std::string absolute = (home.root() / "absolute.txt").string();

  // Starts from a valid patch each time, so the extra entries are the only reason for a refusal.
  auto with = [&](std::vector<ZipEntry> extra, bool before_manifest = false) {
    auto entries = testing::patch_entries(patch);
    if (before_manifest)
      entries.insert(entries.begin(), extra.begin(), extra.end());
    else
      entries.insert(entries.end(), extra.begin(), extra.end());
    return zip(entries);
  };
  struct Case {
    std::string what;
    std::string archive;
    std::string version;
    std::string error;  // prefix
  };
  std::vector<Case> cases = {
      {"traversal", with({{"../../evil.txt", "x"}}), "1.1.1.5", "补丁包内含路径穿越条目: ../../evil.txt"},
      {"backslash traversal", with({{"a\\..\\..\\evil.txt", "x"}}), "1.1.1.5",
       "补丁包内含路径穿越条目: a\\..\\..\\evil.txt"},
      {"absolute", with({{absolute, "x"}}), "1.1.1.5", "补丁包内含非法绝对路径条目: " + absolute},
      {"drive letter", with({{"C:\\evil.txt", "x"}}), "1.1.1.5", "补丁包内含非法绝对路径条目: C:\\evil.txt"},
      {"bzip2", with({{"packed.bin", std::string(200, 'z'), "bzip2"}}), "1.1.1.5",
       "补丁包条目读取失败: entry packed.bin uses compression method 12"},
      {"encrypted", with({{"secret.bin", "x", "stored", true}}), "1.1.1.5",
       "补丁包条目读取失败: entry secret.bin is encrypted"},
      {"huge", with({{"big.bin", "small", "stored", false, 4000000000u}}), "1.1.1.5",
       "补丁包条目读取失败: entry big.bin declares 4000000000 bytes, more than 67108864"},
      {"crc", with({{"damaged.txt", "some stored bytes", "stored", false, std::nullopt, true}}), "1.1.1.5",
       "补丁条目读取失败 damaged.txt: CRC error"},
      {"missing listed file", [&] {
         // The manifest is already among the entries, so dropping the file leaves its listing in
         // place.
         auto entries = testing::patch_entries(patch);
         std::erase_if(entries, [](const ZipEntry& e) { return e.name == "assets/app.js"; });  // listed, not there
         return zip(entries);
       }(), "1.1.1.5", "补丁文件缺失 assets/app.js: "},
      {"version spelled differently", with({}), "1.1.1.05", "补丁清单版本 1.1.1.5 与 manifest 版本 1.1.1.05 不一致"},
      {"empty", "", "1.1.1.5", "补丁包打开失败: "},
      {"not a zip", "just some bytes that are not an archive", "1.1.1.5", "补丁包打开失败: "},
  };
  for (const auto& c : cases) {
    auto installed = install_patch_archive(*t.app, c.version, std::nullopt, c.archive);
    ASSERT_FALSE(installed) << c.what;
    EXPECT_TRUE(installed.error().starts_with(c.error)) << c.what << ": " << installed.error();
    EXPECT_EQ(read_patch_manifest(root / "current")->version, "1.1.1.5") << c.what;
    EXPECT_EQ(read_state(root), before) << c.what;
    auto outside = outside_staging();
    // Despite its name this collects the unexpected files: what remains after `current`, the state
    // and the log are taken out. For example, `../../evil.txt` resolved from `staging` would land
    // beside the `hotpatch` folder and show up here.
    std::vector<std::string> expected_outside;
    for (const auto& f : outside)
      if (!f.starts_with(".local/share/com.quillmere.app/hotpatch/current/") &&
          f != ".local/share/com.quillmere.app/hotpatch/state.json" &&
          f != ".local/share/com.quillmere.app/hotpatch/hotpatch.log")
        expected_outside.push_back(f);
    EXPECT_EQ(expected_outside, std::vector<std::string>{}) << c.what;
    EXPECT_FALSE(fs::exists(absolute)) << c.what;
  }
}

// The record is written after the swap; when it cannot be, the previous patch goes back into "current",
// and a signature that cannot be stored stops the install before the swap.
TEST_F(Install, AFailureAfterTheFilesCheckLeavesThePreviousPatchInCurrent) {
  ASSERT_TRUE(install_patch_archive(*t.app, "1.1.1.5", std::string("first"),
                                    zip(testing::patch_entries(testing::sample_patch("1.1.1.5")))));
  const HotpatchState before = read_state(root);
  auto next = testing::patch_entries(testing::sample_patch("1.1.1.6"));

  // A directory under the temporary file's name makes the state write fail.
  fs::create_directories(root / "state.json.tmp");
  auto unrecorded = install_patch_archive(*t.app, "1.1.1.6", std::string("second"), zip(next));
  ASSERT_FALSE(unrecorded);
  EXPECT_TRUE(unrecorded.error().starts_with("写 state 临时文件失败: ")) << unrecorded.error();
  EXPECT_EQ(read_patch_manifest(root / "current")->version, "1.1.1.5");
  EXPECT_EQ(testing::read_file(root / "current/patch-manifest.sig.b64"), "first");
  // The rollback moves the new patch back to `staging` and the old one, signature included, out of
  // `trash`.
  EXPECT_EQ(read_patch_manifest(root / "staging")->version, "1.1.1.6");
  EXPECT_FALSE(fs::exists(root / "trash"));
  EXPECT_EQ(read_state(root), before);
  // Must go before the second half, or that install could fail on the state write as well.
  fs::remove(root / "state.json.tmp");

  // Extracting this entry creates a directory named like the signature file, so the signature
  // cannot be written there.
  next.push_back({"patch-manifest.sig.b64/in-the-way", "a directory where the signature goes"});
  auto unsigned_install = install_patch_archive(*t.app, "1.1.1.6", std::string("second"), zip(next));
  ASSERT_FALSE(unsigned_install);
  EXPECT_TRUE(unsigned_install.error().starts_with("装载签名落盘失败: ")) << unsigned_install.error();
  EXPECT_EQ(read_patch_manifest(root / "current")->version, "1.1.1.5");
  EXPECT_EQ(read_state(root), before);
  EXPECT_EQ(log().find("1.1.1.6"), std::string::npos);
}

TEST_F(Install, EntriesBeforeAFaultStayInStagingUntilTheNextInstall) {
  auto patch = testing::sample_patch("1.1.1.5");
  auto entries = testing::patch_entries(patch);
  // Entries are extracted in archive order, so with the bad one last `index.html` is already on
  // disk when the install stops.
  entries.push_back({"../evil.txt", "x"});
  auto failed = install_patch_archive(*t.app, "1.1.1.5", std::nullopt, zip(entries));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(fs::exists(root / "staging/index.html"));
  EXPECT_FALSE(fs::exists(root / "current"));
  ASSERT_TRUE(install_patch_archive(*t.app, "1.1.1.5", std::nullopt, zip(testing::patch_entries(patch))));
  EXPECT_FALSE(fs::exists(root / "staging"));
}

TEST_F(Install, ARepeatedNameIsWonByTheLaterEntry) {
  auto patch = testing::sample_patch("1.1.1.5");
  auto entries = testing::patch_entries(patch);
  // Placed in front, so the patch's own `index.html` comes second and must overwrite this one.
  entries.insert(entries.begin(), {"index.html", "an earlier, different index"});
  auto installed = install_patch_archive(*t.app, "1.1.1.5", std::nullopt, zip(entries));
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(testing::read_file(root / "current/index.html"), patch.files["index.html"]);
}

TEST_F(Install, DirectoriesLinksAndEmptyNamesAreHandledAsPlainEntries) {
  auto patch = testing::sample_patch("1.1.1.5");
  auto entries = testing::patch_entries(patch);
  entries.push_back({"empty-dir/", ""});
  // Backslashes count as separators, and a trailing one marks a directory just as a slash does.
  entries.push_back({"win\\dir\\", ""});
  entries.push_back({"", "nameless"});
  entries.push_back({"stored.txt", "kept as it is", "stored"});
  testing::ZipEntry link{"link.txt", "/etc/hostname", "stored"};
  // In octal, 0120000 is the POSIX symbolic link type and 0777 the permissions. A zip stores a
  // link's target as its content, so ignoring the mode yields a regular file holding the text
  // "/etc/hostname".
  link.mode = 0120777;  // a symbolic link to a file outside
  entries.push_back(link);
  auto archive = zip(entries);
  auto installed = install_patch_archive(*t.app, "1.1.1.5", std::nullopt, archive);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(fs::is_directory(root / "current/empty-dir"));
  EXPECT_TRUE(fs::is_directory(root / "current/win/dir"));
  EXPECT_EQ(testing::read_file(root / "current/stored.txt"), "kept as it is");
  EXPECT_FALSE(fs::is_symlink(root / "current/link.txt"));
  EXPECT_EQ(testing::read_file(root / "current/link.txt"), "/etc/hostname");
  for (const auto& f : testing::files_below(root / "current"))
    EXPECT_FALSE(fs::is_symlink(root / "current" / f)) << f;
}

TEST_F(Install, OverlappingInstallsLeaveTheStateNamingThePatchInCurrent) {
  const std::string a = zip(testing::patch_entries(testing::sample_patch("1.1.1.5")));
  const std::string b = zip(testing::patch_entries(testing::sample_patch("1.1.1.6")));
  for (int round = 0; round < 5; ++round) {
    // Each thread writes its own result, and both are read only after the joins. Asserting earlier
    // could return while a thread is still joinable, which would terminate the program.
    Status ra, rb;
    std::thread first([&] { ra = install_patch_archive(*t.app, "1.1.1.5", std::nullopt, a); });
    std::thread second([&] { rb = install_patch_archive(*t.app, "1.1.1.6", std::nullopt, b); });
    first.join();
    second.join();
    ASSERT_TRUE(ra) << ra.error();
    ASSERT_TRUE(rb) << rb.error();
    // Either version may finish last, so the test doesn't fix a winner. It requires that `current`
    // matches its own manifest and that the state names that same version.
    auto manifest = verify_patch_files(root / "current");
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(read_state(root).applied_version, manifest->version);
  }
}

}  // namespace
}  // namespace quillmere::hotpatch
