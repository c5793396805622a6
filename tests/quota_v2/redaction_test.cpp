// What of a credential counts as secret (whole keys, a JWT's payload and signature, a cookie string's
// secret-looking values), how an echo of it is found (letter case aside, percent-encoded, folded, in Base64
// or hex, or a long piece of a key), and the screening of a provider's reply: texts that carry a secret
// leave objects and lists at any depth, plain fields stay.
#include "quota_v2/redaction.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "echo_forms.hpp"
#include "util/base64.hpp"

namespace quillmere::quota_v2::redaction {
namespace {

using nlohmann::json;
using V = std::vector<std::string>;

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

std::string b64(std::string_view bytes) { return util::base64::encode(bytes); }

// Base64 with the URL alphabet and no fill, as a JWT's segments are written.
std::string b64url(std::string_view bytes) {
  std::string out = b64(bytes);
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Two tokens of one scheme: the same header, their own payload and signature.
const std::string kHeader = b64url(R"({"alg":"HS256","typ":"JWT"})");
const std::string kPayloadA = b64url(R"({"sub":"user-1001","iat":1767225600})");
const std::string kPayloadB = b64url(R"({"sub":"user-2002","iat":1767225601})");
const std::string kSignatureA = b64url("\x8f\x11\xa0\x5c\x33\xde\x90\x01\x7e\x42\xcc\x19\xfa\x08\x6b\xd4");
const std::string kSignatureB = b64url("\x01\x72\x9e\x4f\xb3\x50\x2d\xe8\x66\x0c\x91\x3a\xd7\x15\xa2\x48");
const std::string kJwtA = kHeader + "." + kPayloadA + "." + kSignatureA;
const std::string kJwtB = kHeader + "." + kPayloadB + "." + kSignatureB;

const std::string kCsrf = "9f8e7d6c5b4a39281706f5e4d3c2b1a0";
const std::string kSession = "Zx81kLmQ0pR7sT2u";
const std::string kCookie = "csrfToken=" + kCsrf + "; region=cn-beijing; AccountID=2100123456; sessionid=" + kSession +
                            "; lang=zh; theme=dark-mode; last=2026-12-31T23:59:59Z";
const std::string kHexKey = "0f5e1c2d3b4a59687766554433221100";
const std::string kMixedKey = "sk-kimi-AbCdEf0123456789XyZ";

TEST(CredentialSecrets, OnlyTheSecretMaterialOfEachCredential) {
  EXPECT_EQ(credential_texts(quillmere::quota::model::VolcengineBrowser{kCookie}), (V{kCsrf, kSession}));
  EXPECT_EQ(credential_texts(quillmere::quota::model::VolcengineBrowser{"sid=\"" + kSession + "\"; jwt=" + kJwtA}),
            (V{kSession, kPayloadA, kSignatureA}));
  EXPECT_EQ(credential_texts(quillmere::quota::model::VolcengineBrowser{"  " + kSession + " "}), V{kSession}) << "not pairs: the whole";
  EXPECT_EQ(credential_texts(quillmere::quota::model::KimiBrowser{kJwtA, kJwtB, 1}), (V{kPayloadA, kSignatureA, kPayloadB, kSignatureB}));
  EXPECT_EQ(credential_texts(quillmere::quota::model::KimiBrowser{"at", "", std::nullopt}), V{"at"});
  EXPECT_EQ(credential_texts(quillmere::quota::model::ApiKey{quillmere::quota::model::Provider::Zhipu, "id01.secret02"}), V{"id01.secret02"});
  EXPECT_EQ(credential_texts(quillmere::quota::model::DeepSeekBrowser{kJwtB}), (V{kPayloadB, kSignatureB}));
  EXPECT_EQ(credential_texts(quillmere::quota::model::ZhipuBrowser{kHeader + "." + kPayloadA + "."}), V{kPayloadA}) << "unsigned";
}

TEST(CredentialSecrets, SecretLookingCookieValues) {
  const struct {
    const char* value;
    bool secret;
  } cases[] = {
      {"9f8e7d6c5b4a39281706f5e4d3c2b1a0", true},      // hex
      {"550e8400-e29b-41d4-a716-446655440000", true},  // UUID
      {"Zx81kLmQ0pR7sT2u", true},                      // Base64
      {"a1b2c3d4", true},                              // eight symbols mixing letters and digits
      {"AbCdEfGhIjKlMnOpQrStUvWx", true},              // long and varied, no digits
      {"cn-beijing", false},
      {"2100123456", false},
      {"12345678901234567890123456", false},
      {"ap-southeast-1", false},
      {"dark-mode", false},
      {"2026-12-31T23:59:59.000Z", false},
      {"zh-CN,zh;q=0.9,en;q=0.8", false},
      {"a1b2c3d", false},  // seven
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(secret_looking(c.value), c.secret) << c.value;
}

TEST(CredentialMatcher, SecretsWholeInAnyLetterCaseAndInBase64) {
  const CredentialMatcher m({kHexKey, kMixedKey, kPayloadA, kSignatureA});
  const struct {
    std::string text;
    bool quoted;
  } cases[] = {
      {"key " + kHexKey, true},
      {upper(kHexKey), true},  // a hex key read case-blind is the key
      {"SK-KIMI-ABCDEF0123456789XYZ", true},
      {b64(kHexKey), true},
      {"Basic " + b64("user:" + kMixedKey), true},  // offset 5 into the encoding
      {b64("x" + kMixedKey + "yz"), true},           // offset 1
      {b64url("\xfb\xff" + kHexKey), true},         // URL alphabet
      {upper(b64(kHexKey)), true},
      {kJwtA, true},
      {"Bearer " + upper(kPayloadA), true},
      {kSignatureA, true},
      {kJwtB, false},  // another token of the scheme: the header alone is no secret
      {kHeader, false},
      {"sk-kimi-", false},  // the scheme's prefix
      {kHexKey.substr(0, 16), true},  // half a key is the key's secret too
      {"x" + kHexKey.substr(20) + "y", true},
      {kHexKey.substr(0, 11), false},
      {kSignatureA.substr(4, 12), true},
      {kPayloadA.substr(0, 16), false},  // the payload's start is every token's of the scheme (kPayloadB's too)
      {b64(kHexKey.substr(0, 6)), false},
      {"Coding Plan", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(m.quoted_in(c.text), c.quoted) << c.text;
  const CredentialMatcher short_secret({"k1"});  // counts whole, in its own case only
  EXPECT_TRUE(short_secret.quoted_in("a k1 b"));
  EXPECT_FALSE(short_secret.quoted_in("TOKENS_LIMIT K1"));
  EXPECT_FALSE(CredentialMatcher({}).quoted_in("anything"));
  EXPECT_TRUE(CredentialMatcher({}).empty());
}

TEST(CredentialMatcher, EveryEchoFormOfAKeyAndThePlainTextsNearIt) {
  const std::string key = "sk-PROBE-SECRET-0123456789";
  const CredentialMatcher m(credential_texts(quillmere::quota::model::ApiKey{quillmere::quota::model::Provider::Kimi, key}));
  for (const auto& form : testing::echo_forms(key)) {
    EXPECT_EQ(m.quoted_in(form.text), form.quoted) << form.name << ": " << form.text;
    if (form.quoted) {
      EXPECT_TRUE(m.quoted_in("Plan: " + form.text + " (pro)")) << form.name << " within a text";
    }
  }
  // Other writings of the same kind.
  const struct {
    std::string text;
    bool quoted;
  } more[] = {
      {testing::percent_encoded(testing::fullwidth(key), false), true},  // fullwidth, then percent-encoded
      {testing::fullwidth(testing::hex_of(key, true)), true},
      {testing::fullwidth(util::base64::encode(key)), true},
      {"%" + testing::hex_of(key, false), true},  // the "%" takes the first two digits; the text as it is still reads
      {b64url("\xfb\xff" + testing::upper_ascii(key)), true},
      {testing::with_inside(util::base64::encode("  " + key), 12, "\n"), true},
      {testing::with_inside(testing::hex_of(key, false), 20, "\r\n"), true},
      {testing::with_inside(util::base64::encode(key), 8, " "), true},  // a space ends a run; the rest holds a piece
      {testing::percent_encoded(testing::percent_encoded(key, false), false), false},  // decoded once only
  };
  for (const auto& c : more) EXPECT_EQ(m.quoted_in(c.text), c.quoted) << c.text;
}

TEST(DropQuotingTexts, SecretBearingTextsGoPlainFieldsStay) {
  const struct {
    const char* name;
    quillmere::quota::model::Credential credential;
    std::string reply, kept;
    V keys;
  } cases[] = {
      {"cookie pairs",
       quillmere::quota::model::VolcengineBrowser{kCookie},
       R"({"region":"cn-beijing","quota":{"used":3,"lang":"zh"},"account":"2100123456","theme":"dark-mode",)"
       R"("resetAt":"2026-12-31T23:59:59Z","sid":")" + upper(kSession) + R"(","echo":[")" + b64("csrf=" + kCsrf) + R"("]})",
       R"({"region":"cn-beijing","quota":{"used":3,"lang":"zh"},"account":"2100123456","theme":"dark-mode",)"
       R"("resetAt":"2026-12-31T23:59:59Z","echo":[]})",
       {"echo[]", "sid"}},
      {"tokens of one scheme",
       quillmere::quota::model::KimiBrowser{kJwtA, "", std::nullopt},
       R"({"other":")" + kJwtB + R"(","mine":{"t":")" + kJwtA + R"(","claims":")" + kPayloadA + R"("},"alg":")" + kHeader + R"("})",
       R"({"other":")" + kJwtB + R"(","mine":{},"alg":")" + kHeader + R"("})",
       {"claims", "t"}},
      {"hex and mixed-case keys",
       quillmere::quota::model::ApiKey{quillmere::quota::model::Provider::Kimi, kMixedKey},
       R"({"level":"LEVEL_)" + upper(kMixedKey) + R"(","hint":"sk-kimi-…XyZ","auth":"Basic )" + b64("me:" + kMixedKey) +
           R"(","plan":"Coding Plan"})",
       R"({"hint":"sk-kimi-…XyZ","plan":"Coding Plan"})",
       {"auth", "level"}},
  };
  for (const auto& c : cases) {
    const CredentialMatcher m(credential_texts(c.credential));
    json reply = json::parse(c.reply);
    auto keys = drop_quoting_texts(reply, m);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, c.keys) << c.name;
    EXPECT_EQ(reply, json::parse(c.kept)) << c.name;
  }
  const CredentialMatcher hex({kHexKey});
  json whole = upper(kHexKey);
  EXPECT_EQ(drop_quoting_texts(whole, hex), V{""});
  EXPECT_TRUE(whole.is_null());
  json keyed = json::parse(R"({")" + kHexKey + R"(":")" + kHexKey + R"(","l":[{")" + kHexKey + R"(":[")" + kHexKey + R"("]}]})");
  EXPECT_EQ(drop_quoting_texts(keyed, hex), (V{"?", "?[]"})) << "a key holding the secret is not logged";
  json untouched = json::parse(R"({"a":")" + kHexKey + R"("})");
  EXPECT_TRUE(drop_quoting_texts(untouched, CredentialMatcher({})).empty());
  EXPECT_EQ(untouched.size(), 1u);
}

TEST(DropQuotingTexts, FirstQuotingValueNamesItsKey) {
  const CredentialMatcher m({kHexKey});
  EXPECT_EQ(first_quoting_value(json::parse(R"({"states":[{"planType":"x )" + upper(kHexKey) + R"("}]})"), m),
            "planType");
  EXPECT_EQ(first_quoting_value(json::parse(R"({"labels":[")" + b64(kHexKey) + R"("]})"), m), "");
  EXPECT_EQ(first_quoting_value(json::parse(R"({"planType":"Coding Plan",")" + kHexKey + R"(":1})"), m), std::nullopt)
      << "keys are the forbidden-key walk's concern";
}

}  // namespace
}  // namespace quillmere::quota_v2::redaction
