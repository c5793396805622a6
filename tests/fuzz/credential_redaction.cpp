// A libFuzzer target for the credential redaction: the input up to the first NUL is a login cookie or
// token, the rest a provider reply. Every secret the credential yields must be found in its own text, in
// capitals and in Base64 at any offset, and a reply screened by the matcher must hold no quoting text
// afterwards. Run by scripts/fuzz.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quota_v2/redaction.hpp"
#include "util/strict_json.hpp"
#include "util/base64.hpp"

using namespace quillmere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\0');
  const std::string credential(input.substr(0, split));
  const std::string_view reply_text = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  for (const quota::model::Credential& c :
       {quota::model::Credential(quota::model::VolcengineBrowser{credential}),
        quota::model::Credential(quota::model::KimiBrowser{credential, credential, std::nullopt})}) {
    const auto secrets = quota_v2::redaction::credential_texts(c);
    const quota_v2::redaction::CredentialMatcher matcher(secrets);
    for (const auto& secret : secrets) {
      if (secret.empty() || !matcher.quoted_in(secret)) std::abort();
      if (secret.size() < 8) continue;
      std::string upper = secret;
      for (char& ch : upper)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      if (!matcher.quoted_in(upper)) std::abort();
      for (std::string_view prefix : {"", "x", "xy"})
        if (!matcher.quoted_in(util::base64::encode(std::string(prefix) + secret))) std::abort();
    }
    auto reply = quillmere::util::strict_json::parse_value(reply_text);
    if (!reply) continue;
    quota_v2::redaction::drop_quoting_texts(*reply, matcher);
    if (quota_v2::redaction::first_quoting_value(*reply, matcher)) std::abort();
  }
  return 0;
}
