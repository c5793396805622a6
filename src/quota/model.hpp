// The quota monitor's records and their pure checks: providers, authentication methods and regions with
// their names, the credential with its validation and JSON form, quota windows, balances and display
// states, the instance error codes with the keyword classification of error texts, alert window keys,
// instance ids and the checks of an instance's name, region and method. The snapshot's JSON forms are in
// quota_v2/snapshot.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace quillmere::quota::model {

enum class Provider : std::uint8_t { Kimi, Volcengine, DeepSeek, Zhipu, MiniMax };
enum class AuthMethod : std::uint8_t { ApiKey, BrowserLogin };
enum class Region : std::uint8_t { Cn, Global };

std::string_view provider_name(Provider provider);  // "kimi", "volcengine", "deepseek", "zhipu", "minimax"
std::string_view auth_method_name(AuthMethod method);  // "api_key", "browser_login"
std::string_view region_name(Region region);           // "cn", "global"

// Byte-for-byte and case-sensitive: "KIMI" or " kimi" name nothing.
std::optional<Provider> provider_from_name(std::string_view name);
std::optional<AuthMethod> auth_method_from_name(std::string_view name);
std::optional<Region> region_from_name(std::string_view name);

nlohmann::json provider_as_str(Provider provider);
// The member "provider" written into a JSON text being built (a "," first when `out` does not end in "{").
void serialize_provider(std::string& out, Provider provider);
void serialize_provider_field(nlohmann::json& object, Provider provider);

// Credential texts are kept exactly as they arrived (never trimmed).
struct ApiKey {
  Provider provider = Provider::Kimi;  // never Volcengine
  std::string api_key;
  bool operator==(const ApiKey&) const = default;
};
struct KimiBrowser {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::uint64_t> expires_at;  // milliseconds since the Unix epoch
  bool operator==(const KimiBrowser&) const = default;
};
struct DeepSeekBrowser {
  std::string user_token;
  bool operator==(const DeepSeekBrowser&) const = default;
};
struct ZhipuBrowser {
  std::string token;
  bool operator==(const ZhipuBrowser&) const = default;
};
struct VolcengineBrowser {
  std::string cookie;  // the console's login cookie string
  bool operator==(const VolcengineBrowser&) const = default;
};
using Credential = std::variant<ApiKey, KimiBrowser, DeepSeekBrowser, ZhipuBrowser, VolcengineBrowser>;

Provider credential_provider(const Credential& credential);
AuthMethod credential_auth_method(const Credential& credential);

struct QuotaWindow {
  std::string key;
  std::string label;
  std::optional<double> used_pct;
  std::optional<std::string> used_amt;
  std::string unit;
  std::string reset_in;
  std::optional<std::string> sub_label;
  bool operator==(const QuotaWindow&) const = default;
};

struct Balance {
  std::string total;
  std::string granted;
  std::string topped;
  bool operator==(const Balance&) const = default;
};

enum class InstanceStatus : std::uint8_t { Loading, Ok, Error, Disabled };
std::string_view status_name(InstanceStatus status);  // "loading", "ok", "error", "disabled"

struct InstanceError {
  std::string code;
  std::string message;
  bool operator==(const InstanceError&) const = default;
};

struct InstanceState {
  std::string instance_id;
  Provider provider = Provider::Kimi;
  std::string display_name;
  std::uint64_t revision = 0;
  InstanceStatus status = InstanceStatus::Loading;
  std::optional<std::string> plan_type;
  std::optional<std::vector<QuotaWindow>> windows;
  std::optional<Balance> balance;
  std::optional<InstanceError> error;
  std::optional<std::uint64_t> last_success_at;  // whole seconds since the Unix epoch
  std::optional<std::uint64_t> last_attempt_at;
  bool operator==(const InstanceState&) const = default;
};

}  // namespace quillmere::quota::model

namespace quillmere::quota::model {

enum class InstanceErrorCode : std::uint8_t {
  Unauthorized,
  RateLimited,
  ProviderUnavailable,
  Timeout,
  Network,
  Parse,
  Cancelled,
  Unknown,
};
std::string_view error_code_text(InstanceErrorCode code);     // "unauthorized", ...
std::string_view error_code_message(InstanceErrorCode code);  // "凭据无效或已过期", ...

}  // namespace quillmere::quota::model

namespace quillmere::quota::model {

struct InstanceConfig {
  std::string id;
  std::string name;
  model::Provider provider = model::Provider::Kimi;
  model::AuthMethod auth_method = model::AuthMethod::ApiKey;
  std::optional<model::Region> region;
  bool enabled = true;
  std::int64_t order = 0;
  std::uint64_t revision = 0;
  bool has_credential = false;
  std::uint64_t created_at = 0;  // whole seconds since the Unix epoch
  std::uint64_t updated_at = 0;
  bool operator==(const InstanceConfig&) const = default;
};

}  // namespace quillmere::quota::model

namespace quillmere::quota::model {

// The credential a JSON value describes, or the first check's text ("凭据必须是 JSON 对象", ...). The texts
// name keys, the provider or the method, never a credential value.
Result<Credential> validate_credential(const nlohmann::json& value);
// {"provider", "authMethod", the variant's keys} as a key-ordered object; "expiresAt" null when unknown.
nlohmann::json credential_to_json(const Credential& credential);

// The class of a failed fetch's error text, by the first keyword test that holds.
InstanceErrorCode classify_error(std::string_view message);

// Split at runs of Unicode white space, joined with one blank, then lower-cased (full mapping).
std::string collapse_whitespace(std::string_view text);
// The fixed keys "5h", "week", "gift", "time", "month", "balance" stand for themselves; otherwise
// "raw:volcengine:<key>" or "semantic:<provider>:<key>:<label>", key and label normalised.
std::string window_alert_key(Provider provider, std::string_view window_key, std::string_view window_label);

// A UUID version 4 text from the wall clock, the process id and per-thread random SipHash keys.
std::string new_instance_id();

// The trimmed name to keep, or "实例名称不能为空", "实例名称不能超过 40 个字符", "实例名称已存在" (names are
// compared trimmed and lower-cased, skipping the instance `except`).
Result<std::string> validate_instance_name(std::string_view name, const std::vector<InstanceConfig>& instances,
                                           std::optional<std::string_view> except);
Status validate_region(Provider provider, std::optional<Region> region);
Status validate_auth_method(Provider provider, AuthMethod method);

InstanceState new_loading_state(const InstanceConfig& config);
InstanceState new_disabled_state(const InstanceConfig& config);

}  // namespace quillmere::quota::model
