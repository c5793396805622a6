#include "quota_v2/instance_commands.hpp"

#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "config/window_labels.hpp"
#include "quota_v2/view_snapshot.hpp"

namespace quillmere::quota_v2::commands {

namespace {

using nlohmann::json;
using runtime::QuotaRuntime;

std::string window_denied(std::string_view label) { return "QUOTA_V2_WINDOW_DENIED: " + std::string(label); }

std::string invalid_type(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", dispatch::describe_value(value), expected);
}

// Reads the members of one argument record in field order: present members are type-checked first,
// then the first missing required one is reported.
class RecordReader {
 public:
  explicit RecordReader(const json& object) : object_(object) {}

  const json* present(std::string_view key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  // A null member counts as absent for optional fields.
  const json* given(std::string_view key) const {
    const json* v = present(key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  void need(std::string_view key) {
    if (!missing_ && present(key) == nullptr) missing_ = fmt::format("missing field `{}`", key);
  }
  void check(std::string_view key, bool required, bool (json::*is)() const noexcept, std::string_view expected) {
    const json* v = required ? present(key) : given(key);
    if (v != nullptr && !((*v).*is)()) fail_once(invalid_type(*v, expected));
  }
  void check_revision(std::string_view key, bool required) {
    const json* v = required ? present(key) : given(key);
    if (v == nullptr || v->is_number_unsigned()) return;
    if (v->is_number_integer()) {
      if (v->get<std::int64_t>() >= 0) return;
      fail_once(fmt::format("invalid value: {}, expected u64", dispatch::describe_value(*v)));
    } else {
      fail_once(invalid_type(*v, "u64"));
    }
  }
  std::optional<std::string> error() const { return type_error_ ? type_error_ : missing_; }

 private:
  void fail_once(std::string reason) {
    if (!type_error_) type_error_ = std::move(reason);
  }
  const json& object_;
  std::optional<std::string> type_error_;
  std::optional<std::string> missing_;
};

std::optional<std::string> optional_text(const RecordReader& r, std::string_view key) {
  const json* v = r.given(key);
  return v ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
}

std::shared_ptr<QuotaRuntime> find_runtime(const framework::App& app) { return app.state<QuotaRuntime>(); }

std::string scope_of(QuotaRuntime& runtime) {
  std::shared_lock lock(runtime.view_mutex);
  return runtime.view.scope;
}

Result<nlohmann::ordered_json> snapshot_answer(const quota_v2::snapshot::Snapshot& snapshot) {
  auto value = quota_v2::snapshot::snapshot_to_value(snapshot);
  if (!value) return fail("STORAGE|" + value.error());
  return nlohmann::ordered_json(*value);
}

// Steps shared by the four mutation commands once their own checks passed: refuse when stopped, send
// (waiting for room), await the one reply.
template <class Request>
Result<nlohmann::ordered_json> send_mutation(QuotaRuntime& runtime, Request request) {
  if (runtime.stopped.load()) return fail(kShuttingDown);
  auto [sender, receiver] = framework::OneShot<runtime::MutationReply>::make();
  request.reply = std::move(sender);
  request.scope = scope_of(runtime);
  if (runtime.requests->send(runtime::Request(std::move(request))) != framework::TrySend::Ok)
    return fail(kShuttingDown);
  auto reply = receiver.wait();
  if (!reply) return fail(kShuttingDown);
  auto snapshot = runtime_error_text(std::move(*reply));
  if (!snapshot) return fail(snapshot.error());
  return snapshot_answer(*snapshot);
}

Result<quota::model::Provider> provider_of(std::string_view name) {
  auto provider = quota::model::provider_from_name(name);
  if (!provider) return fail("INVALID|未知厂商");
  return *provider;
}
Result<quota::model::AuthMethod> auth_method_of(std::string_view name) {
  auto method = quota::model::auth_method_from_name(name);
  if (!method) return fail("INVALID|未知凭据方式");
  return *method;
}
Result<quota::model::Region> region_of(std::string_view name) {
  auto region = quota::model::region_from_name(name);
  if (!region) return fail("INVALID|未知区域");
  return *region;
}

// Window guard and runtime lookup, in that order.
Result<std::shared_ptr<QuotaRuntime>> settings_frame(const framework::App& app, std::string_view window) {
  if (window != config::kSettingsWindow) return fail(window_denied(window));
  auto runtime = find_runtime(app);
  if (!runtime) return fail(kRuntimeMissing);
  return runtime;
}

}  // namespace

Result<UpsertInstanceArgs> read_upsert_args(const json& value) {
  RecordReader r(value);
  r.check("name", true, &json::is_string, "a string");
  r.check("provider", true, &json::is_string, "a string");
  r.check("authMethod", true, &json::is_string, "a string");
  r.check("region", false, &json::is_string, "a string");
  r.check_revision("baseRevision", false);
  for (const char* key : {"name", "provider", "authMethod", "credential"}) r.need(key);
  if (auto error = r.error()) return fail(*error);
  UpsertInstanceArgs out;
  out.name = r.present("name")->get<std::string>();
  out.provider = r.present("provider")->get<std::string>();
  out.auth_method = r.present("authMethod")->get<std::string>();
  out.region = optional_text(r, "region");
  out.credential = *r.present("credential");
  if (const json* base = r.given("baseRevision")) out.base_revision = base->get<std::uint64_t>();
  return out;
}

Result<UpdateInstanceArgs> read_update_args(const json& value) {
  RecordReader r(value);
  r.check("instanceId", true, &json::is_string, "a string");
  r.check_revision("baseRevision", true);
  r.check("name", false, &json::is_string, "a string");
  r.check("enabled", false, &json::is_boolean, "a boolean");
  r.check("region", false, &json::is_string, "a string");
  r.check("authMethod", false, &json::is_string, "a string");
  for (const char* key : {"instanceId", "baseRevision"}) r.need(key);
  if (auto error = r.error()) return fail(*error);
  UpdateInstanceArgs out;
  out.instance_id = r.present("instanceId")->get<std::string>();
  out.base_revision = r.present("baseRevision")->get<std::uint64_t>();
  out.name = optional_text(r, "name");
  if (const json* enabled = r.given("enabled")) out.enabled = enabled->get<bool>();
  out.region = optional_text(r, "region");
  out.auth_method = optional_text(r, "authMethod");
  if (const json* credential = r.given("credential")) out.credential = *credential;
  return out;
}

Result<quota_v2::snapshot::Snapshot> runtime_error_text(runtime::MutationReply reply) {
  if (reply) return std::move(*reply);
  const auto with_snapshot = [](std::string_view cls, const quota_v2::snapshot::Snapshot& snapshot) {
    auto text = quota_v2::snapshot::serialize_snapshot_json(snapshot);
    return std::string(cls) + (text ? *text : std::string("{}"));
  };
  return std::visit(
      [&](auto& error) -> Result<quota_v2::snapshot::Snapshot> {
        using E = std::decay_t<decltype(error)>;
        if constexpr (std::is_same_v<E, runtime::RevisionConflict>) {
          return fail(with_snapshot("REVISION_CONFLICT|", error.snapshot));
        } else if constexpr (std::is_same_v<E, runtime::NotFound>) {
          return fail(with_snapshot("NOT_FOUND|", error.snapshot));
        } else if constexpr (std::is_same_v<E, runtime::Invalid>) {
          return fail("INVALID|" + error.message);
        } else if constexpr (std::is_same_v<E, runtime::Storage>) {
          return fail("STORAGE|" + error.message);
        } else {
          return fail(kShuttingDown);
        }
      },
      reply.error());
}

Result<quota::model::Credential> format_invalid_error(Result<quota::model::Credential> checked) {
  if (!checked) return fail("INVALID|" + checked.error());
  return checked;
}

std::uint64_t resolve_base_revision(std::optional<std::uint64_t> base_revision, QuotaRuntime& runtime) {
  if (base_revision) return *base_revision;
  std::shared_lock lock(runtime.view_mutex);
  return runtime.view.instances_file.revision;
}

Result<nlohmann::ordered_json> quota_v2_upsert_instance(const framework::App& app, std::string_view window,
                                                        const UpsertInstanceArgs& args) {
  auto runtime = settings_frame(app, window);
  if (!runtime) return fail(runtime.error());
  auto provider = provider_of(args.provider);
  if (!provider) return fail(provider.error());
  auto method = auth_method_of(args.auth_method);
  if (!method) return fail(method.error());
  std::optional<quota::model::Region> region;
  if (args.region) {
    auto read = region_of(*args.region);
    if (!read) return fail(read.error());
    region = *read;
  }
  auto credential = format_invalid_error(quota::model::validate_credential(args.credential));
  if (!credential) return fail(credential.error());
  runtime::CreateRequest request;
  request.credential = std::move(*credential);
  request.name = args.name;
  request.auth_method = *method;
  request.region = region;
  request.provider = *provider;
  request.base_revision = resolve_base_revision(args.base_revision, **runtime);
  return send_mutation(**runtime, std::move(request));
}

Result<nlohmann::ordered_json> quota_v2_update_instance(const framework::App& app, std::string_view window,
                                                        const UpdateInstanceArgs& patch) {
  auto runtime = settings_frame(app, window);
  if (!runtime) return fail(runtime.error());
  runtime::UpdateRequest request;
  if (patch.region) {
    auto region = region_of(*patch.region);
    if (!region) return fail(region.error());
    request.region = *region;
  }
  if (patch.auth_method) {
    auto method = auth_method_of(*patch.auth_method);
    if (!method) return fail(method.error());
    request.auth_method = *method;
  }
  if (patch.credential) {
    auto credential = format_invalid_error(quota::model::validate_credential(*patch.credential));
    if (!credential) return fail(credential.error());
    request.credential = std::move(*credential);
  }
  request.instance_id = patch.instance_id;
  request.base_revision = patch.base_revision;
  request.name = patch.name;
  request.enabled = patch.enabled;
  return send_mutation(**runtime, std::move(request));
}

Result<nlohmann::ordered_json> quota_v2_delete_instance(const framework::App& app, std::string_view window,
                                                        std::string instance_id, std::uint64_t base_revision) {
  auto runtime = settings_frame(app, window);
  if (!runtime) return fail(runtime.error());
  runtime::DeleteRequest request;
  request.instance_id = std::move(instance_id);
  request.base_revision = base_revision;
  return send_mutation(**runtime, std::move(request));
}

Result<nlohmann::ordered_json> quota_v2_reorder_instances(const framework::App& app, std::string_view window,
                                                          std::vector<std::string> instance_ids,
                                                          std::uint64_t base_revision) {
  auto runtime = settings_frame(app, window);
  if (!runtime) return fail(runtime.error());
  runtime::ReorderRequest request;
  request.instance_ids = std::move(instance_ids);
  request.base_revision = base_revision;
  return send_mutation(**runtime, std::move(request));
}

Result<nlohmann::ordered_json> quota_v2_get_snapshot(const framework::App& app, std::string_view window) {
  if (window != config::kMainWindow && window != config::kSettingsWindow && window != config::kDynamicIslandWindow)
    return fail(window_denied(window));
  auto runtime = find_runtime(app);
  if (!runtime) return fail(kRuntimeMissing);
  auto view = runtime::read_view_for_check(*runtime);
  if (auto checked = runtime::redacted_snapshot_json(view.snapshot, view.credentials); !checked)
    return fail(checked.error());
  return snapshot_answer(view.snapshot);
}

void register_instance_commands(dispatch::Registry& registry) {
  using dispatch::ArgType;
  using Call = const framework::Invocation&;
  using Args = const dispatch::Args&;

  dispatch::Param args = dispatch::required("args", ArgType::Object);
  args.refine = [](const json& v) -> std::optional<std::string> {
    if (auto read = read_upsert_args(v); !read) return read.error();
    return std::nullopt;
  };
  dispatch::Param patch = dispatch::required("patch", ArgType::Object);
  patch.refine = [](const json& v) -> std::optional<std::string> {
    if (auto read = read_update_args(v); !read) return read.error();
    return std::nullopt;
  };

  registry.add({"quota_v2_upsert_instance", dispatch::Run::Async, {args}, [](Call c, Args a) {
                  return quota_v2_upsert_instance(c.app(), c.window_label(), *read_upsert_args(*a.find("args")));
                }});
  registry.add({"quota_v2_update_instance", dispatch::Run::Async, {patch}, [](Call c, Args a) {
                  return quota_v2_update_instance(c.app(), c.window_label(), *read_update_args(*a.find("patch")));
                }});
  registry.add({"quota_v2_delete_instance", dispatch::Run::Async,
                {dispatch::required("instanceId", ArgType::String), dispatch::required("baseRevision", ArgType::U64)},
                [](Call c, Args a) {
                  return quota_v2_delete_instance(c.app(), c.window_label(), a.get<std::string>("instanceId"),
                                                  a.get<std::uint64_t>("baseRevision"));
                }});
  registry.add({"quota_v2_reorder_instances", dispatch::Run::Async,
                {dispatch::required("instanceIds", ArgType::StringArray), dispatch::required("baseRevision", ArgType::U64)},
                [](Call c, Args a) {
                  return quota_v2_reorder_instances(c.app(), c.window_label(),
                                                    a.get<std::vector<std::string>>("instanceIds"),
                                                    a.get<std::uint64_t>("baseRevision"));
                }});
  registry.add({"quota_v2_get_snapshot", dispatch::Run::Async, {},
                [](Call c, Args) { return quota_v2_get_snapshot(c.app(), c.window_label()); }});
}

}  // namespace quillmere::quota_v2::commands
