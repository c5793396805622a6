// The local tool endpoint's pure half: request ids and responses, the per-window rate limit, the
// request's size and framing checks and the method dispatch (the command is in mcp_call.cpp).
#include "quota_v2/mcp.hpp"

namespace quillmere::quota_v2::mcp {

namespace {

bool is_top_level_member(std::string_view key) {
  return key == "id" || key == "jsonrpc" || key == "method" || key == "params";
}

}  // namespace

std::optional<RequestId> parse_request_id(const json& request) {
  if (!request.is_object()) return std::nullopt;
  auto it = request.find("id");
  if (it == request.end() || !(it->is_string() || it->is_number())) return std::nullopt;
  return *it;
}

json result_response(const json& id, json result) {
  json out = json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = std::move(result);
  return out;
}

json error_response(const json& id, std::int64_t code, std::string_view message) {
  json out = json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["error"] = json{{"code", code}, {"message", std::string(message)}};
  return out;
}

std::optional<std::string> compact_text(const json& value) {
  try {
    return value.dump();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

bool CallRateLimiter::admit(std::string_view label, std::uint64_t now) {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(label);
  if (it == calls_.end()) it = calls_.emplace(std::string(label), std::deque<std::uint64_t>{}).first;
  auto& times = it->second;
  // A front time later than `now` (the wall clock stepped back, or a call that read the clock later
  // appended first) counts as 0 ms old and ends the pruning.
  while (!times.empty() && now >= times.front() && now - times.front() >= window_ms) times.pop_front();
  if (times.size() >= max_calls) return false;
  times.push_back(now);
  return true;
}

std::expected<Request, json> read_request(const json& request) {
  // The echo id is read from the request as received, before the version and id checks look at it.
  const json echo_id = parse_request_id(request).value_or(json(nullptr));

  // Measured on the re-written compact text, not on the bytes the page sent; a request that cannot be
  // written skips the check.
  if (auto text = compact_text(request); text && text->size() > kMaxRequestBytes)
    return std::unexpected(error_response(echo_id, kInvalidRequest, "请求超过 16KiB 上限"));
  if (!request.is_object())
    return std::unexpected(error_response(nullptr, kInvalidRequest, "仅接受单个 JSON-RPC 请求，不支持 batch"));
  for (const auto& [key, value] : request.items()) {
    if (!is_top_level_member(key))
      return std::unexpected(error_response(echo_id, kInvalidRequest, "请求含不允许的顶层字段: " + key));
  }
  auto version = request.find("jsonrpc");
  if (version == request.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0")
    return std::unexpected(error_response(nullptr, kInvalidRequest, "jsonrpc 必须为 \"2.0\""));
  auto id = parse_request_id(request);
  if (!id) return std::unexpected(error_response(nullptr, kInvalidRequest, "id 必须为 string 或 number"));
  auto method = request.find("method");
  if (method == request.end() || !method->is_string())
    return std::unexpected(error_response(*id, kInvalidRequest, "缺少 method 字段"));

  Request out{*id, method->get<std::string>(), std::nullopt};
  if (auto params = request.find("params"); params != request.end()) out.params = *params;
  return out;
}

json answer_request(const json& request, const CallView& view, std::uint64_t call_time) {
  auto read = read_request(request);
  if (!read) return std::move(read.error());
  const json* params = read->params ? &*read->params : nullptr;
  if (read->method == "tools/list") return handle_tools_list(read->id, params, view.scope_generation);
  if (read->method == "tools/call")
    return handle_tools_call(read->id, params, view.snapshot, view.scope_switch, call_time);
  return error_response(read->id, kMethodNotFound,
                        "未知 method: " + read->method + "（本地 MCP 仅支持 tools/list 与 tools/call）");
}

}  // namespace quillmere::quota_v2::mcp
