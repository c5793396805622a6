/*
 * Checks a minisign signature over a byte string with Ed25519 and libsodium.
 * verify_minisign_with_key unpacks the key and the signature field, each a Base64 wrapping of a
 * small text file, compares their key ids, and then verifies two signatures: one over the data or
 * its hash, one over the first signature and the trusted comment. Both must hold. Parsing has to
 * come first, because it fixes the sizes that the libsodium calls read without being told a
 * length.
 */
#include "hotpatch/minisign.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hotpatch/settings.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quillmere::hotpatch {

namespace {

constexpr std::string_view kMalformed = "Invalid encoding in minisign data";
constexpr std::string_view kUnsupported = "This signature algorithm is not supported by this implementation";
constexpr std::string_view kOtherKey = "The signature was created with a different key than the one provided";
constexpr std::string_view kBadSignature = "The signature verification failed";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Lines end at a line feed; a carriage return before it is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. A last line without a line feed still
  // counts, a line feed at the end adds no empty line, and empty text gives no lines, so callers
  // test the count before indexing.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = next;
  }
  return lines;
}

// A Base64 line of minisign data, which must decode to exactly `size` bytes.
std::optional<std::string> decode_line(std::string_view line, std::size_t size) {
  auto out = util::base64::decode(util::trim_white_space(line));
  if (!out || out->size() != size) return std::nullopt;
  return std::move(*out);
}

bool known_algorithm(std::string_view bytes) { return bytes.starts_with("Ed") || bytes.starts_with("ED"); }

struct PublicKey {
  std::string key_id;  // 8 bytes
  std::string key;     // 32 bytes
};

Result<PublicKey> load_public_key(std::string_view key_text) {
  auto decoded = util::base64::decode(key_text, util::base64::Wording::Sentence);
  if (!decoded) return fail(fmt::format("公钥常量解码失败: {}", decoded.error()));
  if (auto bad = util::utf8::error(*decoded)) return fail(fmt::format("公钥常量非 UTF-8: {}", *bad));
  auto lines = split_lines(*decoded);
  // The first line is the file's comment and is skipped; the key stands on the second.
  if (lines.size() < 2) return fail("公钥常量缺少 key 行");
  std::string_view line = util::trim_white_space(lines[1]);
  if (line.empty()) return fail("公钥常量 key 行为空");
  auto bytes = decode_line(line, 42);
  if (!bytes) return fail(fmt::format("公钥解析失败: {}", kMalformed));
  if (!known_algorithm(*bytes)) return fail(fmt::format("公钥解析失败: {}", kUnsupported));
  // The 42 bytes are 2 of algorithm tag, 8 of key id and 32 of key, so the id starts at 2 and the
  // key at 10.
  return PublicKey{bytes->substr(2, 8), bytes->substr(10, 32)};
}

struct Signature {
  bool prehashed = false;
  std::string key_id;     // 8 bytes
  std::string signature;  // 64 bytes
  std::string trusted_comment;
  std::string global_signature;  // 64 bytes
};

Result<Signature> parse_signature(std::string_view text) {
  auto lines = split_lines(text);
  // The four lines are a comment that is skipped, the signature, the trusted comment and the
  // global signature. Further lines are ignored.
  if (lines.size() < 4) return fail(std::string(kMalformed));
  // 74 bytes: 2 of algorithm tag, 8 of key id and 64 of signature.
  auto sig = decode_line(lines[1], 74);
  if (!sig) return fail(std::string(kMalformed));
  if (!lines[2].starts_with(kTrustedPrefix)) return fail(std::string(kMalformed));
  auto global = decode_line(lines[3], 64);
  if (!global) return fail(std::string(kMalformed));
  if (!known_algorithm(*sig)) return fail(std::string(kUnsupported));
  Signature out;
  out.prehashed = sig->starts_with("ED");
  out.key_id = sig->substr(2, 8);
  out.signature = sig->substr(10, 64);
  // Kept untrimmed after the prefix, because the global signature covers exactly these bytes.
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  out.global_signature = std::move(*global);
  return out;
}

bool ed25519_ok(const std::string& signature, std::string_view message, const std::string& key) {
  // sodium_init returns 1 when the library is already set up, so only a negative value is a
  // failure and calling it each time is fine.
  if (sodium_init() < 0) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(key.data())) == 0;
}

}  // namespace

Status verify_minisign_with_key(std::string_view public_key_text, std::string_view bytes, std::string_view field) {
  auto key = load_public_key(public_key_text);
  if (!key) return fail(key.error());

  auto decoded = util::base64::decode(util::trim_white_space(field), util::base64::Wording::Sentence);
  if (!decoded) return fail(fmt::format("签名字段解码失败: {}", decoded.error()));
  if (auto bad = util::utf8::error(*decoded)) return fail(fmt::format("签名文本非 UTF-8: {}", *bad));
  auto signature = parse_signature(*decoded);
  if (!signature) return fail(fmt::format("签名解析失败: {}", signature.error()));

  // Compared first so that a signature made with another key gets its own message; equal ids prove
  // nothing until the checks below succeed.
  if (signature->key_id != key->key_id) return fail(fmt::format("补丁签名校验失败: {}", kOtherKey));
  bool ok = false;
  if (signature->prehashed) {
    // The prehashed form signs the unkeyed 64-byte BLAKE2b hash in place of the data; a digest of
    // another length would be a different message and would not verify.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    static_assert(crypto_generichash_BYTES_MAX == 64);
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size(), nullptr, 0);
    ok = ed25519_ok(signature->signature,
                    std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()), key->key);
  } else {
    ok = ed25519_ok(signature->signature, bytes, key->key);
  }
  // The message is the 64 raw signature bytes followed directly by the comment text, so an altered
  // comment fails even when the data is intact.
  if (ok) ok = ed25519_ok(signature->global_signature, signature->signature + signature->trusted_comment, key->key);
  if (!ok) return fail(fmt::format("补丁签名校验失败: {}", kBadSignature));
  return {};
}

Status verify_minisign(const framework::App& app, std::string_view bytes, std::string_view field) {
  return verify_minisign_with_key(update_public_key(app), bytes, field);
}

}  // namespace quillmere::hotpatch
