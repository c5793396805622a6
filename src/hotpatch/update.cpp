/*
 * Decides whether a feed's desktop patch applies to this machine, and installs one after proving
 * it. The check compares the feed with the shell version and the stored patch state and changes
 * neither. The install path runs fetch, download, digest, signature and installation in that
 * order, and the first failure ends it with its message. Test seeding joins the same installer
 * directly after decoding its archive.
 */
#include "hotpatch/update.hpp"

#include <fmt/format.h>

#include "hotpatch/install.hpp"
#include "hotpatch/manifest.hpp"
#include "hotpatch/minisign.hpp"
#include "config/main_mode.hpp"
#include "hotpatch/state.hpp"
#include "util/base64.hpp"
#include "util/white_space.hpp"
#include "hotpatch/version.hpp"

namespace quillmere::hotpatch {

namespace {

nlohmann::json optional_json(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// "Does not apply" is a successful answer with a reason; errors are kept for a feed that cannot be
// judged.
CheckResult not_applicable(std::string reason) {
  CheckResult out;
  out.reason = std::move(reason);
  return out;
}

}  // namespace

// Absent values are written as null, so the object has the same six keys in the same order for
// either outcome.
nlohmann::ordered_json to_json(const CheckResult& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["applicable"] = r.applicable;
  out["version"] = optional_json(r.version);
  out["notes"] = optional_json(r.notes);
  out["force"] = r.force;
  out["size"] = r.size ? nlohmann::json(*r.size) : nlohmann::json(nullptr);
  out["reason"] = optional_json(r.reason);
  return out;
}

CheckResult already_latest_result() { return not_applicable("已是最新版本"); }

Result<CheckResult> check_feed(const framework::App& app, const HotpatchManifest& feed) {
  if (!feed.platforms || !feed.platforms->desktop) return fail("manifest 缺少 desktop 平台条目");
  const PlatformEntry& desktop = *feed.platforms->desktop;
  const std::string shell = app.context().package.version;
  HotpatchState state;
  // Without a patch root the defaults stand: no ban and no applied patch.
  if (auto root = hotpatch_root(app)) state = read_state(*root);
  // The ban is tested before the version rules, so a banned patch gives this reason even when it
  // is also too old.
  if (state.banned_patch_version && *state.banned_patch_version == feed.version)
    return not_applicable("该补丁版本已被本机禁用（崩溃保护）");
  if (!feed.min_shell || !feed.min_shell->desktop) return fail("manifest 缺少 desktop 壳版本门槛");
  if (compare_versions(shell, *feed.min_shell->desktop) == -1)
    return not_applicable("当前壳版本低于补丁要求，请走全量更新");
  std::string running = shell;
  if (state.applied_version && compare_versions(*state.applied_version, shell) == 1) running = *state.applied_version;
  // Only a strictly higher version applies; `force` is passed on to the caller and does not bypass
  // this.
  if (compare_versions(feed.version, running) != 1) return already_latest_result();
  CheckResult out;
  out.applicable = true;
  out.version = feed.version;
  out.notes = feed.notes;
  out.force = feed.force;
  out.size = desktop.size;
  return out;
}

Result<CheckResult> hotpatch_check(const framework::App& app, const std::string& feed_url) {
  auto feed = fetch_feed_manifest(feed_url);
  if (!feed) return fail(feed.error());
  return check_feed(app, *feed);
}

Result<std::string> hotpatch_apply(const framework::App& app, const std::string& feed_url) {
  auto feed = fetch_feed_manifest(feed_url);
  if (!feed) return fail(feed.error());
  if (!feed->platforms || !feed->platforms->desktop) return fail("manifest 缺少 desktop 平台条目");
  const PlatformEntry& entry = *feed->platforms->desktop;

  auto outcome = patch_download(entry.url, kMaxArchiveBytes);
  if (!outcome) {
    const net::Error& error = outcome.error();
    switch (classify(error)) {
      case DownloadFault::NoResponse: return fail(fmt::format("补丁下载失败: {}", describe_error(error)));
      case DownloadFault::Status: return fail(fmt::format("补丁下载返回异常: {}", describe_status(*error.response)));
      case DownloadFault::Body: return fail(fmt::format("补丁数据读取失败: {}", describe_error(error)));
    }
    return fail(describe_error(error));
  }
  // A completed transfer can still carry an error status, whose body must not be taken for an
  // archive.
  if (is_error_status(outcome->status)) return fail(fmt::format("补丁下载返回异常: {}", describe_status(*outcome)));
  const std::string& body = outcome->body;

  const std::string digest = sha256_hex(body);
  // The digests are compared as text, so the feed's hex digits must match in letter case too.
  if (digest != entry.sha256)
    return fail(fmt::format("补丁 SHA256 校验失败（期望 {}，实际 {}）", entry.sha256, digest));
  // The signature is checked over the same bytes that were hashed and are installed below, with no
  // second download in between.
  if (auto verified = verify_minisign(app, body, entry.signature); !verified) return fail(verified.error());
  if (auto installed = install_patch_archive(app, feed->version, entry.manifest_signature, body); !installed)
    return fail(installed.error());
  return feed->version;
}

Status hotpatch_e2e_seed(const framework::App& app, std::string_view version, std::string_view zip_b64) {
  if (!config::is_e2e_mode()) return fail("hotpatch_e2e_seed 仅限 E2E 模式");
  // Only white space at the ends is trimmed before decoding; the mode test above comes first, so
  // outside test mode the input is not even decoded.
  auto bytes = util::base64::decode(util::trim_white_space(zip_b64), util::base64::Wording::Sentence);
  if (!bytes) return fail(fmt::format("zip base64 解码失败: {}", bytes.error()));
  return install_patch_archive(app, version, std::nullopt, *bytes);
}

}  // namespace quillmere::hotpatch
