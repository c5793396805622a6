// Vault unlock against floors outside our code, side by side in one run: the bare Argon2id key derivation
// with the vault's parameters through libsodium, and a hand-written unlock of the same blob (libsodium's
// base64 decoder and Argon2id, OpenSSL's AES-256-GCM open with the blob's associated data, the JSON
// library's parse of the document). Unlock adds our checks to that floor: the ratio should stay near 1,
// also for a vault of 1,000 entries.
//
// Five repetitions of each, interleaved in random order so that a drift of the machine's speed affects
// both alike, with only the aggregates reported; any --benchmark_* flag given overrides these defaults.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vault/blob.hpp"
#include "vault/document.hpp"

namespace {

using namespace quillmere;

constexpr char kPassword[] = "correct horse battery staple";

void BareArgon2id(benchmark::State& state) {
  std::array<unsigned char, vault::kSaltBytes> salt{};
  randombytes_buf(salt.data(), salt.size());
  std::array<unsigned char, vault::kKeyBytes> key{};
  for (auto _ : state) {
    int rc = crypto_pwhash(key.data(), key.size(), kPassword, sizeof kPassword - 1, salt.data(),
                           vault::kArgonPasses, vault::kArgonMemoryKiB * 1024ULL, crypto_pwhash_ALG_ARGON2ID13);
    if (rc != 0) state.SkipWithError("crypto_pwhash failed");
    benchmark::DoNotOptimize(key);
  }
}

// A vault whose document holds `entries` entries, encrypted under kPassword.
Result<std::string> make_vault(int entries) {
  auto vault = vault::initialize_blocking(vault::SecretText(kPassword));
  if (!vault) return fail(vault.error());
  if (entries == 0) return vault->blob_text;
  std::vector<vault::VaultEntry> list;
  for (int i = 0; i < entries; ++i)
    list.push_back({fmt::format("entry-{:04}", i), fmt::format("Site {}", i), fmt::format("user{}@example.test", i),
                    fmt::format("pw-{}-xxxxxxxxxxxxxxxx", i), fmt::format("https://site{}.example.test/login", i),
                    "a short note", {fmt::format("Site {} - Login", i)}, 1767225600000 + i, 1767225600000 + i});
  auto document = vault::serialize_vault_data(list);
  if (!document) return fail(document.error());
  auto salt = vault::parse_blob_header(vault->blob_text);
  if (!salt) return fail(salt.error());
  return vault::encrypt_blob(vault->key, *salt, *document);
}

void VaultUnlock(benchmark::State& state) {
  auto blob = make_vault(static_cast<int>(state.range(0)));
  if (!blob) {
    state.SkipWithError(blob.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto key = vault::unlock_blocking(*blob, vault::SecretText(kPassword));
    if (!key) state.SkipWithError(key.error().c_str());
    benchmark::DoNotOptimize(key);
  }
}

// The least an unlock does, written here with the libraries alone: decode, derive, open, parse.
bool floor_unlock(const std::string& blob_text) {
  std::vector<unsigned char> blob(blob_text.size());
  std::size_t size = 0;
  if (sodium_base642bin(blob.data(), blob.size(), blob_text.data(), blob_text.size(), "\r\n ", &size, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 || size < 48)
    return false;
  const unsigned char* salt = blob.data() + 4;
  const unsigned char* nonce = salt + 16;
  const unsigned char* cipher = nonce + 12;
  const std::size_t cipher_len = size - 48;
  std::array<unsigned char, 32> key{};
  if (crypto_pwhash(key.data(), key.size(), kPassword, sizeof kPassword - 1, salt, vault::kArgonPasses,
                    vault::kArgonMemoryKiB * 1024ULL, crypto_pwhash_ALG_ARGON2ID13) != 0)
    return false;
  std::string ad = "quillmere-vault-blob-v1.0";
  ad.append(reinterpret_cast<const char*>(salt), 16);
  std::string plain(cipher_len, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, tail = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(ad.data()),
                              static_cast<int>(ad.size())) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, cipher,
                              static_cast<int>(cipher_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(cipher + cipher_len)) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return false;
  auto document = nlohmann::json::parse(plain, nullptr, false);
  return !document.is_discarded() && document.at("entries").size() < (1U << 30);
}

void FloorUnlock(benchmark::State& state) {
  auto blob = make_vault(static_cast<int>(state.range(0)));
  if (!blob) {
    state.SkipWithError(blob.error().c_str());
    return;
  }
  if (!floor_unlock(*blob)) {
    state.SkipWithError("the hand-written unlock failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(floor_unlock(*blob));
}

BENCHMARK(BareArgon2id)->Unit(benchmark::kMillisecond);
BENCHMARK(FloorUnlock)->ArgName("entries")->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(VaultUnlock)->ArgName("entries")->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) {
    std::fputs("libsodium failed to initialise\n", stderr);
    return 1;
  }
  // The defaults go first so that flags on the command line, parsed after them, win.
  std::vector<char*> args{argv[0]};
  std::string defaults[] = {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true",
                            "--benchmark_report_aggregates_only=true"};
  for (auto& flag : defaults) args.push_back(flag.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
