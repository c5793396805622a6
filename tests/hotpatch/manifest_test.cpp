// Entry path rules, the file manifest's reading and the check of a patch directory against it.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "hotpatch/manifest.hpp"
#include "support/hotpatch_fixture.hpp"
#include "support/test_app.hpp"

namespace quillmere::hotpatch {
namespace {

namespace fs = std::filesystem;

// A name is judged with its backslashes turned into slashes, yet the error quotes it as it was
// given. Nothing else is normalised: "a//b", "./index.html" and the empty name come back
// unchanged. Only a whole ".." segment counts as traversal, so "a/.../b" passes. The absolute rule
// comes first, so "/a/../b" is reported as absolute, and a colon as in "a:b" falls under that rule
// too.
TEST(EntryPath, BackslashesAreSlashesAndAbsoluteOrTraversingNamesAreRefused) {
  struct Case {
    std::string name;
    std::optional<std::string> path;
    std::string error;
  };
  const Case cases[] = {
      {"assets\\app.js", "assets/app.js", ""},
      {"a//b", "a//b", ""},
      {"./index.html", "./index.html", ""},
      {"a/.../b", "a/.../b", ""},
      {"dir/", "dir/", ""},
      {"", "", ""},
      {"/etc/passwd", std::nullopt, "补丁包内含非法绝对路径条目: /etc/passwd"},
      {"\\windows\\x", std::nullopt, "补丁包内含非法绝对路径条目: \\windows\\x"},
      {"C:\\x.js", std::nullopt, "补丁包内含非法绝对路径条目: C:\\x.js"},
      {"a:b", std::nullopt, "补丁包内含非法绝对路径条目: a:b"},
      {"../evil", std::nullopt, "补丁包内含路径穿越条目: ../evil"},
      {"a\\..\\..\\evil", std::nullopt, "补丁包内含路径穿越条目: a\\..\\..\\evil"},
      {"a/..", std::nullopt, "补丁包内含路径穿越条目: a/.."},
      {"/a/../b", std::nullopt, "补丁包内含非法绝对路径条目: /a/../b"},
  };
  for (const auto& c : cases) {
    auto out = sanitize_entry_path(c.name);
    // Asks whether a path is expected at all, not whether it is empty: the empty name expects the
    // path "" and must succeed.
    if (c.path) {
      ASSERT_TRUE(out) << c.name << ": " << out.error();
      EXPECT_EQ(*out, *c.path);
    } else {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error(), c.error);
    }
  }
}

// The letter case matters, because the directory check refuses a digest that differs from this
// form only in its upper-case letters.
TEST(Sha256Hex, IsLowerCaseHexOfTheDigest) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(FileManifest, EachFaultHasItsText) {
  const std::string digest = sha256_hex("x");
  struct Case {
    std::string text;
    std::string error;  // prefix
  };
  const Case cases[] = {
      {"\xFF{}", "补丁清单非 UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"{\"version\":\"1.1.1.1\",\"files\":{\"index.html\":\"" + digest + "\"}}",
       "补丁清单解析失败: missing field `minShell`"},
      {"{\"version\":\"1.1.1.1\",\"version\":\"1.1.1.2\",\"minShell\":\"1\",\"files\":{}}",
       "补丁清单解析失败: duplicate field `version`"},
      {"{\"version\":1,\"minShell\":\"1\",\"files\":{}}", "补丁清单解析失败: invalid type: integer `1`, expected a string"},
      {"{\"version\":\"1.1.1.1\",\"minShell\":\"1\",\"files\":{}} x", "补丁清单解析失败: trailing characters"},
      {"{\"version\":\"1.1.1\",\"minShell\":\"1\",\"files\":{}}", "补丁清单版本号不是补丁格式"},
      {"{\"version\":\"1.1.1.1\",\"minShell\":\"1\",\"files\":{}}", "补丁清单为空"},
      {"{\"version\":\"1.1.1.1\",\"minShell\":\"1\",\"files\":{\"assets/a.js\":\"" + digest + "\"}}",
       "补丁清单缺少 index.html"},
      {"{\"version\":\"1.1.1.1\",\"minShell\":\"1\",\"files\":{\"./index.html\":\"" + digest + "\"}}",
       "补丁清单缺少 index.html"},
  };
  for (const auto& c : cases) {
    auto out = parse_patch_manifest(c.text);
    ASSERT_FALSE(out) << c.text;
    EXPECT_TRUE(out.error().starts_with(c.error)) << out.error();
  }
  // Only JSON white space around the object; unknown keys ignored; a repeated path: the later one counts.
  auto ok = parse_patch_manifest(" \n{\"extra\":[1],\"version\":\"1.1.1.1\",\"minShell\":\"1.1.1\",\"files\":{"
                                 "\"index.html\":\"a\",\"index.html\":\"" + digest + "\"}}\r\n");
  ASSERT_TRUE(ok) << ok.error();
  // The later entry wins inside "files", whereas a repeated field of the manifest itself, such as
  // "version" in the cases above, is an error.
  EXPECT_EQ(ok->files.at("index.html"), digest);
  EXPECT_EQ(ok->min_shell, "1.1.1");
}

class PatchDirectory : public ::testing::Test {
 protected:
  void SetUp() override { testing::write_patch_dir(dir, patch); }
  // Must stay declared ahead of dir, which is built from its root: members are initialised in
  // declaration order.
  testing::TempHome home;
  fs::path dir = home.root() / "patch";
  testing::PatchSpec patch = [] {
    auto p = testing::sample_patch();
    // Adds a file whose key sorts before index.html and whose content is known; the order, digest
    // and link tests rely on both.
    p.files["b.js"] = "b";
    return p;
  }();
};

TEST_F(PatchDirectory, ASoundDirectoryVerifiesAndUnlistedFilesAreNotLookedAt) {
  testing::write_file(dir / "unlisted.txt", "anything");
  auto out = verify_patch_files(dir);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->version, "1.1.1.5");
}

TEST_F(PatchDirectory, TheFirstFaultInKeyOrderIsReported) {
  fs::remove(dir / "b.js");
  testing::write_file(dir / "index.html", "damaged");
  // Both faults are present at once, and b.js sorts before index.html. Putting b.js back below
  // brings the second fault to light.
  auto out = verify_patch_files(dir);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("补丁文件缺失 b.js: ")) << out.error();
  testing::write_file(dir / "b.js", "b");
  EXPECT_EQ(verify_patch_files(dir).error(), "补丁文件校验失败 index.html");
}

TEST_F(PatchDirectory, AnUpperCaseDigestNeverMatches) {
  std::string manifest = testing::read_file(dir / "patch-manifest.json");
  std::string digest = sha256_hex("b");
  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  manifest.replace(manifest.find(digest), digest.size(), upper);
  testing::write_file(dir / "patch-manifest.json", manifest);
  EXPECT_EQ(verify_patch_files(dir).error(), "补丁文件校验失败 b.js");
}

TEST_F(PatchDirectory, NoListedPathLeadsOutOfTheDirectory) {
  // Holds the same content as b.js, so its digest would match if the path were followed. Only a
  // refusal of the path itself can make the check fail.
  testing::write_file(home.root() / "outside.txt", "b");
  const std::string digest = sha256_hex("b");
  for (const std::string key : {"../outside.txt", "/etc/hostname", "C:/x"}) {
    // index.html is listed with its right digest, which leaves the second key as the only fault.
    auto patch_manifest = nlohmann::json{{"version", "1.1.1.5"}, {"minShell", "1.1.1"},
                                         {"files", {{"index.html", sha256_hex(patch.files["index.html"])}, {key, digest}}}};
    testing::write_file(dir / "patch-manifest.json", patch_manifest.dump());
    auto out = verify_patch_files(dir);
    ASSERT_FALSE(out) << key;
    EXPECT_TRUE(out.error().starts_with("补丁包内含")) << out.error();
  }
  // A link inside the directory that points out of it is not followed either.
  fs::remove(dir / "b.js");
  // The link's target has exactly the content listed for b.js, so a followed link would verify;
  // instead the file counts as missing.
  fs::create_symlink(home.root() / "outside.txt", dir / "b.js");
  // The loop above overwrote the manifest, so the one that lists b.js has to be put back first.
  testing::write_file(dir / "patch-manifest.json", testing::manifest_text(patch));
  auto out = verify_patch_files(dir);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("补丁文件缺失 b.js: ")) << out.error();
}

TEST_F(PatchDirectory, AMissingManifestIsReported) {
  fs::remove(dir / "patch-manifest.json");
  auto out = read_patch_manifest(dir);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "补丁清单缺失: No such file or directory");
}

}  // namespace
}  // namespace quillmere::hotpatch
