/*
 * Sets up signed hot-patch files on disk, then runs the installer, a program start or the update
 * check against them. The two prepare functions work under the home directory they are given,
 * while the other steps find the fixture through $HOME, so both must name the same directory.
 * prepare_hotpatch comes first, since everything else reads the key, signatures or archive it
 * leaves. The play functions build an app with start_app and print one JSON line; a failed set-up
 * step ends the process with status 2.
 */
#include "crash/hotpatch_trial.hpp"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "hotpatch/boot.hpp"
#include "hotpatch/install.hpp"
#include "hotpatch/manifest.hpp"
#include "hotpatch/protocol.hpp"
#include "hotpatch/state.hpp"
#include "hotpatch/update.hpp"
#include "support/hotpatch_fixture.hpp"

namespace quillmere::crash {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

fs::path fixture() { return fs::path(std::getenv("HOME")) / "patch-fixture"; }

// std::_Exit runs no destructors or atexit handlers, so a half-built app is not torn down on the
// way out. The message still gets through because stderr is unbuffered.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "crash_driver: %s\n", what.c_str());
  std::_Exit(2);
}

std::string read(const fs::path& file) {
  auto bytes = hotpatch::read_whole_file(file);
  if (!bytes) die("read " + file.string() + ": " + bytes.error());
  return *bytes;
}

// Goes through read_state and serialize_state, so the result shows what the program makes of the
// record and not the raw bytes of state.json.
json record(const fs::path& root) { return json::parse(hotpatch::serialize_state(hotpatch::read_state(root))); }

fs::path patch_root(const fs::path& home) { return home / ".local/share/com.quillmere.app/hotpatch"; }

}  // namespace

void prepare_hotpatch(const fs::path& home) {
  const fs::path dir = home / "patch-fixture";
  const auto key = testing::make_minisign_key(dir / "key");
  testing::write_file(dir / "pubkey", key.public_text);
  const auto old_patch = testing::sample_patch(kOldPatch), new_patch = testing::sample_patch(kNewPatch);
  const std::string old_signature = testing::minisign_field(key, testing::manifest_text(old_patch));
  testing::write_file(dir / "old.sig", old_signature);
  testing::write_file(dir / "new.sig", testing::minisign_field(key, testing::manifest_text(new_patch)));
  testing::write_file(dir / "new.zip", testing::make_zip(testing::patch_entries(new_patch), dir / "zip"));
  fs::remove_all(dir / "zip");

  // The old patch as a complete install and a confirmed first start leave it.
  const fs::path root = patch_root(home);
  testing::write_patch_dir(root / "current", old_patch);
  testing::write_file(root / "current/patch-manifest.sig.b64", old_signature);
  testing::write_file(root / "state.json", hotpatch::serialize_state({kOldPatch, false, 0, std::nullopt}));
}

Status install_new_patch(const framework::App& app) {
  return hotpatch::install_patch_archive(app, kNewPatch, read(fixture() / "new.sig"), read(fixture() / "new.zip"));
}

void prepare_guard(const fs::path& home) {
  const fs::path root = patch_root(home);
  // The whole directory goes first, so that no file of the old patch is left among those of the
  // new one.
  fs::remove_all(root / "current");
  testing::write_patch_dir(root / "current", testing::sample_patch(kNewPatch));
  testing::write_file(root / "current/patch-manifest.sig.b64", read(fixture() / "new.sig"));
  // Unlike the confirmed record from prepare_hotpatch (false, 0), this one is pending with one
  // unconfirmed start counted.
  testing::write_file(root / "state.json", hotpatch::serialize_state({kNewPatch, true, 1, std::nullopt}));
}

testing::TestApp start_app() {
  auto context = testing::minimal_context({testing::app_window("main")});
  // The app must hold the public half of the fixture's key, or the signatures made with it would
  // not verify.
  context.plugins["updater"] = {{"pubkey", read(fixture() / "pubkey")}};
  framework::Builder builder;
  builder.on_navigation(hotpatch::on_navigation);
  builder.on_page_load(hotpatch::on_page_load);
  builder.register_uri_scheme_protocol("hotpatch", hotpatch::handle_hotpatch_protocol);
  auto t = testing::make_test_app(builder, context);
  if (!t.app) die("the app could not be built");
  t.backend->fire_ready();
  return t;
}

// The served front end never confirms: the page finishes, the start is counted or the patch banned.
void finish_first_page(testing::TestApp& start) {
  start.backend->fire_page_load("main", framework::PageLoadEvent::Finished);
}

void run_start(testing::TestApp& start) {
  hotpatch::boot_decision(*start.app);
  finish_first_page(start);
}

int play_start() {
  auto t = start_app();
  hotpatch::boot_decision(*t.app);

  const fs::path root = *hotpatch::hotpatch_root(*t.app);
  const auto boot = hotpatch::boot_state_snapshot(*t.app);
  // "record" is read here, between the boot decision and the page event, because the page event
  // may change it. "current" and "signature" stay null unless the reads below succeed.
  json out = {{"served", boot.active ? json(boot.patch_version.value_or("")) : json(nullptr)},
              {"record", record(root)},
              {"current", nullptr},
              {"signature", nullptr}};
  if (auto manifest = hotpatch::verify_patch_files(root / "current")) out["current"] = manifest->version;
  if (auto signature = hotpatch::read_file_inside(root / "current", hotpatch::kManifestSignatureFile))
    out["signature"] = *signature;
  finish_first_page(t);
  out["after"] = record(root);
  std::puts(out.dump().c_str());
  std::fflush(stdout);
  return 0;
}

int play_check() {
  auto t = start_app();
  // The feed is built in memory and handed straight to check_feed, with only the first platform
  // slot filled.
  hotpatch::HotpatchManifest feed;
  feed.version = kNewPatch;
  feed.pub_date = "2026-03-01T00:00:00Z";
  feed.min_shell = hotpatch::MinShellMap{"1.1.1", std::nullopt};
  feed.platforms = hotpatch::PlatformsMap{hotpatch::PlatformEntry{"http://127.0.0.1:9/patch.zip", "", 1, "", {}},
                                          std::nullopt};
  auto checked = hotpatch::check_feed(*t.app, feed);
  if (!checked) die("the update check failed: " + checked.error());
  std::puts(hotpatch::to_json(*checked).dump().c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace quillmere::crash
