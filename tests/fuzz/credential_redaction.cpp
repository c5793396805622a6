// A libFuzzer target for the credential redaction: the input up to the first NUL is a key, login cookie or
// token, the rest a provider reply. Every secret the credential yields must be found in its own text, in
// capitals, in Base64 at any offset (also of its capitals, and broken by a line break), in hex of either
// case, percent-encoded; a printable ASCII one also in fullwidth letters and with a zero-width space
// inside; any 12-byte piece of a key too. The reply's raw bytes go through the matcher as one text, and a
// reply screened by it must hold no quoting text afterwards. Run by scripts/fuzz.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "quota_v2/redaction.hpp"
#include "util/base64.hpp"
#include "util/strict_json.hpp"
#include "util/utf8.hpp"

using namespace quillmere;

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

std::string hex_of(std::string_view bytes, bool upper) {
  std::string out;
  for (unsigned char c : bytes) out += upper ? fmt::format("{:02X}", c) : fmt::format("{:02x}", c);
  return out;
}

std::string upper_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

bool printable_ascii(std::string_view text) {
  for (char c : text)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

// The echo forms of one secret of 8 bytes or more; `at` picks the places that vary.
void check_forms(const quota_v2::redaction::CredentialMatcher& m, const std::string& secret, std::size_t at) {
  require(m.quoted_in(upper_ascii(secret)));
  const std::string b64 = util::base64::encode(secret);
  for (std::string_view prefix : {"", "x", "xy"}) require(m.quoted_in(util::base64::encode(std::string(prefix) + secret)));
  require(m.quoted_in(util::base64::encode("me:" + upper_ascii(secret))));
  require(m.quoted_in(std::string(b64).insert(at % (b64.size() + 1), "\r\n")));
  require(m.quoted_in(hex_of(secret, false)));
  require(m.quoted_in("0" + hex_of(upper_ascii(secret), true)));
  std::string percent;
  for (unsigned char c : secret) percent += fmt::format("%{:02X}", c);
  require(m.quoted_in(percent));
  if (!printable_ascii(secret)) return;
  std::string wide;
  for (char c : secret) util::utf8::append(wide, static_cast<char32_t>(0xFF01 + (c - 0x21)));
  require(m.quoted_in(wide));
  require(m.quoted_in(std::string(secret).insert(at % (secret.size() + 1), "\u200B")));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\0');
  const std::string credential(input.substr(0, split));
  const std::string_view reply_text = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  for (const quota::model::Credential& c :
       {quota::model::Credential(quota::model::VolcengineBrowser{credential}),
        quota::model::Credential(quota::model::KimiBrowser{credential, credential, std::nullopt}),
        quota::model::Credential(quota::model::ApiKey{quota::model::Provider::Kimi, credential})}) {
    const auto secrets = quota_v2::redaction::credential_texts(c);
    const quota_v2::redaction::CredentialMatcher matcher(secrets);
    for (const auto& secret : secrets) {
      require(!secret.empty() && matcher.quoted_in(secret));
      if (secret.size() < 8) continue;
      check_forms(matcher, secret, reply_text.size());
      // A key's piece of 12 bytes, in a text and in hex (not a JWT payload: its pieces are shared).
      if (std::holds_alternative<quota::model::ApiKey>(c) && secret.size() > 12 && !secret.starts_with("eyJ")) {
        const std::string piece = secret.substr(reply_text.size() % (secret.size() - 11), 12);
        require(matcher.quoted_in("<" + piece + ">"));
        require(matcher.quoted_in(hex_of(piece, true)));
      }
    }
    (void)matcher.quoted_in(reply_text);  // any bytes, not only JSON texts
    auto reply = quillmere::util::strict_json::parse_value(reply_text);
    if (!reply) continue;
    quota_v2::redaction::drop_quoting_texts(*reply, matcher);
    if (quota_v2::redaction::first_quoting_value(*reply, matcher)) std::abort();
  }
  return 0;
}
