// minisign keys and signatures. The input is three NUL-separated fields: the public key text, the signed
// bytes and the signature field. A signature that verifies must stop verifying when one byte of the
// signed bytes changes.
#include <string>

#include "fuzz_check.hpp"
#include "hotpatch/minisign.hpp"

using namespace quillmere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::fields(fuzz::text(data, size), 3);
  if (!hotpatch::verify_minisign_with_key(parts[0], parts[1], parts[2])) return 0;
  std::string changed(parts[1]);
  if (changed.empty())
    changed = "x";
  else
    changed[changed.size() / 2] ^= 0x01;
  FUZZ_CHECK(!hotpatch::verify_minisign_with_key(parts[0], changed, parts[2]));
  return 0;
}
