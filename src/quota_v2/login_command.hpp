// `quota_v2_login`: the settings window gets a provider credential by browser login for an instance it is
// creating or editing. After its checks the command runs the provider's blocking browser login (up to a
// little over three minutes, on the command's own runtime thread, never the main thread), removes the
// login's browser profile when asked, and answers the credential's JSON object, which the instance
// commands then validate and store. It stores nothing itself and shares nothing with the quota runtime.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dispatch/invoke.hpp"
#include "framework/app.hpp"
#include "util/result.hpp"

namespace quillmere::quota_v2::commands {

inline constexpr std::string_view kLoginProfilePrefix = ".quota-browser-v2-";

// The command body after argument decoding; `window` is the caller's label.
Result<nlohmann::ordered_json> quota_v2_login(const framework::App& app, std::string_view window,
                                              const std::string& draft_id, const std::string& provider,
                                              bool cleanup_dir, const std::optional<std::string>& region);

void register_login_command(dispatch::Registry& registry);

}  // namespace quillmere::quota_v2::commands
