// The local tool endpoint: JSON-RPC 2.0 requests in the tool methods "tools/list" and "tools/call",
// carried one per call of the IPC command `local_mcp_call` (no socket). It only reads the quota runtime:
// each call passes a window guard and a per-window rate limit, gathers its own copy of the snapshot
// (after the scope re-check), then checks the request's size and framing and answers exactly one
// response object. The one tool, `get_quota_status`, reports the enabled instances of that snapshot.
//
// Every JSON object here is a key-ordered `nlohmann::json`: objects are written, and checked for "the
// first" offending key, in ascending byte order of their keys, whatever order the caller sent.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/runtime.hpp"
#include "quota_v2/snapshot.hpp"
#include "util/result.hpp"

namespace quillmere::dispatch {
class Registry;
}

namespace quillmere::quota_v2::mcp {

using nlohmann::json;

inline constexpr std::int64_t kRateLimited = -32000;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;

inline constexpr std::size_t kMaxRequestBytes = 16'384;      // compact text of the request
inline constexpr std::size_t kMaxResponseBytes = 2'097'152;  // compact text of a "tools/call" response

inline constexpr std::string_view kToolName = "get_quota_status";

// A request's "id": a JSON string or number, echoed in its JSON form (42 stays an integer, 1.5 a fraction).
using RequestId = json;

// The request's "id" when the request is an object and its "id" is a string or a number; nothing
// otherwise.
std::optional<RequestId> parse_request_id(const json& request);

// {"id": id, "jsonrpc": "2.0", "result": result}.
json result_response(const json& id, json result);
// {"error": {"code": code, "message": message}, "id": id or null, "jsonrpc": "2.0"}.
json error_response(const json& id, std::int64_t code, std::string_view message);

// Per-window budget of calls: at most `max_calls` accepted calls of one label in any `window_ms`.
// Refused calls are not recorded, so a window that keeps calling regains its budget as its accepted
// calls age. One per app (the process), created on the first call that passes the window guard; a test
// registers its own in the app first to give it a clock.
struct CallRateLimiter {
  std::uint64_t max_calls = 60;
  std::uint64_t window_ms = 60'000;
  // The call time's source (wall clock, Unix milliseconds).
  std::shared_ptr<framework::Clock> clock = framework::system_clock();

  // Counts the call at `now` for `label` and answers true, or answers false (nothing counted) when the
  // label already has `max_calls` calls younger than `window_ms`.
  bool admit(std::string_view label, std::uint64_t now);

 private:
  // A leaf lock: held only for the lookup, pruning, count and append; nothing else is taken under it.
  std::mutex mutex_;
  std::map<std::string, std::deque<std::uint64_t>, std::less<>> calls_;  // oldest time first
};

// What one call gathered from the runtime before its request is examined.
struct CallView {
  std::optional<quota_v2::snapshot::Snapshot> snapshot;  // present only when every step of gathering succeeded
  bool scope_switch = false;                // a load of the scope was under way
  std::uint64_t scope_generation = 0;       // the view's scope epoch; 0 when it could not be read
};

// A request that passed the framing checks.
struct Request {
  RequestId id;
  std::string method;
  std::optional<json> params;  // absent when the request has no "params"
};

// The framing checks of one request (size, single object, top-level members, version, id, method), in
// that order: the request, or the error response that answers it.
std::expected<Request, json> read_request(const json& request);

// The response to `request` for a call with `view` at `call_time` (Unix ms): the framing checks, then
// the method. Pure; the rate limit and the gathering of the view come before it.
json answer_request(const json& request, const CallView& view, std::uint64_t call_time);

// One call of `local_mcp_call` from the window `label`: the response object, or the command error
// "QUOTA_V2_WINDOW_DENIED: <label>" for a window other than `main` and `dynamic-island`.
Result<json> local_mcp_call(const framework::App& app, std::string_view label, const json& request);

void register_commands(dispatch::Registry& registry);

// --- the quota status tool ---

// The tool's arguments after validation. Absent: no filter; present but empty: nothing passes.
struct ToolArguments {
  std::optional<std::set<std::string>> instance_ids;
  std::optional<std::set<quota::model::Provider>> providers;
};

json tool_descriptor();
json handle_tools_list(const json& id, const json* params, std::uint64_t scope_generation);
json handle_tools_call(const json& id, const json* params, const std::optional<quota_v2::snapshot::Snapshot>& snapshot,
                       bool scope_switch, std::uint64_t call_time);
// The filters of an "arguments" object, or the message answered with -32602.
Result<ToolArguments> validate_tool_arguments(const json& arguments);
json build_quota_status(const std::optional<quota_v2::snapshot::Snapshot>& snapshot, bool scope_switch, std::uint64_t call_time,
                        const std::optional<std::set<std::string>>& instance_ids,
                        const std::optional<std::set<quota::model::Provider>>& providers);

// (100 − used) × 100 rounded half away from zero, ÷ 100; nothing when `used` is absent or the result is
// not finite. Not clamped.
std::optional<double> remaining_pct(std::optional<double> used);

// The type of the tool's content item: the JSON string "text".
json text_content_type();
// The tool's text when the status cannot be written: "{}" (the writer's error is dropped).
std::string default_params_text(const json::exception& error);

// `value` as compact JSON text, or nothing when it cannot be written (a string that is not UTF-8).
std::optional<std::string> compact_text(const json& value);

}  // namespace quillmere::quota_v2::mcp
