// Keeping an instance's credential out of what is shown: the secret material of a credential, a matcher
// that tells whether a text quotes any of it (in any of the common writings of a text: letter case,
// percent-encoding, fullwidth letters, invisible characters, Base64, hex; or a long piece of a key), and
// the screening of a provider's reply, whose quoting texts are dropped before the reply is read.
//
// Secret material only: a whole key or token, but of a JWT only its payload and signature (the header is
// the same for every token of its scheme), and of a cookie string only the values of its secret-looking
// pairs (names and plain values such as a region or an account number are fields a reply may carry).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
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
  // Whether the text holds a secret of 8 bytes or more, ASCII letter case aside, in any of these
  // writings of the text: as it is; compatibility-folded (fullwidth letters, format characters such as
  // U+200B removed, util::compatibility_fold); that percent-decoded once and folded again; and within
  // each of those, every run of Base64 symbols (either alphabet, line breaks inside the run skipped) read
  // at each of its four alignments, and every run of hex digits (either case) read at both. The Base64
  // symbols a secret alone decides are also found case-blind. Of a secret longer than 12 bytes any piece
  // of 12 bytes counts as the secret, except for a JWT's payload ("eyJ…"), whose pieces every token of
  // the scheme shares. A secret under 8 bytes counts only whole, as it is, in its own letter case.
  bool quoted_in(std::string_view text) const;
  bool empty() const { return exact_.empty() && folded_.empty(); }

 private:
  bool in_plain(std::string_view lowered) const;    // a folded secret, piece or Base64 core
  bool in_decoded(std::string_view lowered) const;  // a folded secret or piece
  bool in_runs(std::string_view text) const;        // in the Base64 or hex runs of `text`

  std::vector<std::string> exact_;   // short secrets as they are
  std::vector<std::string> folded_;  // the longer ones, lowered, as they are and compatibility-folded
  std::vector<std::string> cores_;   // their Base64 cores at each offset, both alphabets, lowered
  std::vector<std::string> keys_;    // the lowered texts `pieces_` points into (filled first)
  std::unordered_set<std::string_view> pieces_;  // every 12-byte piece of the keys
  std::size_t shortest_ = 0;         // the fewest bytes a decoded run must hold to quote anything
};

// Removes every text of the reply that quotes a credential: an object member whose value is such a text
// goes, and so does such a list element, so the reply reads as one that lacks it. The whole text goes, not
// the matched part: a match in a folded or decoded writing has no exact range in the text (a Base64 symbol
// carries bits of two bytes), and a cut text is one the provider never sent. Answers the key of each
// removed value (its member's key, the list's key and "[]" for a list element, "" for the reply itself;
// "?" for a key that holds a secret), for the log: never the text. A work list, not recursion: the reply's depth is the provider's.
std::vector<std::string> drop_quoting_texts(nlohmann::json& reply, const CredentialMatcher& matcher);

// The key of the first text value (its member's key, or "" inside a list) that quotes a credential.
std::optional<std::string> first_quoting_value(const nlohmann::json& value, const CredentialMatcher& matcher);

}  // namespace quillmere::quota_v2::redaction
