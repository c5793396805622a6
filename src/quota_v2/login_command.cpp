#include "quota_v2/login_command.hpp"

#include <filesystem>
#include <system_error>

#include "config/window_labels.hpp"
#include "quota/browser.hpp"
#include "quota/browser_login.hpp"
#include "quota/model.hpp"
#include "util/file_io.hpp"
#include "util/ascii.hpp"
#include "util/log.hpp"

namespace quillmere::quota_v2::commands {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The credential object keeps the ascending key order credential_to_json gives it.
ordered_json ordered(const json& value) {
  if (value.is_object()) {
    ordered_json out = ordered_json::object();
    for (const auto& [key, member] : value.items()) out[key] = ordered(member);
    return out;
  }
  if (value.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& element : value) out.push_back(ordered(element));
    return out;
  }
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return value.get<double>();
  return nullptr;
}

Result<quota::model::Credential> run_login(const framework::App& app, quota::model::Provider provider, const std::string& profile) {
  const quota::ProgressSink progress = quota::progress_to(app);
  switch (provider) {
    case quota::model::Provider::Kimi: {
      auto tokens = quota::kimi::browser_login(progress, profile);
      if (!tokens) return fail(tokens.error());
      // A browser login learns no expiry.
      return quota::model::KimiBrowser{tokens->access_token, tokens->refresh_token, std::nullopt};
    }
    case quota::model::Provider::Volcengine: {
      auto cookie = quota::volcengine::browser_login(progress, profile);
      if (!cookie) return fail(cookie.error());
      return quota::model::VolcengineBrowser{*cookie};
    }
    case quota::model::Provider::Zhipu: {
      auto token = quota::zhipu::browser_login(progress, profile);
      if (!token) return fail(token.error());
      return quota::model::ZhipuBrowser{*token};
    }
    case quota::model::Provider::DeepSeek: {
      auto token = quota::deepseek::browser_login(progress, profile);
      if (!token) return fail(token.error());
      return quota::model::DeepSeekBrowser{*token};
    }
    case quota::model::Provider::MiniMax:
      break;
  }
  return fail("INVALID|MiniMax 不支持浏览器登录");
}

// The browser has ended by now, so nothing else uses the profile. A symbolic link is removed itself.
void remove_profile(const std::string& profile) {
  if (int rc = quota::browser::remove_profile_tree(quota::browser::profile_dir(profile)); rc != 0)
    util::log_line("[quota_v2] 清理登录草稿目录失败（忽略，无实例指向）: " +
                   util::errno_text(rc));
}

}  // namespace

Result<ordered_json> quota_v2_login(const framework::App& app, std::string_view window, const std::string& draft_id,
                                    const std::string& provider, bool cleanup_dir,
                                    const std::optional<std::string>& region) {
  if (window != config::kSettingsWindow) return fail("QUOTA_V2_WINDOW_DENIED: " + std::string(window));
  const auto chosen = quota::model::provider_from_name(provider);
  if (!chosen) return fail("INVALID|未知厂商");
  // A valid region is accepted for every provider and not used further.
  if (region && !quota::model::region_from_name(*region)) return fail("INVALID|未知区域");
  if (*chosen == quota::model::Provider::MiniMax) return fail("INVALID|MiniMax 不支持浏览器登录");
  if (!util::is_uuid_text(draft_id)) return fail("INVALID|草稿 UUID 非法");

  const std::string profile = std::string(kLoginProfilePrefix) + draft_id;
  auto credential = run_login(app, *chosen, profile);
  // Whatever the outcome, also when no browser was found.
  if (cleanup_dir) remove_profile(profile);
  if (!credential) return fail(credential.error());
  return ordered(quota::model::credential_to_json(*credential));
}

void register_login_command(dispatch::Registry& registry) {
  registry.add({"quota_v2_login",
                dispatch::Run::Async,
                {dispatch::required("draftId", dispatch::ArgType::String), dispatch::required("provider", dispatch::ArgType::String),
                 dispatch::required("cleanupDir", dispatch::ArgType::Bool), dispatch::optional("region", dispatch::ArgType::String)},
                [](const framework::Invocation& call, const dispatch::Args& args) -> Result<ordered_json> {
                  return quota_v2_login(call.app(), call.window_label(), args.get<std::string>("draftId"),
                                        args.get<std::string>("provider"), args.get<bool>("cleanupDir"),
                                        args.opt<std::string>("region"));
                }});
}

}  // namespace quillmere::quota_v2::commands
