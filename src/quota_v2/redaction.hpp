// Keeping an instance's credential out of what is shown: the texts of a credential, a matcher that tells
// whether a text quotes one of them (whole, or any part of 8 bytes or more), and the screening of a
// provider's reply, whose quoting texts are dropped before the reply is read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "quota_v2/model.hpp"

namespace quillmere::quota_v2::redaction {

// A part this long of a credential is as telling as the whole of it.
inline constexpr std::size_t kQuotedPart = 8;

// The credential's non-empty texts (key, tokens, cookie string).
std::vector<std::string> credential_texts(const model::Credential& credential);

class CredentialMatcher {
 public:
  explicit CredentialMatcher(std::vector<std::string> secrets);
  CredentialMatcher(const CredentialMatcher&) = delete;
  CredentialMatcher& operator=(const CredentialMatcher&) = delete;
  // Linear in the text: every part of `kQuotedPart` bytes is looked up once.
  bool quoted_in(std::string_view text) const;
  bool empty() const { return secrets_.empty(); }

 private:
  std::vector<std::string> secrets_;
  std::unordered_set<std::string_view> parts_;  // every kQuotedPart-byte part of the longer secrets
  std::vector<std::string_view> short_;         // secrets shorter than kQuotedPart, whole
};

// Removes every text of the reply that quotes a credential: an object member whose value is such a text
// goes, and so does such a list element, so the reply reads as one that lacks it. Answers the number
// removed. A work list, not recursion: the reply's depth is the provider's.
std::size_t drop_quoting_texts(nlohmann::json& reply, const CredentialMatcher& matcher);

// The key of the first text value (its member's key, or "" inside a list) that quotes a credential.
std::optional<std::string> first_quoting_value(const nlohmann::json& value, const CredentialMatcher& matcher);

}  // namespace quillmere::quota_v2::redaction
