/*
 * Turns a Snapshot into JSON in two ways that must agree. The text path appends to one string
 * through ObjectWriter and the write_ functions, while the value path builds a nlohmann tree
 * through the _value functions. The two sets mirror each other member by member, so a member
 * added, renamed or made optional in one needs the same change in the other. A separate helper at
 * the end sorts instance lists by their order.
 */
#include "quota_v2/snapshot.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "util/json_writer.hpp"

namespace quillmere::quota_v2::snapshot {

namespace {

// Writes members into one object of the text form.
class ObjectWriter {
 public:
  // The opening brace is written here, but no destructor writes the closing one, so each writer
  // needs an explicit close(). Nested writers share the same string: an inner one must be closed
  // before the outer one continues.
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  // Leaves the string right after the colon, so the caller must append exactly one value next. Two
  // members, a = 1 and b = 2, come out as {"a":1,"b":2 until close() adds the brace.
  void key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    util::strict_json::append_string(out_, name);
    out_ += ':';
  }
  void text(std::string_view name, std::string_view value) {
    key(name);
    util::strict_json::append_string(out_, value);
  }
  // An unset value still writes the member, as null. Members that should be missing altogether are
  // guarded by an `if` in the callers instead.
  void optional_text(std::string_view name, const std::optional<std::string>& value) {
    key(name);
    if (value) {
      util::strict_json::append_string(out_, *value);
    } else {
      out_ += "null";
    }
  }
  template <class Integer>
  void integer(std::string_view name, Integer value) {
    key(name);
    out_ += std::to_string(value);
  }
  void optional_integer(std::string_view name, const std::optional<std::uint64_t>& value) {
    key(name);
    out_ += value ? std::to_string(*value) : "null";
  }
  void boolean(std::string_view name, bool value) {
    key(name);
    out_ += value ? "true" : "false";
  }
  void close() { out_ += '}'; }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  // Knows only of members started through key(); text appended straight to the string does not
  // change it.
  bool first_ = true;
};

// A finite percentage as the shortest decimal that reads back the same (the JSON layer's own float form,
// so both snapshot forms agree); otherwise null.
nlohmann::json percent_value(const std::optional<double>& value) {
  // JSON has no form for NaN or infinity, so they become null just like an unset percentage.
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

void write_instance(std::string& out, const quota::model::InstanceConfig& instance) {
  ObjectWriter w(out);
  w.text("id", instance.id);
  w.text("name", instance.name);
  w.text("provider", provider_name(instance.provider));
  w.text("authMethod", auth_method_name(instance.auth_method));
  // Without a region the member is left out rather than written as null, and instance_value does
  // the same.
  if (instance.region) w.text("region", region_name(*instance.region));
  w.boolean("enabled", instance.enabled);
  w.integer("order", instance.order);
  w.integer("revision", instance.revision);
  w.boolean("hasCredential", instance.has_credential);
  w.integer("createdAt", instance.created_at);
  w.integer("updatedAt", instance.updated_at);
  w.close();
}

void write_window(std::string& out, const quota::model::QuotaWindow& window) {
  ObjectWriter w(out);
  w.text("key", window.key);
  w.text("label", window.label);
  w.key("used_pct");
  // Goes through the JSON library's dump() instead of std::to_string, which would print a fixed
  // six decimals: 12.5 stays 12.5 rather than 12.500000.
  out += percent_value(window.used_pct).dump();
  w.optional_text("used_amt", window.used_amt);
  w.text("unit", window.unit);
  w.text("reset_in", window.reset_in);
  w.optional_text("sub_label", window.sub_label);
  w.close();
}

void write_state(std::string& out, const quota::model::InstanceState& state) {
  ObjectWriter w(out);
  w.text("instanceId", state.instance_id);
  w.text("provider", provider_name(state.provider));
  w.text("displayName", state.display_name);
  w.integer("revision", state.revision);
  w.text("status", status_name(state.status));
  if (state.plan_type) w.text("planType", *state.plan_type);
  // Unset and empty differ: no list leaves the member out, while an empty list writes
  // "windows":[].
  if (state.windows) {
    w.key("windows");
    out += '[';
    for (std::size_t i = 0; i < state.windows->size(); ++i) {
      if (i) out += ',';
      write_window(out, (*state.windows)[i]);
    }
    out += ']';
  }
  if (state.balance) {
    w.key("balance");
    // `b` adds its own braces to the same string and has its own comma state, so `w` can go on
    // correctly after b.close().
    ObjectWriter b(out);
    b.text("total", state.balance->total);
    b.text("granted", state.balance->granted);
    b.text("topped", state.balance->topped);
    b.close();
  }
  if (state.error) {
    w.key("error");
    ObjectWriter e(out);
    e.text("code", state.error->code);
    e.text("message", state.error->message);
    e.close();
  }
  w.optional_integer("lastSuccessAt", state.last_success_at);
  w.optional_integer("lastAttemptAt", state.last_attempt_at);
  w.close();
}

// nlohmann::json sorts object keys, so the order of these assignments has no effect on the result,
// unlike the order of calls in write_instance.
nlohmann::json instance_value(const quota::model::InstanceConfig& instance) {
  nlohmann::json v = nlohmann::json::object();
  v["id"] = instance.id;
  v["name"] = instance.name;
  serialize_provider_field(v, instance.provider);
  v["authMethod"] = std::string(auth_method_name(instance.auth_method));
  if (instance.region) v["region"] = std::string(region_name(*instance.region));
  v["enabled"] = instance.enabled;
  v["order"] = instance.order;
  v["revision"] = instance.revision;
  v["hasCredential"] = instance.has_credential;
  v["createdAt"] = instance.created_at;
  v["updatedAt"] = instance.updated_at;
  return v;
}

// Both branches are spelled out as json because the conditional operator needs one common type.
nlohmann::json optional_value(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

nlohmann::json optional_value(const std::optional<std::uint64_t>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

nlohmann::json state_value(const quota::model::InstanceState& state) {
  nlohmann::json v = nlohmann::json::object();
  v["instanceId"] = state.instance_id;
  serialize_provider_field(v, state.provider);
  v["displayName"] = state.display_name;
  v["revision"] = state.revision;
  v["status"] = std::string(status_name(state.status));
  if (state.plan_type) v["planType"] = *state.plan_type;
  if (state.windows) {
    nlohmann::json windows = nlohmann::json::array();
    for (const auto& window : *state.windows) {
      // Each inner pair starts with a string, so nlohmann reads the braces as an object and not as
      // an array of arrays.
      windows.push_back({{"key", window.key},
                         {"label", window.label},
                         {"used_pct", percent_value(window.used_pct)},
                         {"used_amt", optional_value(window.used_amt)},
                         {"unit", window.unit},
                         {"reset_in", window.reset_in},
                         {"sub_label", optional_value(window.sub_label)}});
    }
    v["windows"] = std::move(windows);
  }
  // Dereferenced without a check because serialize_balance has no failing path; if it gains one,
  // this line must test the result first.
  if (state.balance) v["balance"] = *serialize_balance(*state.balance);
  if (state.error) v["error"] = {{"code", state.error->code}, {"message", state.error->message}};
  v["lastSuccessAt"] = optional_value(state.last_success_at);
  v["lastAttemptAt"] = optional_value(state.last_attempt_at);
  return v;
}

}  // namespace

Status serialize_instances(std::string& out, const std::vector<quota::model::InstanceConfig>& instances) {
  // The last character decides about the comma. After {"revision":3,"refreshSecs":60 the string
  // ends in a digit and gets one; directly after an opening brace it gets none.
  if (!out.empty() && out.back() != '{') out += ',';
  out += "\"instances\":[";
  for (std::size_t i = 0; i < instances.size(); ++i) {
    if (i) out += ',';
    write_instance(out, instances[i]);
  }
  out += ']';
  return {};
}

Result<nlohmann::json> serialize_balance(const quota::model::Balance& balance) {
  return nlohmann::json{{"total", balance.total}, {"granted", balance.granted}, {"topped", balance.topped}};
}

Result<std::string> serialize_snapshot_json(const Snapshot& snapshot) {
  std::string out;
  out.reserve(128);
  ObjectWriter w(out);
  w.integer("revision", snapshot.revision);
  w.integer("refreshSecs", snapshot.refresh_secs);
  // Bypasses `w`, whose comma state is already set by the two members above, so "states" below
  // still gets its comma. Calling this before any w member would lose the comma after the
  // instances.
  if (auto written = serialize_instances(out, snapshot.instances); !written) return std::unexpected(written.error());
  w.key("states");
  out += '[';
  for (std::size_t i = 0; i < snapshot.states.size(); ++i) {
    if (i) out += ',';
    write_state(out, snapshot.states[i]);
  }
  out += ']';
  w.close();
  return out;
}

Result<nlohmann::json> snapshot_to_value(const Snapshot& snapshot) {
  nlohmann::json instances = nlohmann::json::array();
  for (const auto& instance : snapshot.instances) instances.push_back(instance_value(instance));
  nlohmann::json states = nlohmann::json::array();
  for (const auto& state : snapshot.states) states.push_back(state_value(state));
  nlohmann::json out = nlohmann::json::object();
  out["revision"] = snapshot.revision;
  out["refreshSecs"] = snapshot.refresh_secs;
  // The arrays are moved in, so they are not copied and must not be used afterwards.
  out["instances"] = std::move(instances);
  out["states"] = std::move(states);
  return out;
}

}  // namespace quillmere::quota_v2::snapshot

namespace quillmere::quota_v2::runtime {

// Reorders only the list it is given. Snapshot pairs states with instances by index, so sorting
// the instances of a filled snapshot would break that pairing.
void sort_instance_views(std::vector<quota::model::InstanceConfig>& instances) {
  std::stable_sort(instances.begin(), instances.end(),
                   [](const quota::model::InstanceConfig& a, const quota::model::InstanceConfig& b) { return a.order < b.order; });
}

}  // namespace quillmere::quota_v2::runtime
