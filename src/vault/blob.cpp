/*
 * Seals the vault document into a base64 blob and opens it again, using libsodium for Argon2id and
 * OpenSSL for AES-256-GCM. Opening starts in open_header, which decodes the text and checks its
 * length and magic; the salt found there feeds derive_key, and the resulting key goes to
 * decrypt_blob. Sealing runs the other way, with a salt from random_salt and a new nonce for each
 * blob. The functions at the end chain these steps for whole operations and take their inputs by
 * value, so each owns the secrets it works on.
 */
#include "vault/blob.hpp"

#include <openssl/evp.h>
#include <sodium.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "db/row.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quillmere::vault {

namespace {

// One text for both causes, because a failed tag cannot tell a wrong key from altered bytes.
constexpr std::string_view kBadPassword = "vault:bad_password:主密码错误或数据损坏";
// AES-GCM seals at most 2^39 - 256 bits under one nonce.
constexpr std::uint64_t kMaxPlaintext = (std::uint64_t{1} << 36) - 32;
// The content sealed into a new vault, so that its first unlock has a real document to verify.
constexpr std::string_view kEmptyDocument = R"({"version":1,"entries":[]})";
// EVP takes int lengths; larger inputs go through in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

bool sodium_ready() {
  // The static runs the initialisation once, even with several threads arriving together.
  // sodium_init gives 1 when the library was already initialised, hence the test for zero or more.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// A byte buffer that is wiped when it goes away.
struct SecretBuffer {
  // The wipe covers the current allocation only, so do not grow this vector after secrets are in
  // it: a reallocation would leave the old bytes behind.
  std::vector<std::uint8_t> bytes;
  explicit SecretBuffer(std::size_t n) : bytes(n) {}
  SecretBuffer(SecretBuffer&& other) noexcept : bytes(std::move(other.bytes)) { other.bytes.clear(); }
  SecretBuffer& operator=(SecretBuffer&&) = delete;
  ~SecretBuffer() {
    if (!bytes.empty()) secure_wipe(bytes.data(), bytes.size());
  }
};

std::vector<std::uint8_t> associated_data(const std::uint8_t* salt) {
  // 25 label bytes and 16 salt bytes make 41. Sealing and opening must build the same bytes, or
  // the tag fails.
  std::vector<std::uint8_t> ad(kAssociatedLabel.size() + kSaltBytes);
  std::copy(kAssociatedLabel.begin(), kAssociatedLabel.end(), ad.begin());
  std::copy_n(salt, kSaltBytes, ad.begin() + static_cast<std::ptrdiff_t>(kAssociatedLabel.size()));
  return ad;
}

Status fill_random(std::uint8_t* out, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what is already filled.
    ssize_t got = getrandom(out + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("vault:crypto:random source failed: {}", std::generic_category().message(errno)));
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

// The decoded blob after the length and magic tests.
Result<SecretBuffer> open_header(std::string_view blob_text) {
  std::string_view trimmed = util::trim_white_space(blob_text);
  auto raw = base64_decode(trimmed);
  if (!raw) return fail("vault:crypto:" + raw.error());
  SecretBuffer bytes(0);
  bytes.bytes = std::move(*raw);
  // The length comes first because the magic test and the callers' fixed offsets rely on at least
  // 48 bytes. Exactly 48 is a blob with an empty plaintext.
  if (bytes.bytes.size() < kMinBlobBytes) return fail("vault:crypto:blob 格式损坏");
  if (!std::equal(kMagic.begin(), kMagic.end(), bytes.bytes.begin())) return fail("vault:crypto:blob 版本不符");
  return bytes;
}

}  // namespace

void secure_wipe(void* data, std::size_t size) {
  if (size) sodium_memzero(data, size);
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    // The old text is overwritten before its storage is replaced, since a plain string assignment
    // could free it with the bytes intact.
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

void SecretText::wipe() {
  if (!text_.empty()) secure_wipe(text_.data(), text_.size());
  text_.clear();
}

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  return util::base64::encode(std::string_view(reinterpret_cast<const char*>(data), size));
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  auto decoded = util::base64::decode(text);
  if (!decoded) return fail(util::base64::describe(decoded.error(), util::base64::Wording::Phrase));
  std::vector<std::uint8_t> out(decoded->begin(), decoded->end());
  // The decoder's own copy is wiped before it is freed, leaving the returned vector as the one to
  // look after.
  secure_wipe(decoded->data(), decoded->size());
  return out;
}

Result<Salt> random_salt() {
  Salt salt{};
  if (auto filled = fill_random(salt.data(), salt.size()); !filled) return fail(filled.error());
  return salt;
}

Result<VaultKey> derive_key(std::string_view password, const Salt& salt) {
  if (!sodium_ready()) return fail("vault:crypto:Argon2id is unavailable: the crypto library did not initialise");
  if (password.size() > crypto_pwhash_PASSWD_MAX)
    return fail(fmt::format("vault:crypto:Argon2id refused the input: password longer than {} bytes",
                            static_cast<unsigned long long>(crypto_pwhash_PASSWD_MAX)));
  VaultKey key;
  static const char kEmpty[1] = {0};
  // An empty view may carry a null pointer, so an empty password is passed as a valid address with
  // length 0.
  const char* pw = password.empty() ? kEmpty : password.data();
  // The memory limit is in bytes: 19456 KiB is 19922944. The algorithm is named outright because
  // the same password and salt must give the same key in every later run; changing a parameter
  // locks existing vaults.
  if (crypto_pwhash(key.data(), key.size(), pw, password.size(), salt.data(), kArgonPasses, kArgonMemoryKiB * 1024,
                    crypto_pwhash_ALG_ARGON2ID13) != 0)
    return fail("vault:crypto:Argon2id derivation failed (out of memory or parameters refused)");
  return key;
}

Result<std::string> encrypt_blob(const VaultKey& key, const Salt& salt, std::string_view plaintext) {
  if (plaintext.size() > kMaxPlaintext)
    return fail("vault:crypto:AES-256-GCM refused: plaintext longer than the cipher's limit of 2^36 bytes");
  // Allocated at its final size so that pointers into it stay valid. The 26-byte empty document
  // gives 32 + 26 + 16 = 74 bytes, or 100 base64 characters.
  std::vector<std::uint8_t> blob(kHeaderBytes + plaintext.size() + kTagBytes);
  std::copy(kMagic.begin(), kMagic.end(), blob.begin());
  std::copy(salt.begin(), salt.end(), blob.begin() + 4);
  std::uint8_t* nonce = blob.data() + 4 + kSaltBytes;
  // GCM loses its protection if a nonce repeats under one key, so each call draws a new one, even
  // when key and salt are unchanged.
  if (auto filled = fill_random(nonce, kNonceBytes); !filled) return fail(filled.error());
  const auto ad = associated_data(salt.data());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const auto cipher_fail = [](std::string_view step) {
    return fail(fmt::format("vault:crypto:AES-256-GCM failed at {}", step));
  };
  if (!ctx) return cipher_fail("context allocation");
  // The order matters: first the cipher, then the nonce length, and only then the key and nonce
  // that depend on both.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1)
    return cipher_fail("set-up");
  int len = 0;
  // A null output marks the input as associated data, which GCM needs before the first plaintext
  // byte.
  if (EVP_EncryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return cipher_fail("associated data");
  std::uint8_t* out = blob.data() + kHeaderBytes;
  const auto* in = reinterpret_cast<const std::uint8_t*>(plaintext.data());
  std::size_t written = 0;
  // A plaintext of 2^31 + 5 bytes goes through as 2^30, 2^30 and 5. An empty one skips the loop
  // and still gets a tag.
  for (std::size_t done = 0; done < plaintext.size(); done += kChunk) {
    const std::size_t n = std::min(kChunk, plaintext.size() - done);
    if (EVP_EncryptUpdate(ctx.get(), out + written, &len, in + done, static_cast<int>(n)) != 1)
      return cipher_fail("encryption");
    written += static_cast<std::size_t>(len);
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out + written, &len) != 1) return cipher_fail("finalisation");
  written += static_cast<std::size_t>(len);
  // GCM adds no padding, so the ciphertext is as long as the plaintext and the tag starts right
  // after it.
  if (written != plaintext.size()) return cipher_fail("length check");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), out + written) != 1)
    return cipher_fail("tag");
  return base64_encode(blob.data(), blob.size());
}

// Gives the salt before there is a key, as derivation needs it. The salt is not yet authenticated
// at this point; decrypt_blob covers it through the associated data.
Result<Salt> parse_blob_header(std::string_view blob_text) {
  auto bytes = open_header(blob_text);
  if (!bytes) return fail(bytes.error());
  Salt salt{};
  std::copy_n(bytes->bytes.begin() + 4, kSaltBytes, salt.begin());
  return salt;
}

Result<VaultData> decrypt_blob(const VaultKey& key, std::string_view blob_text) {
  auto opened = open_header(blob_text);
  if (!opened) return fail(opened.error());
  const std::vector<std::uint8_t>& blob = opened->bytes;
  const std::uint8_t* salt = blob.data() + 4;
  const std::uint8_t* nonce = salt + kSaltBytes;
  // Cannot wrap, because open_header refused anything below 48 bytes. For a 74-byte blob this is
  // 26, which puts the tag at offset 58.
  const std::size_t cipher_len = blob.size() - kMinBlobBytes;
  const std::uint8_t* ciphertext = blob.data() + kHeaderBytes;
  const std::uint8_t* tag = ciphertext + cipher_len;
  // encrypt_blob refuses such a length, so a blob this long counts as damaged.
  if (cipher_len > kMaxPlaintext) return fail(std::string(kBadPassword));
  const auto ad = associated_data(salt);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const auto cipher_fail = [](std::string_view step) {
    return fail(fmt::format("vault:crypto:AES-256-GCM failed at {}", step));
  };
  if (!ctx) return cipher_fail("context allocation");
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1)
    return cipher_fail("set-up");
  int len = 0;
  if (EVP_DecryptUpdate(ctx.get(), nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
    return cipher_fail("associated data");
  // The plaintext stays in this buffer until the tag has verified, and is wiped either way.
  SecretBuffer plain(cipher_len + 16);
  std::size_t written = 0;
  for (std::size_t done = 0; done < cipher_len; done += kChunk) {
    const std::size_t n = std::min(kChunk, cipher_len - done);
    if (EVP_DecryptUpdate(ctx.get(), plain.bytes.data() + written, &len, ciphertext + done, static_cast<int>(n)) != 1)
      return fail(std::string(kBadPassword));
    written += static_cast<std::size_t>(len);
  }
  // The stored tag has to be set before the final call, which is where it is compared. Until that
  // succeeds the decrypted bytes must not be used.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                          const_cast<std::uint8_t*>(tag)) != 1)
    return cipher_fail("tag");
  if (EVP_DecryptFinal_ex(ctx.get(), plain.bytes.data() + written, &len) != 1) return fail(std::string(kBadPassword));
  written += static_cast<std::size_t>(len);

  std::string_view text(reinterpret_cast<const char*>(plain.bytes.data()), written);
  // Runs only on authenticated bytes, so a failure here means the sealed content itself was not
  // UTF-8, and it gets a different text from a wrong password.
  if (!util::utf8::valid(text)) return fail("vault:crypto:整库内容非 UTF-8");
  return read_vault_document(text);
}

Result<std::vector<VaultEntry>> decrypt_with_key_blocking(std::string blob_text, VaultKey key) {
  auto data = decrypt_blob(key, blob_text);
  if (!data) return fail(data.error());
  // The entries carry passwords in the clear; wiping them passes to the caller.
  return std::move(data->entries);
}

Result<VaultKey> unlock_blocking(std::string blob_text, SecretText password) {
  auto salt = parse_blob_header(blob_text);
  if (!salt) return fail(salt.error());
  auto key = derive_key(password.view(), *salt);
  // The password has served its purpose once the key exists, so it is wiped before the error check
  // and the decryption.
  password.wipe();
  if (!key) return fail(key.error());
  // Derivation yields a key for a wrong password too; only opening the blob shows that the key is
  // right.
  auto proof = decrypt_blob(*key, blob_text);
  if (!proof) return fail(proof.error());
  // The document was opened just as proof, so its passwords are wiped and the key alone is
  // returned.
  wipe_passwords(proof->entries);
  return key;
}

Result<VaultKey> derive_key_blocking(std::string blob_text, SecretText old_password) {
  auto salt = parse_blob_header(blob_text);
  if (!salt) return fail(salt.error());
  // The key is not tried against the blob here: a wrong old password still returns a key, and the
  // failure appears when that key is used to decrypt.
  return derive_key(old_password.view(), *salt);
}

Result<NewKey> derive_new_key_blocking(SecretText new_password) {
  auto salt = random_salt();
  if (!salt) return fail(salt.error());
  auto key = derive_key(new_password.view(), *salt);
  if (!key) return fail(key.error());
  // The salt travels with the key because encrypt_blob must store this very salt; with another in
  // the header, the password would derive a different key on the next unlock.
  return NewKey{*key, *salt};
}

Result<NewVault> initialize_blocking(SecretText password) {
  auto salt = random_salt();
  if (!salt) return fail(salt.error());
  auto key = derive_key(password.view(), *salt);
  password.wipe();
  if (!key) return fail(key.error());
  // Sealed with the salt the key was derived from, so unlock_blocking can repeat the derivation
  // from the blob and the password alone.
  auto blob = encrypt_blob(*key, *salt, kEmptyDocument);
  if (!blob) return fail(blob.error());
  return NewVault{*key, std::move(*blob)};
}

}  // namespace quillmere::vault
