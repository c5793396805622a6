// The task-data commands that talk to the network: the update check, the sync-server diagnosis and the
// relay to AI services on the loopback interface. None keeps state; each request gets its own client.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/invoke.hpp"
#include "framework/app.hpp"
#include "util/result.hpp"

namespace quillmere::taskdata {

// ---- check_update ----
struct UpdateCheckResult {
  bool has_update = false;
  std::string version;
  std::string current_version;
  std::optional<std::string> url;
  std::optional<std::string> notes;
};
// The command answer (keys has_update, version, current_version, url, notes).
nlohmann::ordered_json to_json(const UpdateCheckResult& result);
Result<UpdateCheckResult> check_update(const framework::App& app);

// ---- diagnose_sync_connection ----
struct DiagnosisLimits {
  std::chrono::milliseconds total{10'000};
  std::chrono::milliseconds connect{5'000};
};
// The success line "HTTP 200 OK - <first 200 characters of the body>", or the classified error text.
Result<std::string> diagnose_sync_connection(std::string_view url, bool insecure, DiagnosisLimits limits = {});
// The first `count` characters (not bytes) of valid UTF-8 text.
std::string first_chars(std::string_view utf8, std::size_t count);

// ---- ai_local_post ----
struct AiLocalPostArgs {
  std::string url;
  std::optional<std::vector<std::pair<std::string, std::string>>> headers;
  std::string body;
};
struct AiLocalPostResult {
  std::uint16_t status = 0;
  std::string body;
};
struct RelayLimits {
  std::chrono::milliseconds total{120'000};
  std::chrono::milliseconds connect{60'000};
};
// The argument as the dispatcher decodes it; the error is the reason inside the argument error.
Result<AiLocalPostArgs> parse_ai_local_post_args(const nlohmann::json& value);
// The textual loopback check on a lower-cased copy of the URL (scheme, authority, host after the last "@").
bool is_local_ai_url(std::string_view url);
Result<AiLocalPostResult> ai_local_post(const AiLocalPostArgs& args, RelayLimits limits = {});

// check_update, diagnose_sync_connection, ai_local_post.
void register_network_commands(dispatch::Registry& registry);

}  // namespace quillmere::taskdata
