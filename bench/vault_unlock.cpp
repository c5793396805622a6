// Vault unlock against the bare key derivation it is built on: Argon2id with the vault's parameters through
// libsodium, side by side in one run. Unlock adds only the blob parsing and one AES-256-GCM open, so the
// ratio of the two medians should stay near 1.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <string>

#include "vault/blob.hpp"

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

void VaultUnlock(benchmark::State& state) {
  auto vault = vault::initialize_blocking(vault::SecretText(kPassword));
  if (!vault) {
    state.SkipWithError(vault.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto key = vault::unlock_blocking(vault->blob_text, vault::SecretText(kPassword));
    if (!key) state.SkipWithError(key.error().c_str());
    benchmark::DoNotOptimize(key);
  }
}

// Interleaved repetitions keep the two comparable when the machine's speed drifts.
BENCHMARK(BareArgon2id)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(VaultUnlock)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) {
    std::fputs("libsodium failed to initialise\n", stderr);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
