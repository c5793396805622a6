// The update check, the download-and-install of the feed's desktop patch, and the test-mode seeding of a
// patch handed over by the test harness. None of them changes the running front end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "hotpatch/feed.hpp"
#include "util/result.hpp"

namespace quillmere::hotpatch {

struct CheckResult {
  bool applicable = false;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  bool force = false;
  std::optional<std::uint64_t> size;
  std::optional<std::string> reason;
};

nlohmann::ordered_json to_json(const CheckResult& result);
CheckResult already_latest_result();

// Whether the feed's patch applies to this machine (the feed already fetched and validated).
Result<CheckResult> check_feed(const framework::App& app, const HotpatchManifest& feed);

Result<CheckResult> hotpatch_check(const framework::App& app, const std::string& feed_url);
// Downloads, proves (SHA-256, minisign) and installs the feed's desktop archive; answers its version.
Result<std::string> hotpatch_apply(const framework::App& app, const std::string& feed_url);
// Test mode only: installs a Base64 archive without proofs and without a launch signature.
Status hotpatch_e2e_seed(const framework::App& app, std::string_view version, std::string_view zip_b64);

}  // namespace quillmere::hotpatch
