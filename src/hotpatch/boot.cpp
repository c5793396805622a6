// The start-up decision on the installed hot patch: an install cut short is undone, then the patch is
// checked and served, or quarantined.
#include "hotpatch/boot.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "hotpatch/manifest.hpp"
#include "hotpatch/minisign.hpp"
#include "hotpatch/protocol.hpp"
#include "hotpatch/state.hpp"
#include "util/file_io.hpp"
#include "util/white_space.hpp"
#include "hotpatch/version.hpp"

namespace quillmere::hotpatch {

namespace fs = std::filesystem;

namespace {

std::string shown(const std::optional<std::string>& version) {
  return version ? fmt::format("Some(\"{}\")", *version) : std::string("None");
}

std::optional<std::string> manifest_version(const fs::path& dir) {
  auto manifest = read_patch_manifest(dir);
  if (!manifest) return std::nullopt;
  return manifest->version;
}

// An install writes the record only after the swap, so a "current" whose manifest names another version
// than the record, or a missing "current" beside a "trash" that the record names, is an install cut
// short: the new patch goes back to "staging" (which the next install or the start sweep removes) and the
// recorded patch comes back from "trash", else the built-in front end is served. A record that names a
// patch which is then nowhere is mended to name none, so that the update check and the crash guard do not
// act on a patch that is not served. Answers false when "current" must not be judged in this start. A
// "current" whose manifest does not read is left to the integrity check.
bool recover_interrupted_install(const framework::App& app, const fs::path& root, HotpatchState& state) {
  const fs::path current = root / "current", trash = root / "trash";
  std::optional<std::string> found;
  // The moves happen inside the root, held open once a move is needed, never through a link put in its place.
  std::optional<framework::ContainedDir> dir;
  bool opened = false;
  const auto root_dir = [&]() -> const framework::ContainedDir* {
    if (!opened) dir = open_patch_root(app), opened = true;
    return dir ? &*dir : nullptr;
  };
  if (util::entry_exists(current)) {
    found = manifest_version(current);
    if (!found || found == state.applied_version) return true;
    int rc = ENOENT;
    if (const auto* at = root_dir()) {
      (void)at->remove_tree("staging");
      rc = at->rename("current", "staging");
    }
    if (rc != 0) {
      append_log(app, fmt::format("补丁安装未完成（current={} applied={}），移开失败: {}，走内置资源", *found,
                                  shown(state.applied_version),
                                  util::errno_text(rc)));
      return false;
    }
  }
  const bool restorable = state.applied_version && util::entry_exists(trash) && manifest_version(trash) == state.applied_version;
  if (!found && !restorable && !state.applied_version) return true;
  bool restored = false;
  if (restorable) restored = root_dir() != nullptr && root_dir()->rename("trash", "current") == 0;
  // The record mended below must not name a patch whose move back a power loss could undo.
  if (found || restored) util::sync_dir(root_dir()->fd());
  append_log(app, fmt::format("补丁安装未完成（current={} applied={}），{}", found.value_or("缺失"),
                              shown(state.applied_version),
                              restored ? fmt::format("已从 trash 恢复 {}", *state.applied_version) : "走内置资源"));
  if (!restored && state.applied_version) {
    append_log(app, fmt::format("state.json 已更正：applied={} 不在磁盘上，改为 None", shown(state.applied_version)));
    state.applied_version.reset();
    state.pending = false;
    state.boot_count_since_confirm = 0;
  }
  return true;
}

// Steps on an installed patch; answers the version to serve, or nothing (quarantined or not served).
std::optional<std::string> judge_current(const framework::App& app, const fs::path& root, HotpatchState& state,
                                         const std::string& shell) {
  const fs::path current = root / "current";
  auto manifest = verify_patch_files(current);
  if (!manifest) {
    quarantine_current(app, root, state, fmt::format("完整性校验失败: {}", manifest.error()));
    return std::nullopt;
  }

  // Patches without a launch signature predate it and are accepted on their file check alone; their
  // archives were signature-checked when they were downloaded.
  const fs::path signature_file = current / kManifestSignatureFile;
  if (!util::entry_exists(signature_file)) {
    append_log(app, "补丁缺装载期签名（旧管线存量补丁），沿用完整性校验（过渡期，后续发版收紧）");
  } else {
    auto manifest_bytes = read_file_inside(current, kManifestFile);
    auto signature = read_file_inside(current, kManifestSignatureFile);
    if (!manifest_bytes || !signature) {
      append_log(app, fmt::format("装载签名读取失败（manifest: {}，sig: {}），按完整性校验放行",
                                  manifest_bytes ? "false" : "true", signature ? "false" : "true"));
    } else if (auto verified = verify_minisign(app, *manifest_bytes, util::trim_white_space(*signature)); !verified) {
      quarantine_current(app, root, state, fmt::format("清单签名校验失败: {}", verified.error()));
      return std::nullopt;
    }
  }

  const std::string& version = manifest->version;
  if (state.banned_patch_version && *state.banned_patch_version == version) {
    quarantine_current(app, root, state, "版本已被禁用");
    return std::nullopt;
  }
  if (is_patch_version(version) && compare_versions(version, shell) != 1) {
    quarantine_current(app, root, state, "跨全量升级残留（补丁版本≤壳版本），回退内置");
    return std::nullopt;
  }
  if (compare_versions(shell, manifest->min_shell) == -1) {
    append_log(app, fmt::format("补丁 {} 门槛不满足（壳 {} < minShell {}），走内置资源", version, shell,
                                manifest->min_shell));
    return std::nullopt;
  }
  return version;
}

void point_windows_at_patch(framework::App& app, const std::optional<std::string>& version) {
  int navigated = 0;
  for (const auto& label : app.window_labels()) {
    auto window = app.window(label);
    if (!window) continue;
    auto url = window->url();
    if (!url) {
      append_log(app, fmt::format("窗口 {} 取 URL 失败: {}", label, url.error()));
      continue;
    }
    auto target = redirect_target(*url);
    if (!target) {
      append_log(app, fmt::format("窗口 {} 未匹配重定向（url={}）", label, *url));
      continue;
    }
    if (auto moved = window->navigate(*target); !moved) {
      append_log(app, fmt::format("窗口 {} 导航失败: {}", label, moved.error()));
      continue;
    }
    ++navigated;
    append_log(app, fmt::format("窗口 {} 已导航到补丁源（版本 {}）", label, version.value_or("?")));
  }
  if (navigated == 0) append_log(app, "active 但无窗口完成导航（窗口尚未就绪或 URL 不匹配）");
}

}  // namespace

void boot_decision(framework::App& app) {
  const std::string shell = app.context().package.version;
  auto boot = std::make_shared<BootState>();
  if (auto root = hotpatch_root(app)) {
    std::optional<std::string> served;
    HotpatchState state;
    {
      Coordination& shared = coordination(app);
      std::lock_guard install(shared.install);  // order: install lock, then state lock
      std::lock_guard lock(shared.state);
      state = read_state(*root);
      if (recover_interrupted_install(app, *root, state) && util::entry_exists(*root / "current"))
        served = judge_current(app, *root, state, shell);
      if (!write_state(*root, state)) append_log(app, "state.json 写入失败（忽略，功能降级）");
    }
    append_log(app, fmt::format("启动判定：active={} current={} applied={} banned={} pending={} 壳={}",
                                served.has_value(), util::entry_exists(*root / "current"), shown(state.applied_version),
                                shown(state.banned_patch_version), state.pending, shell));
    if (served) {
      boot->patch_version = served;
      boot->active = true;
      point_windows_at_patch(app, served);
    }
  }
  app.manage(boot);
}

}  // namespace quillmere::hotpatch
