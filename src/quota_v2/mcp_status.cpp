// The quota status tool `get_quota_status`: its descriptor for "tools/list", the checks of "tools/call"
// and its arguments, and the status object built from the call's own copy of the snapshot. It only
// filters what the snapshot already holds; it never asks a provider or starts a refresh.
#include <cmath>
#include <limits>

#include "quota_v2/mcp.hpp"

namespace quillmere::quota_v2::mcp {

namespace {

constexpr std::string_view kDescription =
    "查询本机 AI 额度实例的当前状态（Kimi/火山方舟/DeepSeek/智谱 GLM/MiniMax）：各窗口已用与剩余百分比、重置倒计时、"
    "DeepSeek 钱包余额、最近刷新时间。数据来自本机实时缓存，仅桌面端可用。缺省返回当前账号全部启用实例；"
    "instanceIds/platforms 只过滤输出，不触发新的厂商请求。";

constexpr std::string_view kReasonSwitching = "正在切换账号";
constexpr std::string_view kReasonUnavailable = "本地额度服务未就绪，请稍后再试";
constexpr std::string_view kReasonNothing = "当前账号没有启用中的 AI 额度实例（或过滤条件排除了全部实例）";

json optional_text(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

// Whole seconds as milliseconds, saturating at the largest unsigned 64-bit value.
json optional_millis(const std::optional<std::uint64_t>& seconds) {
  if (!seconds) return nullptr;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return *seconds > kMax / 1000 ? kMax : *seconds * 1000;
}

std::string_view status_text(quota::model::InstanceStatus status) {
  // The snapshot's "error" is reported as "failed" here.
  return status == quota::model::InstanceStatus::Error ? "failed" : quota::model::status_name(status);
}

json window_object(quota::model::Provider provider, const quota::model::QuotaWindow& window) {
  json out = json::object();
  out["windowId"] = quota::model::window_alert_key(provider, window.key, window.label);
  out["label"] = window.label;
  out["usedPct"] = window.used_pct && std::isfinite(*window.used_pct) ? json(*window.used_pct) : json(nullptr);
  const auto remaining = remaining_pct(window.used_pct);
  out["remainingPct"] = remaining ? json(*remaining) : json(nullptr);
  out["used_amt"] = optional_text(window.used_amt);
  out["unit"] = window.unit;
  out["reset_in"] = window.reset_in;
  out["sub_label"] = optional_text(window.sub_label);
  return out;
}

json instance_object(const quota::model::InstanceConfig& instance, const quota::model::InstanceState& state) {
  json out = json::object();
  out["instanceId"] = instance.id;
  out["name"] = instance.name;
  out["provider"] = std::string(quota::model::provider_name(instance.provider));
  out["plan"] = optional_text(state.plan_type);
  out["authMethod"] = std::string(quota::model::auth_method_name(instance.auth_method));
  out["region"] = instance.region ? json(std::string(quota::model::region_name(*instance.region))) : json(nullptr);
  out["enabled"] = instance.enabled;
  out["status"] = std::string(status_text(state.status));
  out["error"] = state.error ? json{{"code", state.error->code}, {"message", state.error->message}} : json(nullptr);
  out["lastSuccessAt"] = optional_millis(state.last_success_at);
  out["lastAttemptAt"] = optional_millis(state.last_attempt_at);
  json windows = json::array();
  if (state.windows)
    for (const auto& window : *state.windows) windows.push_back(window_object(instance.provider, window));
  out["windows"] = std::move(windows);
  json balance = nullptr;
  if (state.balance)
    if (auto written = quota_v2::snapshot::serialize_balance(*state.balance)) balance = std::move(*written);
  out["balance"] = std::move(balance);
  return out;
}

json unavailable(std::string_view reason, std::uint64_t call_time) {
  return json{{"available", false}, {"reason", std::string(reason)}, {"captured_at", call_time},
              {"instances", json::array()}};
}

// The first key of `object` (ascending byte order) outside `allowed`.
std::optional<std::string> first_other_key(const json& object, std::initializer_list<std::string_view> allowed) {
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (auto name : allowed) known = known || key == name;
    if (!known) return key;
  }
  return std::nullopt;
}

}  // namespace

std::optional<double> remaining_pct(std::optional<double> used) {
  if (!used) return std::nullopt;
  const double remaining = std::round((100.0 - *used) * 100.0) / 100.0;
  if (!std::isfinite(remaining)) return std::nullopt;
  return remaining;
}

json text_content_type() { return "text"; }

std::string default_params_text(const json::exception&) { return "{}"; }

json tool_descriptor() {
  const json providers = json::array({"kimi", "volcengine", "deepseek", "zhipu", "minimax"});
  json properties = json::object();
  properties["instanceIds"] = {{"type", "array"},
                               {"items", {{"type", "string"}}},
                               {"description", "只看指定实例（实例 UUID），默认全部启用实例"}};
  properties["platforms"] = {{"type", "array"},
                             {"items", {{"type", "string"}, {"enum", providers}}},
                             {"description", "只看指定厂商，默认全部"}};
  json schema = json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["additionalProperties"] = false;
  json out = json::object();
  out["name"] = std::string(kToolName);
  out["title"] = "额度状态（本机）";
  out["description"] = std::string(kDescription);
  out["inputSchema"] = std::move(schema);
  out["annotations"] = {{"readOnlyHint", true}};
  return out;
}

json handle_tools_list(const json& id, const json* params, std::uint64_t scope_generation) {
  if (params) {
    if (!params->is_object()) return error_response(id, kInvalidParams, "params 必须为对象");
    if (auto other = first_other_key(*params, {"cursor"}))
      return error_response(id, kInvalidParams, "params 含不允许的字段: " + *other);
    // A cursor is accepted and has no effect: the list is a single page.
    if (auto cursor = params->find("cursor"); cursor != params->end() && !cursor->is_string())
      return error_response(id, kInvalidParams, "cursor 必须为字符串");
  }
  json result = json::object();
  result["tools"] = json::array({tool_descriptor()});
  result["_meta"] = {{"scopeGeneration", scope_generation}};
  return result_response(id, std::move(result));
}

Result<ToolArguments> validate_tool_arguments(const json& arguments) {
  if (auto other = first_other_key(arguments, {"instanceIds", "platforms"}))
    return fail("arguments 含不允许的字段: " + *other);
  ToolArguments out;
  if (auto ids = arguments.find("instanceIds"); ids != arguments.end()) {
    if (!ids->is_array()) return fail("instanceIds 必须为字符串数组");
    std::set<std::string> set;
    for (const auto& element : *ids) {
      if (!element.is_string()) return fail("instanceIds 必须为字符串数组");
      set.insert(element.get<std::string>());
    }
    out.instance_ids = std::move(set);
  }
  if (auto platforms = arguments.find("platforms"); platforms != arguments.end()) {
    if (!platforms->is_array()) return fail("platforms 必须为厂商字符串数组");
    std::set<quota::model::Provider> set;
    for (const auto& element : *platforms) {
      if (!element.is_string()) return fail("platforms 必须为厂商字符串数组");
      const auto& name = element.get_ref<const std::string&>();
      auto provider = quota::model::provider_from_name(name);
      if (!provider) return fail("未知厂商: " + name);
      set.insert(*provider);
    }
    out.providers = std::move(set);
  }
  return out;
}

json build_quota_status(const std::optional<quota_v2::snapshot::Snapshot>& snapshot, bool scope_switch, std::uint64_t call_time,
                        const std::optional<std::set<std::string>>& instance_ids,
                        const std::optional<std::set<quota::model::Provider>>& providers) {
  if (scope_switch) return unavailable(kReasonSwitching, call_time);
  if (!snapshot) return unavailable(kReasonUnavailable, call_time);
  json instances = json::array();
  const std::size_t pairs = std::min(snapshot->instances.size(), snapshot->states.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    const auto& instance = snapshot->instances[i];
    if (!instance.enabled) continue;
    if (instance_ids && !instance_ids->contains(instance.id)) continue;
    if (providers && !providers->contains(instance.provider)) continue;
    instances.push_back(instance_object(instance, snapshot->states[i]));
  }
  if (instances.empty()) return unavailable(kReasonNothing, call_time);
  return json{{"available", true}, {"captured_at", call_time}, {"instances", std::move(instances)}};
}

json handle_tools_call(const json& id, const json* params, const std::optional<quota_v2::snapshot::Snapshot>& snapshot,
                       bool scope_switch, std::uint64_t call_time) {
  if (!params || !params->is_object()) return error_response(id, kInvalidParams, "params 必须为对象");
  if (auto other = first_other_key(*params, {"arguments", "name"}))
    return error_response(id, kInvalidParams, "params 含不允许的字段: " + *other);
  auto name = params->find("name");
  if (name == params->end() || !name->is_string() || name->get_ref<const std::string&>() != kToolName)
    return error_response(id, kInvalidParams, "本地 MCP 仅提供工具 " + std::string(kToolName));
  ToolArguments filters;
  if (auto arguments = params->find("arguments"); arguments != params->end()) {
    if (!arguments->is_object()) return error_response(id, kInvalidParams, "arguments 必须为对象");
    auto checked = validate_tool_arguments(*arguments);
    if (!checked) return error_response(id, kInvalidParams, checked.error());
    filters = std::move(*checked);
  }

  const json status = build_quota_status(snapshot, scope_switch, call_time, filters.instance_ids, filters.providers);
  std::string text;
  try {
    text = status.dump();
  } catch (const json::exception& error) {
    text = default_params_text(error);
  }
  json item = json::object();
  item["type"] = text_content_type();
  item["text"] = std::move(text);
  json result = json::object();
  result["content"] = json::array({std::move(item)});
  result["isError"] = false;
  json response = result_response(id, std::move(result));

  // The status is written twice (as the tool's text and inside the response): the bound is on the
  // response as the page receives it. A response that cannot be written goes out unchecked.
  if (auto written = compact_text(response); written && written->size() > kMaxResponseBytes)
    return error_response(id, kInternalError, "响应超过 2MiB 上限");
  return response;
}

}  // namespace quillmere::quota_v2::mcp
