// The vault blob: "QMV1" | salt (16) | nonce (12) | AES-256-GCM ciphertext | tag (16), stored as padded
// standard base64 on one line. The key is Argon2id (v0x13, 19456 KiB, 2 passes, 1 lane) of the master
// password over the blob's salt; the associated data is a fixed label followed by the salt, so a
// changed salt fails the tag even under the right key.
//
// Nothing here keeps state. Key material lives in wiping containers; plaintext is released only after
// the tag has verified. The *_blocking operations derive a key and belong on the blocking pool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "vault/document.hpp"

namespace quillmere::vault {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kHeaderBytes = 4 + kSaltBytes + kNonceBytes;  // 32
inline constexpr std::size_t kMinBlobBytes = kHeaderBytes + kTagBytes;      // 48
inline constexpr std::string_view kMagic = "QMV1";
// Fixed for every blob ever written: a blob sealed under another label does not open.
inline constexpr std::string_view kAssociatedLabel = "quillmere-vault-blob-v1.0";
static_assert(kAssociatedLabel.size() == 25);

// Argon2id parameters.
inline constexpr unsigned long long kArgonPasses = 2;
inline constexpr std::size_t kArgonMemoryKiB = 19456;

// Overwrites memory in a way the compiler keeps.
void secure_wipe(void* data, std::size_t size);

// Bytes that are overwritten when the object goes away.
template <std::size_t N>
struct SecretArray {
  std::array<std::uint8_t, N> bytes{};
  SecretArray() = default;
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { secure_wipe(bytes.data(), N); }
  bool operator==(const SecretArray& other) const { return bytes == other.bytes; }
  std::uint8_t* data() { return bytes.data(); }
  const std::uint8_t* data() const { return bytes.data(); }
  static constexpr std::size_t size() { return N; }
};
using VaultKey = SecretArray<kKeyBytes>;
using Salt = std::array<std::uint8_t, kSaltBytes>;

// A text whose bytes are overwritten when it goes away (passwords, plaintext documents).
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe(); }
  const std::string& str() const { return text_; }
  std::string_view view() const { return text_; }
  void wipe();

 private:
  std::string text_;
};

// ---- operations on values --------------------------------------------------------------------
Result<Salt> random_salt();
Result<std::string> encrypt_blob(const VaultKey& key, const Salt& salt, std::string_view plaintext);
Result<VaultData> decrypt_blob(const VaultKey& key, std::string_view blob_text);
Result<Salt> parse_blob_header(std::string_view blob_text);

// Argon2id of `password` over `salt` with the vault's parameters.
Result<VaultKey> derive_key(std::string_view password, const Salt& salt);

// Canonical padded base64 of the standard alphabet: no white space, exact padding, zero trailing bits.
std::string base64_encode(const std::uint8_t* data, std::size_t size);
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// ---- the blocking-pool bodies -----------------------------------------------------------------
struct NewKey {
  VaultKey key;
  Salt salt;
};
struct NewVault {
  VaultKey key;
  std::string blob_text;
};

Result<std::vector<VaultEntry>> decrypt_with_key_blocking(std::string blob_text, VaultKey key);
Result<VaultKey> unlock_blocking(std::string blob_text, SecretText password);
Result<VaultKey> derive_key_blocking(std::string blob_text, SecretText old_password);
Result<NewKey> derive_new_key_blocking(SecretText new_password);
Result<NewVault> initialize_blocking(SecretText password);

}  // namespace quillmere::vault
