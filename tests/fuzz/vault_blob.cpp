// The vault blob and its base64: decoding is canonical (what decodes encodes back to the same text), a
// header that reads names the salt the blob holds, and a blob that opens under the key seals again and
// opens to the same entries. The key is fixed: deriving one per input would only measure Argon2id.
#include "fuzz_check.hpp"
#include "util/white_space.hpp"
#include "vault/blob.hpp"

using namespace quillmere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);
  auto bytes = vault::base64_decode(input);
  if (bytes) FUZZ_CHECK(vault::base64_encode(bytes->data(), bytes->size()) == input);

  vault::VaultKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key.bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  // A stored blob is read without the white space around it (a file may end in a line break).
  const auto stored = vault::base64_decode(util::trim_white_space(input));
  if (auto salt = vault::parse_blob_header(input)) {
    FUZZ_CHECK(stored && stored->size() >= vault::kMinBlobBytes);
    FUZZ_CHECK(std::equal(salt->begin(), salt->end(), stored->begin() + 4));
  }
  auto opened = vault::decrypt_blob(key, input);
  if (opened) FUZZ_CHECK(stored.has_value());

  // Sealing: the input as a plaintext document.
  auto document = vault::read_vault_document(input);
  if (!document) return 0;
  vault::Salt salt{};
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(size + i);
  auto sealed = vault::encrypt_blob(key, salt, input);
  FUZZ_CHECK(sealed.has_value());
  auto reopened = vault::decrypt_blob(key, *sealed);
  FUZZ_CHECK(reopened && reopened->entries == document->entries);
  auto header = vault::parse_blob_header(*sealed);
  FUZZ_CHECK(header && *header == salt);
  return 0;
}
