// The patch feed: one JSON document on the feed server naming the newest patch, its release notes, the
// lowest shell version per platform and one archive per platform ("desktop" is this program).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "util/result.hpp"

namespace quillmere::hotpatch {

struct PlatformEntry {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::string signature;
  std::optional<std::string> manifest_signature;  // "manifestSignature"
};

struct MinShellMap {
  std::optional<std::string> desktop, android;
};

struct PlatformsMap {
  std::optional<PlatformEntry> desktop, android;
};

struct HotpatchManifest {
  std::string version;
  std::string pub_date;  // "pubDate"
  std::optional<std::string> notes;
  bool force = false;
  std::optional<MinShellMap> min_shell;  // "minShell"
  std::optional<PlatformsMap> platforms;
  std::optional<std::string> manifest_signature;
};

// Caps of what the feed and archive downloads may read into memory.
inline constexpr std::size_t kMaxFeedBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxArchiveBytes = std::size_t{128} << 20;

// The reader's description of the fault on failure.
Result<HotpatchManifest> parse_feed(std::string_view text);
// The validation text of the first rule that fails, or nothing.
std::optional<std::string> validate_feed(const HotpatchManifest& feed);

// One GET with the patch downloads' settings: 10 s in all, at most 10 redirects, none of them from
// https to http, http and https only, the body capped at `max_body`.
net::Outcome patch_download(const std::string& url, std::size_t max_body);

// Fetches, reads and validates the feed at `url`.
Result<HotpatchManifest> fetch_feed_manifest(const std::string& url);

// Where a failed download failed: no usable response (connection, TLS, a refused or endless redirect,
// a time-out before the headers), an error status, or while reading the body (time-out, size cap).
enum class DownloadFault { NoResponse, Status, Body };
DownloadFault classify(const net::Error& error);
bool is_error_status(int status);

// The cause texts of a failed download or a refused status.
std::string describe_error(const net::Error& error);
std::string describe_status(const net::Response& response);

}  // namespace quillmere::hotpatch
