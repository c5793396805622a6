// The vault's plaintext document: a document that reads, written back, reads to the same entries, and
// the writer's output is its own fixed point. The entry-array reader agrees with the document reader.
#include "fuzz_check.hpp"
#include "vault/document.hpp"

using namespace quillmere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);
  if (auto entries = vault::VaultEntry::deserialize(input)) {
    std::string array = "[";
    for (std::size_t i = 0; i < entries->size(); ++i) {
      if (i) array += ',';
      (*entries)[i].serialize(array);
    }
    array += ']';
    auto again = vault::VaultEntry::deserialize(array);
    FUZZ_CHECK(again && *again == *entries);
  }

  auto document = vault::read_vault_document(input);
  if (!document) return 0;
  auto written = vault::serialize_vault_data(document->entries);
  FUZZ_CHECK(written.has_value());
  auto again = vault::read_vault_document(*written);
  FUZZ_CHECK(again && again->version == document->version && again->entries == document->entries);
  auto rewritten = vault::serialize_vault_data(again->entries);
  FUZZ_CHECK(rewritten && *rewritten == *written);
  return 0;
}
