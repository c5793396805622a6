#include "quota/model.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <limits>

#include "util/ascii.hpp"
#include "util/json_writer.hpp"
#include "util/siphash.hpp"
#include "util/unicode_case.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quillmere::quota::model {

namespace {

constexpr std::array<std::string_view, 5> kProviderNames = {"kimi", "volcengine", "deepseek", "zhipu", "minimax"};
constexpr std::array<std::string_view, 2> kMethodNames = {"api_key", "browser_login"};
constexpr std::array<std::string_view, 2> kRegionNames = {"cn", "global"};

template <class Enum, std::size_t N>
std::optional<Enum> from_name(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Is this member missing, blank, or not a string?
bool blank_or_missing(const nlohmann::json& object, const std::string& key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return true;
  return util::trim_white_space(it->get_ref<const std::string&>()).empty();
}

}  // namespace

std::string_view provider_name(Provider provider) { return kProviderNames[static_cast<std::size_t>(provider)]; }
std::string_view auth_method_name(AuthMethod method) { return kMethodNames[static_cast<std::size_t>(method)]; }
std::string_view region_name(Region region) { return kRegionNames[static_cast<std::size_t>(region)]; }

std::optional<Provider> provider_from_name(std::string_view name) { return from_name<Provider>(kProviderNames, name); }
std::optional<AuthMethod> auth_method_from_name(std::string_view name) {
  return from_name<AuthMethod>(kMethodNames, name);
}
std::optional<Region> region_from_name(std::string_view name) { return from_name<Region>(kRegionNames, name); }

nlohmann::json provider_as_str(Provider provider) { return std::string(provider_name(provider)); }

void serialize_provider(std::string& out, Provider provider) {
  if (!out.empty() && out.back() != '{') out += ',';
  out += "\"provider\":";
  util::strict_json::append_string(out, provider_name(provider));
}

void serialize_provider_field(nlohmann::json& object, Provider provider) { object["provider"] = provider_as_str(provider); }

std::string_view status_name(InstanceStatus status) {
  static constexpr std::array<std::string_view, 4> kNames = {"loading", "ok", "error", "disabled"};
  return kNames[static_cast<std::size_t>(status)];
}

Provider credential_provider(const Credential& credential) {
  switch (credential.index()) {
    case 0: return std::get<ApiKey>(credential).provider;
    case 1: return Provider::Kimi;
    case 2: return Provider::DeepSeek;
    case 3: return Provider::Zhipu;
    default: return Provider::Volcengine;
  }
}

AuthMethod credential_auth_method(const Credential& credential) {
  return credential.index() == 0 ? AuthMethod::ApiKey : AuthMethod::BrowserLogin;
}

Result<Credential> validate_credential(const nlohmann::json& value) {
  if (!value.is_object()) return fail("凭据必须是 JSON 对象");
  auto provider_it = value.find("provider");
  if (provider_it == value.end() || !provider_it->is_string()) return fail("凭据缺少 provider");
  auto method_it = value.find("authMethod");
  if (method_it == value.end() || !method_it->is_string()) return fail("凭据缺少 authMethod");
  const auto& provider_text = provider_it->get_ref<const std::string&>();
  const auto& method_text = method_it->get_ref<const std::string&>();
  const auto provider = provider_from_name(provider_text);
  if (!provider) return fail("未知 provider: " + provider_text);

  std::vector<std::string> allowed = {"provider", "authMethod"};
  std::vector<std::string> required;
  if (method_text == "browser_login") {
    switch (*provider) {
      case Provider::Kimi: required = {"accessToken", "refreshToken"}; break;
      case Provider::Volcengine: required = {"cookie"}; break;
      case Provider::DeepSeek: required = {"userToken"}; break;
      case Provider::Zhipu: required = {"token"}; break;
      case Provider::MiniMax: return fail("MiniMax 不支持浏览器登录");
    }
    allowed.insert(allowed.end(), required.begin(), required.end());
    if (*provider == Provider::Kimi) allowed.emplace_back("expiresAt");
  } else if (method_text == "api_key") {
    if (*provider == Provider::Volcengine) return fail("火山方舟不支持 API Key 方式");
    required = {"apiKey"};
    allowed.emplace_back("apiKey");
  } else {
    return fail("未知 authMethod: " + method_text);
  }

  // nlohmann's object is a std::map: iteration is ascending byte order of the keys.
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end()) {
      return fail("凭据含不允许的字段: " + it.key());
    }
  }
  for (const auto& key : required) {
    if (blank_or_missing(value, key)) return fail("凭据缺少必填字段: " + key);
  }
  std::optional<std::uint64_t> expires_at;
  if (auto it = value.find("expiresAt"); it != value.end() && !it->is_null()) {
    if (it->is_number_unsigned()) {
      expires_at = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      expires_at = static_cast<std::uint64_t>(it->get<std::int64_t>());
    } else {
      return fail("expiresAt 必须是毫秒时间戳");
    }
  }
  auto text = [&](const char* key) { return value.at(key).get<std::string>(); };
  if (method_text == "api_key") return ApiKey{*provider, text("apiKey")};
  switch (*provider) {
    case Provider::Kimi: return KimiBrowser{text("accessToken"), text("refreshToken"), expires_at};
    case Provider::DeepSeek: return DeepSeekBrowser{text("userToken")};
    case Provider::Zhipu: return ZhipuBrowser{text("token")};
    default: return VolcengineBrowser{text("cookie")};
  }
}

nlohmann::json credential_to_json(const Credential& credential) {
  nlohmann::json out = nlohmann::json::object();
  serialize_provider_field(out, credential_provider(credential));
  out["authMethod"] = std::string(auth_method_name(credential_auth_method(credential)));
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ApiKey>) {
          out["apiKey"] = c.api_key;
        } else if constexpr (std::is_same_v<T, KimiBrowser>) {
          out["accessToken"] = c.access_token;
          out["refreshToken"] = c.refresh_token;
          out["expiresAt"] = c.expires_at ? nlohmann::json(*c.expires_at) : nlohmann::json(nullptr);
        } else if constexpr (std::is_same_v<T, DeepSeekBrowser>) {
          out["userToken"] = c.user_token;
        } else if constexpr (std::is_same_v<T, ZhipuBrowser>) {
          out["token"] = c.token;
        } else {
          out["cookie"] = c.cookie;
        }
      },
      credential);
  return out;
}

InstanceErrorCode classify_error(std::string_view message) {
  const std::string lower = util::unicode_lower(message);
  const auto any = [&](std::initializer_list<std::string_view> parts) {
    for (auto part : parts) {
      if (contains(lower, part)) return true;
    }
    return false;
  };
  if (any({"cancelled", "已停用", "已切换"})) return InstanceErrorCode::Cancelled;
  if (contains(message, "401") || contains(message, "403") || any({"已失效", "重新登录"})) {
    return InstanceErrorCode::Unauthorized;
  }
  if (any({"429", "rate limit", "请求过于频繁"})) return InstanceErrorCode::RateLimited;
  if (any({"timed out", "timeout", "超时"})) return InstanceErrorCode::Timeout;
  if (any({"connect", "network", "dns", "网络"})) return InstanceErrorCode::Network;
  if (any({"http 5"})) return InstanceErrorCode::ProviderUnavailable;
  if (any({"解析", "parse", "格式"})) return InstanceErrorCode::Parse;
  return InstanceErrorCode::Unknown;
}

std::string collapse_whitespace(std::string_view text) {
  std::string joined;
  bool pending_blank = false;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto step = util::utf8::decode(text, at);
    const bool space = step.code_point != util::utf8::kInvalid && util::is_white_space(step.code_point);
    if (space) {
      pending_blank = !joined.empty();
    } else {
      if (pending_blank) joined += ' ';
      pending_blank = false;
      joined.append(text.substr(at, step.length));
    }
    at += step.length;
  }
  return util::unicode_lower(joined);
}

std::string window_alert_key(Provider provider, std::string_view window_key, std::string_view window_label) {
  for (std::string_view fixed : {"5h", "week", "gift", "time", "month", "balance"}) {
    if (window_key == fixed) return std::string(fixed);
  }
  if (provider == Provider::Volcengine) return "raw:volcengine:" + collapse_whitespace(window_key);
  return "semantic:" + std::string(provider_name(provider)) + ":" + collapse_whitespace(window_key) + ":" +
         collapse_whitespace(window_label);
}

namespace {

// One pair of SipHash keys per thread, drawn from the system's random source once; the first key moves
// on by one for every pair handed out, so two digests of the same bytes differ.
std::pair<std::uint64_t, std::uint64_t> next_keys() {
  thread_local std::optional<std::pair<std::uint64_t, std::uint64_t>> keys;
  if (!keys) {
    std::uint64_t raw[2] = {0, 0};
    std::size_t got = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(raw);
    while (got < sizeof raw) {
      const ssize_t n = getrandom(bytes + got, sizeof raw - got, 0);
      if (n <= 0) break;  // only interrupted or a kernel without getrandom; keys stay as they are
      got += static_cast<std::size_t>(n);
    }
    keys.emplace(raw[0], raw[1]);
  }
  auto out = *keys;
  keys->first += 1;
  return out;
}

void append_le(std::string& out, unsigned __int128 value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(static_cast<unsigned char>(value >> (8 * i)));
}

}  // namespace

std::string new_instance_id() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const unsigned __int128 time = nanos > 0 ? static_cast<unsigned __int128>(nanos) : 0;
  std::string first_message;
  append_le(first_message, time, 16);
  append_le(first_message, static_cast<std::uint32_t>(getpid()), 4);
  const auto [a0, a1] = next_keys();
  const std::uint64_t first = util::siphash13(a0, a1, first_message);
  std::string second_message;
  append_le(second_message, time, 16);
  append_le(second_message, first, 8);
  const auto [b0, b1] = next_keys();
  const std::uint64_t second = util::siphash13(b0, b1, second_message);

  const std::uint64_t hi = (first & ~std::uint64_t{0xF000}) | 0x4000;
  const std::uint64_t lo = (second & ~(std::uint64_t{3} << 62)) | (std::uint64_t{2} << 62);
  std::string bytes;
  for (int i = 0; i < 16; ++i) {
    const std::uint64_t word = i < 8 ? hi : lo;
    bytes += static_cast<char>((word >> (8 * (7 - i % 8))) & 0xFF);
  }
  // The 8-4-4-4-12 grouping of the 32 digits, the hyphens placed from the back so each place still holds.
  std::string out = util::hex_lower(bytes);
  for (const std::size_t at : {20, 16, 12, 8}) out.insert(at, 1, '-');
  return out;
}

Result<std::string> validate_instance_name(std::string_view name, const std::vector<InstanceConfig>& instances,
                                           std::optional<std::string_view> except) {
  const std::string_view trimmed = util::trim_white_space(name);
  if (trimmed.empty()) return fail("实例名称不能为空");
  std::size_t characters = 0;
  for (std::size_t at = 0; at < trimmed.size(); at += util::utf8::decode(trimmed, at).length) ++characters;
  if (characters > 40) return fail("实例名称不能超过 40 个字符");
  const std::string key = util::unicode_lower(trimmed);
  for (const auto& instance : instances) {
    if (except && instance.id == *except) continue;
    if (util::unicode_lower(util::trim_white_space(instance.name)) == key) return fail("实例名称已存在");
  }
  return std::string(trimmed);
}

Status validate_region(Provider provider, std::optional<Region> region) {
  if (provider == Provider::MiniMax && !region) return fail("MiniMax 实例必须选择国内或海外区域");
  if (provider != Provider::MiniMax && region) return fail("region 仅 MiniMax 实例支持");
  return {};
}

Status validate_auth_method(Provider provider, AuthMethod method) {
  if (provider == Provider::Volcengine && method == AuthMethod::ApiKey) return fail("火山方舟不支持 API Key 方式");
  if (provider == Provider::MiniMax && method == AuthMethod::BrowserLogin) return fail("MiniMax 不支持浏览器登录");
  return {};
}

namespace {

InstanceState state_of(const InstanceConfig& config, InstanceStatus status) {
  InstanceState state;
  state.instance_id = config.id;
  state.provider = config.provider;
  state.display_name = config.name;
  state.revision = config.revision;
  state.status = status;
  return state;
}

}  // namespace

InstanceState new_loading_state(const InstanceConfig& config) { return state_of(config, InstanceStatus::Loading); }
InstanceState new_disabled_state(const InstanceConfig& config) {
  return state_of(config, InstanceStatus::Disabled);
}

}  // namespace quillmere::quota::model

namespace quillmere::quota::model {

std::string_view error_code_text(InstanceErrorCode code) {
  static constexpr std::array<std::string_view, 8> kTexts = {
      "unauthorized", "rate_limited", "provider_unavailable", "timeout", "network", "parse", "cancelled", "unknown"};
  return kTexts[static_cast<std::size_t>(code)];
}

std::string_view error_code_message(InstanceErrorCode code) {
  static constexpr std::array<std::string_view, 8> kMessages = {
      "凭据无效或已过期", "请求过于频繁，请稍后重试", "厂商服务暂时不可用", "连接超时",
      "网络连接失败",     "额度数据格式异常",         "实例已停用或账号已切换", "读取失败"};
  return kMessages[static_cast<std::size_t>(code)];
}

}  // namespace quillmere::quota::model
