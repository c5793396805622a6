// Volcengine coding-plan usage through the console's own request: the login cookie with its CSRF token,
// retried once with the fresh token the console names in "x-need-token". The call blocks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace quillmere::quota::volcengine {

// The value of the first "csrfToken" piece of a cookie text, or the error text.
Result<std::string> csrf_token(std::string_view cookie);

Result<nlohmann::json> fetch_coding_plan_usage(const std::string& cookie);

}  // namespace quillmere::quota::volcengine
