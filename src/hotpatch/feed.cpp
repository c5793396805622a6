#include "hotpatch/feed.hpp"

#include <fmt/format.h>

#include "util/json_record.hpp"
#include "hotpatch/version.hpp"

namespace quillmere::hotpatch {

namespace {

Result<PlatformEntry> read_entry(const util::strict_json::Node& node) {
  auto record = util::strict_json::Record::open(node, "struct PlatformEntry", {"url", "sha256", "size", "signature", "manifestSignature"});
  if (!record) return std::unexpected(record.error());
  PlatformEntry out;
  auto url = record->string("url");
  if (!url) return std::unexpected(url.error());
  auto sha = record->string("sha256");
  if (!sha) return std::unexpected(sha.error());
  auto size = record->u64("size");
  if (!size) return std::unexpected(size.error());
  auto signature = record->string("signature");
  if (!signature) return std::unexpected(signature.error());
  auto manifest_signature = record->optional_string("manifestSignature");
  if (!manifest_signature) return std::unexpected(manifest_signature.error());
  out.url = std::move(*url);
  out.sha256 = std::move(*sha);
  out.size = *size;
  out.signature = std::move(*signature);
  out.manifest_signature = std::move(*manifest_signature);
  return out;
}

Result<std::optional<PlatformEntry>> optional_entry(const util::strict_json::Record& record, std::string_view field) {
  const util::strict_json::Node* node = record.find(field);
  if (node == nullptr) return std::optional<PlatformEntry>();
  auto entry = read_entry(*node);
  if (!entry) return std::unexpected(entry.error());
  return std::optional<PlatformEntry>(std::move(*entry));
}

Result<MinShellMap> read_min_shell(const util::strict_json::Node& node) {
  auto record = util::strict_json::Record::open(node, "struct MinShellMap", {"desktop", "android"});
  if (!record) return std::unexpected(record.error());
  auto desktop = record->optional_string("desktop");
  if (!desktop) return std::unexpected(desktop.error());
  auto android = record->optional_string("android");
  if (!android) return std::unexpected(android.error());
  return MinShellMap{std::move(*desktop), std::move(*android)};
}

Result<PlatformsMap> read_platforms(const util::strict_json::Node& node) {
  auto record = util::strict_json::Record::open(node, "struct PlatformsMap", {"desktop", "android"});
  if (!record) return std::unexpected(record.error());
  auto desktop = optional_entry(*record, "desktop");
  if (!desktop) return std::unexpected(desktop.error());
  auto android = optional_entry(*record, "android");
  if (!android) return std::unexpected(android.error());
  return PlatformsMap{std::move(*desktop), std::move(*android)};
}

bool complete(const PlatformEntry& entry) {
  return !entry.url.empty() && !entry.sha256.empty() && !entry.signature.empty() && entry.size > 0;
}

}  // namespace

Result<HotpatchManifest> parse_feed(std::string_view text) {
  auto root = util::strict_json::read_tree(text);
  if (!root) return std::unexpected(root.error());
  auto record = util::strict_json::Record::open(*root, "struct HotpatchManifest",
                                   {"version", "pubDate", "notes", "force", "minShell", "platforms", "manifestSignature"});
  if (!record) return std::unexpected(record.error());
  HotpatchManifest out;
  auto version = record->string("version");
  if (!version) return std::unexpected(version.error());
  auto pub_date = record->string("pubDate");
  if (!pub_date) return std::unexpected(pub_date.error());
  auto notes = record->optional_string("notes");
  if (!notes) return std::unexpected(notes.error());
  auto force = record->optional_bool("force");
  if (!force) return std::unexpected(force.error());
  if (const util::strict_json::Node* node = record->find("minShell")) {
    auto min_shell = read_min_shell(*node);
    if (!min_shell) return std::unexpected(min_shell.error());
    out.min_shell = std::move(*min_shell);
  }
  if (const util::strict_json::Node* node = record->find("platforms")) {
    auto platforms = read_platforms(*node);
    if (!platforms) return std::unexpected(platforms.error());
    out.platforms = std::move(*platforms);
  }
  auto manifest_signature = record->optional_string("manifestSignature");
  if (!manifest_signature) return std::unexpected(manifest_signature.error());
  out.version = std::move(*version);
  out.pub_date = std::move(*pub_date);
  out.notes = std::move(*notes);
  out.force = force->value_or(false);
  out.manifest_signature = std::move(*manifest_signature);
  return out;
}

std::optional<std::string> validate_feed(const HotpatchManifest& feed) {
  if (!is_patch_version(feed.version)) return "热更信息版本号不是补丁格式（x.y.z.w）";
  if (!feed.min_shell || (!feed.min_shell->desktop && !feed.min_shell->android)) return "热更信息缺少壳版本门槛";
  if (!feed.platforms) return "热更信息缺少平台条目";
  if (feed.platforms->desktop && !complete(*feed.platforms->desktop)) return "热更信息平台 desktop 条目不完整";
  if (feed.platforms->android && !complete(*feed.platforms->android)) return "热更信息平台 android 条目不完整";
  return std::nullopt;
}

net::Outcome patch_download(const std::string& url, std::size_t max_body) {
  net::Request request;
  request.method = "GET";
  request.url = url;
  request.timeout = std::chrono::seconds(10);
  request.connect_timeout = std::chrono::seconds(10);
  request.max_body_bytes = max_body;
  request.redirects.mode = net::RedirectMode::SameSchemeNoDowngrade;
  request.redirects.max_hops = 10;
  return net::fetch(request);
}

std::string describe_error(const net::Error& error) { return error.message; }

std::string describe_status(const net::Response& response) {
  const char* kind = response.status < 500 ? "client error" : "server error";
  return fmt::format("HTTP status {} ({}) for url ({})", kind, net::status_text(response.status),
                     response.effective_url);
}

bool is_error_status(int status) { return status >= 400 && status <= 599; }

DownloadFault classify(const net::Error& error) {
  if (!error.response || error.kind == net::ErrorKind::Redirect || error.kind == net::ErrorKind::Refused ||
      error.kind == net::ErrorKind::InvalidRequest || error.is_connect())
    return DownloadFault::NoResponse;
  if (is_error_status(error.response->status)) return DownloadFault::Status;
  return DownloadFault::Body;
}

Result<HotpatchManifest> fetch_feed_manifest(const std::string& url) {
  auto outcome = patch_download(url, kMaxFeedBytes);
  if (!outcome) {
    const net::Error& error = outcome.error();
    switch (classify(error)) {
      case DownloadFault::NoResponse: return fail(fmt::format("无法连接热更服务器: {}", describe_error(error)));
      case DownloadFault::Status:
        return fail(fmt::format("热更服务器返回异常: {}", describe_status(*error.response)));
      case DownloadFault::Body: return fail(fmt::format("热更信息读取失败: {}", describe_error(error)));
    }
    return fail(describe_error(error));
  }
  if (is_error_status(outcome->status))
    return fail(fmt::format("热更服务器返回异常: {}", describe_status(*outcome)));
  auto feed = parse_feed(outcome->text());
  if (!feed) return fail(fmt::format("热更信息格式不正确: {}", feed.error()));
  if (auto invalid = validate_feed(*feed)) return fail(*invalid);
  return feed;
}

}  // namespace quillmere::hotpatch
