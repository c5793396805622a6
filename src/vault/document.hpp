// The vault's plaintext: one JSON document holding the user's credentials. The writer is byte-exact and
// compact; the readers are strict (duplicate keys, wrong types, fractions in integer fields and
// nesting beyond 128 levels are refused, with the line and column of the fault). A record is read from
// an object or from the array of its field values in field order.
//
// Error descriptions never quote a string value of the input: texts in here are passwords.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace quillmere::vault {

// The deepest nesting a reader accepts.
inline constexpr int kMaxJsonDepth = 128;
inline constexpr std::uint8_t kVaultVersion = 1;

struct VaultEntry {
  std::string id;
  std::string title;
  std::string username;
  std::string password;
  std::string url;
  std::string note;
  std::vector<std::string> autofilter_window_titles;  // "autofilterWindowTitles"
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const VaultEntry&) const = default;

  // Appends this entry as one compact JSON object with all nine keys in field order.
  void serialize(std::string& out) const;

  // Reads one JSON array of entries (only white space may follow it). The error is the reader's
  // description, without a prefix.
  static Result<std::vector<VaultEntry>> deserialize(std::string_view text);
};

struct VaultData {
  std::uint8_t version = kVaultVersion;
  std::vector<VaultEntry> entries;
};

// {"version":1,"entries":[...]}; an error carries "vault:json:".
Result<std::string> serialize_vault_data(const std::vector<VaultEntry>& entries);

// A whole document, with the version rule; errors carry "vault:json:".
Result<VaultData> read_vault_document(std::string_view text);

// Appends `text` as a JSON string: \" \\ \b \t \n \f \r, other controls as \u00xx, everything else as is.
void append_json_string(std::string& out, std::string_view text);

// Overwrites the passwords' bytes before the entries are dropped.
void wipe_passwords(std::vector<VaultEntry>& entries);

}  // namespace quillmere::vault
