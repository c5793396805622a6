// Keeping an instance's credential out of what is shown: the secret material of a credential, a matcher
// that tells whether a text quotes any of it (letter case aside, or in Base64), and the screening of a
// provider's reply, whose quoting texts are dropped before the reply is read.
//
// Secret material only: a whole key or token, but of a JWT only its payload and signature (the header is
// the same for every token of its scheme), and of a cookie string only the values of its secret-looking
// pairs (names and plain values such as a region or an account number are fields a reply may carry).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quota/model.hpp"

namespace quillmere::quota_v2::redaction {

// The credential's secret texts (see above); nothing for empty fields.
std::vector<std::string> credential_texts(const quota::model::Credential& credential);

// Whether a cookie pair's value is secret: it looks random (8 or more Base64 symbols in a row, letters and
// digits among them: hex, UUIDs, Base64) or is long and varied (24 bytes or more with at least 12
// different letters and digits). Short texts, texts without letters (numbers, times) and worded values
// ("cn-beijing", "2100123456", "ap-southeast-1", "2024-01-01T00:00:00Z") are plain.
bool secret_looking(std::string_view cookie_value);

class CredentialMatcher {
 public:
  explicit CredentialMatcher(std::vector<std::string> secrets);
  CredentialMatcher(const CredentialMatcher&) = delete;
  CredentialMatcher& operator=(const CredentialMatcher&) = delete;
  // Whether the text holds a secret whole, ASCII letter case aside, or the Base64 form of one (standard
  // or URL alphabet, at any offset within a longer encoding). A secret under 8 bytes counts only whole and
  // in its own letter case. Each form is searched once.
  bool quoted_in(std::string_view text) const;
  bool empty() const { return exact_.empty() && folded_.empty(); }

 private:
  std::vector<std::string> exact_;   // short secrets as they are
  std::vector<std::string> folded_;  // the longer ones and their Base64 forms, lower-cased
};

// Removes every text of the reply that quotes a credential: an object member whose value is such a text
// goes, and so does such a list element, so the reply reads as one that lacks it. Answers the key of each
// removed value (its member's key, the list's key and "[]" for a list element, "" for the reply itself;
// "?" for a key that holds a secret), for the log: never the text. A work list, not recursion: the reply's depth is the provider's.
std::vector<std::string> drop_quoting_texts(nlohmann::json& reply, const CredentialMatcher& matcher);

// The key of the first text value (its member's key, or "" inside a list) that quotes a credential.
std::optional<std::string> first_quoting_value(const nlohmann::json& value, const CredentialMatcher& matcher);

}  // namespace quillmere::quota_v2::redaction
