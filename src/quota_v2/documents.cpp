#include "quota_v2/documents.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "quota_v2/snapshot.hpp"
#include "util/json_record.hpp"
#include "util/json_writer.hpp"
#include "util/strict_json.hpp"
#include "util/white_space.hpp"

namespace quillmere::quota_v2 {

namespace {

using util::strict_json::Node;
using util::strict_json::Record;

constexpr std::string_view kInstancesPrefix = "quota_instances_v2 解析失败: ";
constexpr std::string_view kAlertPrefix = "quota_alert_state_v2 解析失败: ";
constexpr std::string_view kCredentialParsePrefix = "凭据解析失败: ";

Status require_object(const Node& node, std::string_view record) {
  if (node.kind != Node::Kind::Object) return fail(util::strict_json::type_error(node, record));
  return {};
}

Result<bool> bool_field(const Record& record, std::string_view field) {
  auto node = record.require(field);
  if (!node) return fail(node.error());
  if ((*node)->kind != Node::Kind::Bool) return fail(util::strict_json::type_error(**node, "a boolean"));
  return (*node)->boolean;
}

Result<std::uint32_t> u32_field(const Record& record, std::string_view field) {
  auto node = record.require(field);
  if (!node) return fail(node.error());
  const Node& n = **node;
  if (n.kind != Node::Kind::Number) return fail(util::strict_json::type_error(n, "u32"));
  auto v = util::strict_json::to_unsigned(n.text, std::numeric_limits<std::uint32_t>::max());
  if (v) return static_cast<std::uint32_t>(*v);
  if (v.error() == util::strict_json::IntegerFault::NotInteger) return fail(util::strict_json::type_error(n, "u32"));
  return fail(util::strict_json::out_of_range(n.text, "u32") + util::strict_json::at(n.end));
}

Result<std::int64_t> i64_field(const Record& record, std::string_view field) {
  auto node = record.require(field);
  if (!node) return fail(node.error());
  const Node& n = **node;
  if (n.kind != Node::Kind::Number) return fail(util::strict_json::type_error(n, "i64"));
  auto v = util::strict_json::to_signed(n.text, std::numeric_limits<std::int64_t>::min(),
                                  std::numeric_limits<std::int64_t>::max());
  if (v) return *v;
  if (v.error() == util::strict_json::IntegerFault::NotInteger) return fail(util::strict_json::type_error(n, "i64"));
  return fail(util::strict_json::out_of_range(n.text, "i64") + util::strict_json::at(n.end));
}

Result<double> f64_field(const Record& record, std::string_view field) {
  auto node = record.require(field);
  if (!node) return fail(node.error());
  const Node& n = **node;
  if (n.kind != Node::Kind::Number) return fail(util::strict_json::type_error(n, "f64"));
  double value = 0;
  auto [end, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), value);
  if (ec != std::errc() || end != n.text.data() + n.text.size() || !std::isfinite(value))
    return fail("number out of range" + util::strict_json::at(n.end));
  return value;
}

// The shortest text that reads back to the same number; a non-finite number as null.
void append_f64(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  util::strict_json::append_value(out, nlohmann::json(value));
}

void key(std::string& out, std::string_view name) {
  if (out.back() != '{') out += ',';
  util::strict_json::append_string(out, name);
  out += ':';
}

bool blank(std::string_view text) { return util::trim_white_space(text).empty(); }

}  // namespace

namespace store {

Result<quota::model::Provider> visit_provider_field(std::string_view name, util::strict_json::Position at) {
  if (auto provider = quota::model::provider_from_name(name)) return *provider;
  return fail(fmt::format("unknown variant `{}`, expected one of `kimi`, `volcengine`, `deepseek`, `zhipu`, `minimax`{}",
                          name, util::strict_json::at(at)));
}

Result<quota::model::Provider> deserialize_provider(const Node& node) {
  if (node.kind != Node::Kind::String) return fail(util::strict_json::type_error(node, "enum Provider"));
  return visit_provider_field(node.text, node.end);
}

Result<quota::model::AuthMethod> deserialize_auth_method(const Node& node) {
  if (node.kind != Node::Kind::String) return fail(util::strict_json::type_error(node, "enum AuthMethod"));
  if (auto method = quota::model::auth_method_from_name(node.text)) return *method;
  return fail(fmt::format("unknown variant `{}`, expected `api_key` or `browser_login`{}", node.text,
                          util::strict_json::at(node.end)));
}

Result<std::optional<quota::model::Region>> deserialize_region(const Node& node) {
  if (node.kind == Node::Kind::Null) return std::optional<quota::model::Region>();
  if (node.kind != Node::Kind::String) return fail(util::strict_json::type_error(node, "enum Region"));
  if (auto region = quota::model::region_from_name(node.text)) return std::optional<quota::model::Region>(*region);
  return fail(fmt::format("unknown variant `{}`, expected `cn` or `global`{}", node.text, util::strict_json::at(node.end)));
}

Result<quota::model::InstanceConfig> deserialize_instance(const Node& node) {
  if (auto object = require_object(node, "struct InstanceConfig"); !object) return fail(object.error());
  auto record = Record::open(node, "struct InstanceConfig",
                             {"id", "name", "provider", "authMethod", "region", "enabled", "order", "revision",
                              "hasCredential", "createdAt", "updatedAt"});
  if (!record) return fail(record.error());
  quota::model::InstanceConfig out;
  auto id = record->string("id");
  if (!id) return fail(id.error());
  out.id = std::move(*id);
  auto name = record->string("name");
  if (!name) return fail(name.error());
  out.name = std::move(*name);
  auto provider_node = record->require("provider");
  if (!provider_node) return fail(provider_node.error());
  auto provider = deserialize_provider(**provider_node);
  if (!provider) return fail(provider.error());
  out.provider = *provider;
  auto method_node = record->require("authMethod");
  if (!method_node) return fail(method_node.error());
  auto method = deserialize_auth_method(**method_node);
  if (!method) return fail(method.error());
  out.auth_method = *method;
  if (const Node* region_node = record->find("region")) {
    auto region = deserialize_region(*region_node);
    if (!region) return fail(region.error());
    out.region = *region;
  }
  auto enabled = bool_field(*record, "enabled");
  if (!enabled) return fail(enabled.error());
  out.enabled = *enabled;
  auto order = i64_field(*record, "order");
  if (!order) return fail(order.error());
  out.order = *order;
  auto revision = record->u64("revision");
  if (!revision) return fail(revision.error());
  out.revision = *revision;
  auto has_credential = bool_field(*record, "hasCredential");
  if (!has_credential) return fail(has_credential.error());
  out.has_credential = *has_credential;
  auto created = record->u64("createdAt");
  if (!created) return fail(created.error());
  out.created_at = *created;
  auto updated = record->u64("updatedAt");
  if (!updated) return fail(updated.error());
  out.updated_at = *updated;
  return out;
}

Result<InstancesFile> parse_instances_file(std::string_view text) {
  if (blank(text)) return InstancesFile{};
  auto tree = util::strict_json::read_tree(text);
  if (!tree) return fail(tree.error());
  if (auto object = require_object(*tree, "struct InstancesFile"); !object) return fail(object.error());
  auto record = Record::open(*tree, "struct InstancesFile", {"version", "refreshSecs", "revision", "instances"});
  if (!record) return fail(record.error());
  InstancesFile out;
  auto version = u32_field(*record, "version");
  if (!version) return fail(version.error());
  out.version = *version;
  auto refresh = record->u64("refreshSecs");
  if (!refresh) return fail(refresh.error());
  out.refresh_secs = *refresh;
  auto revision = record->u64("revision");
  if (!revision) return fail(revision.error());
  out.revision = *revision;
  auto list = record->require("instances");
  if (!list) return fail(list.error());
  if ((*list)->kind != Node::Kind::Array) return fail(util::strict_json::type_error(**list, "a sequence"));
  out.instances.reserve((*list)->items.size());
  for (const Node& item : (*list)->items) {
    auto instance = deserialize_instance(item);
    if (!instance) return fail(instance.error());
    out.instances.push_back(std::move(*instance));
  }
  return out;
}

Result<std::string> write_instances_file(const InstancesFile& file) {
  std::string out = "{";
  key(out, "version");
  out += std::to_string(file.version);
  key(out, "refreshSecs");
  out += std::to_string(file.refresh_secs);
  key(out, "revision");
  out += std::to_string(file.revision);
  if (auto written = quota_v2::snapshot::serialize_instances(out, file.instances); !written) return fail(written.error());
  out += '}';
  return out;
}

std::string credential_key(std::string_view instance_id) {
  return std::string(kCredentialPrefix) + std::string(instance_id);
}

Result<InstancesFile> load_instances(const StoreHandle& store, std::string_view scope) {
  auto value = get_key(store, scope, kInstancesKey);
  if (!value) return fail(value.error());
  if (!*value) return InstancesFile{};
  auto file = parse_instances_file(**value);
  if (!file) return fail(std::string(kInstancesPrefix) + file.error());
  return file;
}

Status save_instances(const StoreHandle& store, std::string_view scope, const InstancesFile& file) {
  auto text = write_instances_file(file);
  if (!text) return fail(text.error());
  return put_key(store, scope, kInstancesKey, *text);
}

Result<quota::model::Credential> parse_credential(std::string_view text) {
  auto json = util::strict_json::parse_value(text);
  if (!json) return fail(std::string(kCredentialParsePrefix) + json.error());
  return quota::model::validate_credential(*json);
}

Result<std::optional<quota::model::Credential>> load_credential(const StoreHandle& store, std::string_view scope,
                                                         std::string_view instance_id) {
  auto value = get_key(store, scope, credential_key(instance_id));
  if (!value) return fail(value.error());
  if (!*value) return std::optional<quota::model::Credential>();
  auto credential = parse_credential(**value);
  if (!credential) return fail(credential.error());
  return std::optional<quota::model::Credential>(std::move(*credential));
}

Status save_credential(const StoreHandle& store, std::string_view scope, std::string_view instance_id,
                       const quota::model::Credential& credential) {
  return put_key(store, scope, credential_key(instance_id),
                 util::strict_json::write_value(quota::model::credential_to_json(credential)));
}

Result<alert::AlertState> load_alert_state(const StoreHandle& store, std::string_view scope) {
  auto value = get_key(store, scope, kAlertStateKey);
  if (!value) return fail(value.error());
  if (!*value) return alert::AlertState{};
  auto state = alert::parse_alert_state(**value);
  if (!state) return fail(std::string(kAlertPrefix) + state.error());
  return state;
}

Status save_alert_state(const StoreHandle& store, std::string_view scope, const alert::AlertState& state) {
  return put_key(store, scope, kAlertStateKey, alert::write_alert_state(state));
}

}  // namespace store

namespace alert {

Result<WindowDedup> WindowDedup::deserialize(const Node& node) {
  if (auto object = require_object(node, "struct WindowDedup"); !object) return fail(object.error());
  auto record = Record::open(node, "struct WindowDedup", {"notified", "episodeStart", "lastRemaining", "lastNoticeId"});
  if (!record) return fail(record.error());
  WindowDedup out;
  auto notified = bool_field(*record, "notified");
  if (!notified) return fail(notified.error());
  out.notified = *notified;
  auto start = record->u64("episodeStart");
  if (!start) return fail(start.error());
  out.episode_start = *start;
  auto remaining = f64_field(*record, "lastRemaining");
  if (!remaining) return fail(remaining.error());
  out.last_remaining = *remaining;
  auto notice = record->optional_string("lastNoticeId");
  if (!notice) return fail(notice.error());
  out.last_notice_id = std::move(*notice);
  return out;
}

Result<PendingAlert> PendingAlert::deserialize(const Node& node) {
  if (auto object = require_object(node, "struct PendingAlert"); !object) return fail(object.error());
  auto record = Record::open(node, "struct PendingAlert",
                             {"noticeId", "alertKey", "instanceId", "windowId", "windowName", "instanceName",
                              "remaining", "deepseekBalance", "createdAt"});
  if (!record) return fail(record.error());
  PendingAlert out;
  for (auto [field, target] : {std::pair{"noticeId", &out.notice_id}, std::pair{"alertKey", &out.alert_key},
                               std::pair{"instanceId", &out.instance_id}, std::pair{"windowId", &out.window_id},
                               std::pair{"windowName", &out.window_name},
                               std::pair{"instanceName", &out.instance_name}}) {
    auto text = record->string(field);
    if (!text) return fail(text.error());
    *target = std::move(*text);
  }
  auto remaining = f64_field(*record, "remaining");
  if (!remaining) return fail(remaining.error());
  out.remaining = *remaining;
  auto balance = record->optional_bool("deepseekBalance");
  if (!balance) return fail(balance.error());
  out.deepseek_balance = balance->value_or(false);
  auto created = record->u64("createdAt");
  if (!created) return fail(created.error());
  out.created_at = *created;
  return out;
}

Result<AlertState> parse_alert_state(std::string_view text) {
  if (blank(text)) return AlertState{};
  util::strict_json::Options options;
  options.repeats_allowed_in = {"/windows"};
  auto tree = util::strict_json::read_tree(text, options);
  if (!tree) return fail(tree.error());
  if (auto object = require_object(*tree, "struct AlertState"); !object) return fail(object.error());
  auto record = Record::open(*tree, "struct AlertState", {"version", "windows", "pending"});
  if (!record) return fail(record.error());
  AlertState out;
  auto version = record->optional_u64("version", std::numeric_limits<std::uint32_t>::max());
  if (!version) return fail(version.error());
  out.version = static_cast<std::uint32_t>(version->value_or(0));
  if (const Node* windows = record->find("windows")) {
    if (windows->kind != Node::Kind::Object) return fail(util::strict_json::type_error(*windows, "a map"));
    for (std::size_t i = 0; i < windows->keys.size(); ++i) {
      auto dedup = WindowDedup::deserialize(windows->items[i]);
      if (!dedup) return fail(dedup.error());
      out.windows.insert_or_assign(windows->keys[i], std::move(*dedup));  // a repeated alert key keeps the last
    }
  }
  if (const Node* pending = record->find("pending")) {
    if (pending->kind != Node::Kind::Array) return fail(util::strict_json::type_error(*pending, "a sequence"));
    for (const Node& item : pending->items) {
      auto alert = PendingAlert::deserialize(item);
      if (!alert) return fail(alert.error());
      out.pending.push_back(std::move(*alert));
    }
  }
  return out;
}

std::string write_alert_state(const AlertState& state) {
  std::string out = "{";
  key(out, "version");
  out += std::to_string(state.version);
  key(out, "windows");
  out += '{';
  for (const auto& [alert_key, dedup] : state.windows) {
    key(out, alert_key);
    out += '{';
    key(out, "notified");
    out += dedup.notified ? "true" : "false";
    key(out, "episodeStart");
    out += std::to_string(dedup.episode_start);
    key(out, "lastRemaining");
    append_f64(out, dedup.last_remaining);
    key(out, "lastNoticeId");
    if (dedup.last_notice_id) {
      util::strict_json::append_string(out, *dedup.last_notice_id);
    } else {
      out += "null";
    }
    out += '}';
  }
  out += '}';
  key(out, "pending");
  out += '[';
  for (const auto& alert : state.pending) {
    if (out.back() != '[') out += ',';
    out += '{';
    for (auto [field, value] : {std::pair{"noticeId", &alert.notice_id}, std::pair{"alertKey", &alert.alert_key},
                                std::pair{"instanceId", &alert.instance_id}, std::pair{"windowId", &alert.window_id},
                                std::pair{"windowName", &alert.window_name},
                                std::pair{"instanceName", &alert.instance_name}}) {
      key(out, field);
      util::strict_json::append_string(out, *value);
    }
    key(out, "remaining");
    append_f64(out, alert.remaining);
    key(out, "deepseekBalance");
    out += alert.deepseek_balance ? "true" : "false";
    key(out, "createdAt");
    out += std::to_string(alert.created_at);
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace alert

}  // namespace quillmere::quota_v2
