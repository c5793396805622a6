// The credential matcher (whole texts, parts of eight bytes, short secrets) and the screening of a
// provider's reply: quoting texts leave objects and lists at any depth, everything else stays.
#include "quota_v2/redaction.hpp"

#include <gtest/gtest.h>

namespace quillmere::quota_v2::redaction {
namespace {

using nlohmann::json;

TEST(CredentialMatcher, WholeTextsAndPartsOfEightBytes) {
  const CredentialMatcher m({"sk-0123456789abcdef", "short", ""});
  const struct {
    const char* text;
    bool quoted;
  } cases[] = {
      {"Code Plan · sk-0123456789abcdef", true},
      {"LEVEL_sk-01234", true},    // the first eight bytes
      {"x89abcdefx", true},        // the last eight
      {"456789ab", true},          // exactly one part
      {"sk-0123", false},          // seven bytes are not telling
      {"sk-0123 4567 89ab cdef", false},  // no eight bytes in a row
      {"a short one", true},       // a secret under eight bytes counts whole
      {"shor", false},
      {"", false},
      {"Coding Plan", false},
  };
  for (const auto& c : cases) EXPECT_EQ(m.quoted_in(c.text), c.quoted) << c.text;
  EXPECT_FALSE(CredentialMatcher({}).quoted_in("anything"));
  EXPECT_TRUE(CredentialMatcher({}).empty());
}

TEST(CredentialMatcher, TheTextsOfEachCredential) {
  using V = std::vector<std::string>;
  EXPECT_EQ(credential_texts(model::ApiKey{model::Provider::Kimi, "k1"}), V{"k1"});
  EXPECT_EQ(credential_texts(model::KimiBrowser{"at", "rt", 1}), (V{"at", "rt"}));
  EXPECT_EQ(credential_texts(model::KimiBrowser{"at", "", std::nullopt}), V{"at"});
  EXPECT_EQ(credential_texts(model::DeepSeekBrowser{"ut"}), V{"ut"});
  EXPECT_EQ(credential_texts(model::ZhipuBrowser{"zt"}), V{"zt"});
  EXPECT_EQ(credential_texts(model::VolcengineBrowser{"a=1; b=2"}), V{"a=1; b=2"});
}

TEST(DropQuotingTexts, AReplyReadsAsOneWithoutTheEchoedTexts) {
  const CredentialMatcher m({"tok-ABCDEFGH12345678"});
  json reply = json::parse(R"({
    "level": "LEVEL_tok-ABCDEFGH12345678",
    "user": {"name": "me", "hint": "…GH123456…", "n": 12345678},
    "list": ["keep", "tok-ABCDEFGH", {"deep": [["EFGH1234"]], "ok": true}],
    "plain": "Coding Plan"
  })");
  EXPECT_EQ(drop_quoting_texts(reply, m), 4u);
  EXPECT_EQ(reply, json::parse(R"({"user":{"name":"me","n":12345678},"list":["keep",{"deep":[[]],"ok":true}],
                                   "plain":"Coding Plan"})"));
  json whole = "tok-ABCDEFGH12345678";
  EXPECT_EQ(drop_quoting_texts(whole, m), 1u);
  EXPECT_TRUE(whole.is_null());
  json untouched = json::parse(R"({"a":"tok-ABCDEFGH12345678"})");
  EXPECT_EQ(drop_quoting_texts(untouched, CredentialMatcher({})), 0u);
  EXPECT_EQ(untouched.size(), 1u);
}

TEST(DropQuotingTexts, FirstQuotingValueNamesItsKey) {
  const CredentialMatcher m({"tok-ABCDEFGH12345678"});
  EXPECT_EQ(first_quoting_value(json::parse(R"({"states":[{"planType":"x tok-ABCDEFGH"}]})"), m), "planType");
  EXPECT_EQ(first_quoting_value(json::parse(R"({"labels":["ABCDEFGH1"]})"), m), "");
  EXPECT_EQ(first_quoting_value(json::parse(R"({"planType":"Coding Plan","tok-ABCDEFGH":1})"), m), std::nullopt)
      << "keys are the forbidden-key walk's concern";
}

}  // namespace
}  // namespace quillmere::quota_v2::redaction
