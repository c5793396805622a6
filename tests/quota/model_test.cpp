// Quota records: credential validation and its JSON form, error classification, alert window keys,
// instance ids, names, regions and methods.
#include "quota/model.hpp"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "util/siphash.hpp"
#include "util/strict_json.hpp"

namespace quillmere::quota::model {
namespace {

using quillmere::quota::model::InstanceErrorCode;

nlohmann::json parse(std::string_view text) { return *quillmere::util::strict_json::parse_value(text); }

TEST(QuotaProviderNames, OnlyTheExactNameNamesAProvider) {
  EXPECT_EQ(provider_from_name("kimi"), Provider::Kimi);
  EXPECT_EQ(provider_from_name("minimax"), Provider::MiniMax);
  for (std::string_view other : {"Kimi", "KIMI", " kimi", "kimi ", ""}) EXPECT_FALSE(provider_from_name(other)) << other;
  EXPECT_EQ(provider_as_str(Provider::Volcengine), nlohmann::json("volcengine"));
  std::string out = "{\"a\":1";
  serialize_provider(out, Provider::Zhipu);
  EXPECT_EQ(out, "{\"a\":1,\"provider\":\"zhipu\"");
}

TEST(QuotaCredential, ValidationFailsWithTheFirstBrokenRule) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"([1])", "凭据必须是 JSON 对象"},
      {R"("x")", "凭据必须是 JSON 对象"},
      {R"({"authMethod":"api_key"})", "凭据缺少 provider"},
      {R"({"provider":3,"authMethod":"api_key"})", "凭据缺少 provider"},
      {R"({"provider":"kimi"})", "凭据缺少 authMethod"},
      {R"({"provider":"Kimi","authMethod":"api_key"})", "未知 provider: Kimi"},
      {R"({"provider":"minimax","authMethod":"browser_login","zzz":1})", "MiniMax 不支持浏览器登录"},
      {R"({"provider":"volcengine","authMethod":"api_key","apiKey":"k"})", "火山方舟不支持 API Key 方式"},
      {R"({"provider":"kimi","authMethod":"API_KEY"})", "未知 authMethod: API_KEY"},
      // Of two extra members the one that sorts first is named, even with every required key present.
      {R"({"provider":"kimi","authMethod":"api_key","apiKey":"k","zeta":1,"beta":2})", "凭据含不允许的字段: beta"},
      {R"({"provider":"deepseek","authMethod":"browser_login","userToken":"t","expiresAt":1})",
       "凭据含不允许的字段: expiresAt"},
      {R"({"provider":"kimi","authMethod":"browser_login","accessToken":"a"})", "凭据缺少必填字段: refreshToken"},
      {R"({"provider":"kimi","authMethod":"browser_login","accessToken":" \u3000 ","refreshToken":""})",
       "凭据缺少必填字段: accessToken"},
      {R"({"provider":"zhipu","authMethod":"browser_login","token":5})", "凭据缺少必填字段: token"},
      {R"({"provider":"kimi","authMethod":"browser_login","accessToken":"a","refreshToken":"r","expiresAt":1.5})",
       "expiresAt 必须是毫秒时间戳"},
      {R"({"provider":"kimi","authMethod":"browser_login","accessToken":"a","refreshToken":"r","expiresAt":-1})",
       "expiresAt 必须是毫秒时间戳"},
      {R"({"provider":"kimi","authMethod":"browser_login","accessToken":"a","refreshToken":"r","expiresAt":"123"})",
       "expiresAt 必须是毫秒时间戳"},
      {R"({"provider":"kimi","authMethod":"browser_login","accessToken":"a","refreshToken":"r","expiresAt":1e3})",
       "expiresAt 必须是毫秒时间戳"},
  };
  for (const auto& c : cases) {
    auto result = validate_credential(parse(c.json));
    ASSERT_FALSE(result) << c.json;
    EXPECT_EQ(result.error(), c.error) << c.json;
  }
}

TEST(QuotaCredential, EveryVariantKeepsItsTextsAndRoundTrips) {
  const Credential credentials[] = {
      ApiKey{Provider::MiniMax, "  key with blanks "},
      KimiBrowser{"access", "refresh", std::nullopt},
      KimiBrowser{"access", "refresh", 0},
      KimiBrowser{"access", "refresh", UINT64_MAX},
      DeepSeekBrowser{"user"},
      ZhipuBrowser{"tok"},
      VolcengineBrowser{" a=1; csrfToken=x "},
  };
  for (const auto& credential : credentials) {
    const auto value = credential_to_json(credential);
    auto again = validate_credential(value);
    ASSERT_TRUE(again) << value.dump() << again.error();
    EXPECT_EQ(*again, credential) << value.dump();
  }
  EXPECT_EQ(quillmere::util::strict_json::write_value(credential_to_json(KimiBrowser{"a", "r", std::nullopt})),
            R"({"accessToken":"a","authMethod":"browser_login","expiresAt":null,"provider":"kimi","refreshToken":"r"})");
  EXPECT_EQ(quillmere::util::strict_json::write_value(credential_to_json(ApiKey{Provider::Kimi, "k"})),
            R"({"apiKey":"k","authMethod":"api_key","provider":"kimi"})");
  // Missing and null expiry both mean none.
  auto missing = validate_credential(parse(R"({"provider":"kimi","authMethod":"browser_login","accessToken":"a","refreshToken":"r"})"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(std::get<KimiBrowser>(*missing).expires_at, std::nullopt);
}

TEST(QuotaErrors, ClassificationTakesTheFirstMatchingTest) {
  struct Case {
    const char* message;
    InstanceErrorCode code;
  };
  const Case cases[] = {
      {"request cancelled after HTTP 401", InstanceErrorCode::Cancelled},
      {"实例已停用", InstanceErrorCode::Cancelled},
      {"HTTP 401: {}", InstanceErrorCode::Unauthorized},
      {"Cookie 已失效,请在设置页「重新登录」", InstanceErrorCode::Unauthorized},
      {"HTTP 429: {}", InstanceErrorCode::RateLimited},
      {"Rate LIMIT exceeded", InstanceErrorCode::RateLimited},
      {"operation timed out, parse", InstanceErrorCode::Timeout},
      {"Timeout", InstanceErrorCode::Timeout},
      {"could not CONNECT, HTTP 502", InstanceErrorCode::Network},
      {"dns lookup failed", InstanceErrorCode::Network},
      {"网络错误", InstanceErrorCode::Network},
      {"Http 502: {\"raw\":\"\"}", InstanceErrorCode::ProviderUnavailable},
      {"PARSE error", InstanceErrorCode::Parse},
      {"数据格式异常", InstanceErrorCode::Parse},
      {"", InstanceErrorCode::Unknown},
      {"火山接口返回 500 Internal Server Error: x", InstanceErrorCode::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_error(c.message), c.code) << c.message;
  EXPECT_EQ(quillmere::quota::model::error_code_text(InstanceErrorCode::ProviderUnavailable), "provider_unavailable");
  EXPECT_EQ(quillmere::quota::model::error_code_message(InstanceErrorCode::Parse), "额度数据格式异常");
}

TEST(QuotaAlertKeys, FixedSemanticAndRawKeys) {
  EXPECT_EQ(window_alert_key(Provider::Kimi, "week", "whatever"), "week");
  EXPECT_EQ(window_alert_key(Provider::Volcengine, "balance", "x"), "balance");
  EXPECT_EQ(window_alert_key(Provider::Zhipu, "extra", "其他额度"), "semantic:zhipu:extra:其他额度");
  EXPECT_EQ(window_alert_key(Provider::DeepSeek, "Daily  Quota", "Daily"), "semantic:deepseek:daily quota:daily");
  EXPECT_EQ(window_alert_key(Provider::Volcengine, " Pro Plan ", "ignored"), "raw:volcengine:pro plan");
  EXPECT_EQ(window_alert_key(Provider::Kimi, "Week", "周额度"), "semantic:kimi:week:周额度");
  EXPECT_NE(window_alert_key(Provider::Kimi, "extra", "a"), window_alert_key(Provider::Kimi, "extra", "b"));
  EXPECT_EQ(collapse_whitespace("\u3000 A\t\u00a0 ΣΑΣ \n"), "a σας");
  EXPECT_EQ(collapse_whitespace(" \t "), "");
}

TEST(QuotaInstanceIds, AreVersionFourUuidsThatDiffer) {
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_instance_id();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(QuotaSipHash, MatchesTheReferenceOneThreeDigests) {
  std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0F0E0D0C0B0A0908ULL;
  std::string fifteen;
  for (int i = 0; i < 15; ++i) fifteen += static_cast<char>(i);
  EXPECT_EQ(util::siphash13(k0, k1, ""), 0xabac0158050fc4dcULL);
  EXPECT_EQ(util::siphash13(k0, k1, fifteen), 0xd320d86d2a519956ULL);
  EXPECT_EQ(util::siphash13(0, 0, "hello"), 0xe2e77b41cb4e1f9eULL);
}

TEST(QuotaInstanceNames, TrimLengthAndCaseInsensitiveUniqueness) {
  std::vector<quillmere::quota::model::InstanceConfig> instances(2);
  instances[0].id = "a";
  instances[0].name = " Work ";
  instances[1].id = "b";
  instances[1].name = "ΣΟΦΙΑ";
  EXPECT_EQ(*validate_instance_name("  Home\u3000", instances, std::nullopt), "Home");
  EXPECT_EQ(validate_instance_name(" \t", instances, std::nullopt).error(), "实例名称不能为空");
  std::string forty, forty_one;
  for (int i = 0; i < 40; ++i) forty += "额";
  forty_one = forty + "度";
  EXPECT_TRUE(validate_instance_name(forty, instances, std::nullopt));
  EXPECT_EQ(validate_instance_name(forty_one, instances, std::nullopt).error(), "实例名称不能超过 40 个字符");
  EXPECT_EQ(validate_instance_name("work", instances, std::nullopt).error(), "实例名称已存在");
  EXPECT_EQ(validate_instance_name("σοφια", instances, std::nullopt).error(), "实例名称已存在");
  EXPECT_EQ(*validate_instance_name("WORK", instances, std::string_view("a")), "WORK");
}

TEST(QuotaInstanceChecks, RegionsMethodsAndInitialStates) {
  EXPECT_EQ(validate_region(Provider::MiniMax, std::nullopt).error(), "MiniMax 实例必须选择国内或海外区域");
  EXPECT_EQ(validate_region(Provider::Kimi, Region::Cn).error(), "region 仅 MiniMax 实例支持");
  EXPECT_TRUE(validate_region(Provider::MiniMax, Region::Global));
  EXPECT_TRUE(validate_region(Provider::Zhipu, std::nullopt));
  EXPECT_EQ(validate_auth_method(Provider::Volcengine, AuthMethod::ApiKey).error(), "火山方舟不支持 API Key 方式");
  EXPECT_EQ(validate_auth_method(Provider::MiniMax, AuthMethod::BrowserLogin).error(), "MiniMax 不支持浏览器登录");
  EXPECT_TRUE(validate_auth_method(Provider::Volcengine, AuthMethod::BrowserLogin));

  quillmere::quota::model::InstanceConfig config;
  config.id = "id-1";
  config.name = "n";
  config.provider = Provider::DeepSeek;
  config.revision = 7;
  const auto loading = new_loading_state(config);
  EXPECT_EQ(loading.status, InstanceStatus::Loading);
  EXPECT_EQ(loading.instance_id, "id-1");
  EXPECT_EQ(loading.revision, 7u);
  EXPECT_FALSE(loading.windows || loading.plan_type || loading.error || loading.last_attempt_at);
  EXPECT_EQ(new_disabled_state(config).status, InstanceStatus::Disabled);
}

}  // namespace
}  // namespace quillmere::quota::model
