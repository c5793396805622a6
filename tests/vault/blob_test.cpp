// The vault blob: the key derivation against the independent `argon2` tool, blobs opened by an
// independent implementation (the tool for the key, Python's cryptography for AES-256-GCM), and every
// failure text of the format.
#include "vault/blob.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "db/temp_dir.hpp"
#include "vault/run_process.hpp"

namespace quillmere {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::run_process;
namespace v = vault;

// Two lower-case digits for each byte, so 0x0a becomes "0a" and not "a"; the result is compared as
// text with what the argon2 tool prints.
std::string hex(const std::uint8_t* data, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) out += fmt::format("{:02x}", data[i]);
  return out;
}

// Copies exactly salt.size() characters: a longer text is cut, and a shorter one must not be
// passed, since copy_n would read past its end.
v::Salt salt_of(std::string_view text) {
  v::Salt salt{};
  std::copy_n(text.begin(), salt.size(), salt.begin());
  return salt;
}

// The key as the reference tool derives it, with the vault's parameters spelled out.
std::string argon2_tool_hex(const std::string& password, const v::Salt& salt) {
  // The salt travels as a command-line argument, which ends at the first NUL byte. Salts handed to
  // this function must therefore hold no zero byte.
  std::string salt_arg(salt.begin(), salt.end());
  // The password goes in on standard input, so it may hold line breaks. These parameters must stay
  // equal to those of derive_key and of the Python opener below; a change in one place alone makes
  // the keys differ.
  auto r = run_process({"argon2", salt_arg, "-id", "-v", "13", "-t", "2", "-k", "19456", "-p", "1", "-l", "32", "-r"},
                       password);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

bool has_nul(const v::Salt& salt) { return std::find(salt.begin(), salt.end(), 0) != salt.end(); }

// ---- key derivation -----------------------------------------------------------------------------

TEST(VaultKeyDerivation, MatchesTheReferenceTool) {
  struct Case {
    std::string password;
    v::Salt salt;
  };
  v::Salt binary{};
  // Runs 240, 227, 214 and so on down to 240 - 13 * 15 = 45. No byte is zero, so the tool can take
  // the salt, and the first nine are 0x80 or above, which covers bytes that aren't ASCII.
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<std::uint8_t>(0xF0 - 13 * i);
  const std::vector<Case> cases = {
      {"correct horse", salt_of("saltsaltsaltsalt")},
      {" ", salt_of("0123456789abcdef")},
      {"主密码 with ünïcode\nand a line break", binary},
      {std::string(127, 'x'), binary},
  };
  for (const auto& c : cases) {
    auto key = v::derive_key(c.password, c.salt);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(hex(key->data(), key->size()), argon2_tool_hex(c.password, c.salt)) << c.password;
  }
}

// The derivation itself sets no rule on the password. An empty master password is turned down by
// the vault commands, with a "vault:weak" error, not at this level.
TEST(VaultKeyDerivation, EmptyPasswordIsAcceptedAndStable) {
  const auto salt = salt_of("saltsaltsaltsalt");
  auto a = v::derive_key("", salt);
  auto b = v::derive_key("", salt);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *v::derive_key(" ", salt));
}

// ---- independent opener -------------------------------------------------------------------------

// Python with the argon2 tool for the key and `cryptography` for AES-256-GCM: reads the blob text and
// the password on standard input, writes the plaintext.
constexpr const char* kOpener = R"PY(
import base64, subprocess, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
data = sys.stdin.buffer.read()
blob_text, password = data.split(b"\n", 1)
raw = base64.b64decode(blob_text.strip(), validate=True)
assert raw[:4] == b"QMV1", raw[:4]
salt, nonce, sealed = raw[4:20], raw[20:32], raw[32:]
key = subprocess.run(["argon2", salt, "-id", "-v", "13", "-t", "2", "-k", "19456", "-p", "1", "-l", "32", "-r"],
                     input=password, capture_output=True, check=True).stdout.strip()
plain = AESGCM(bytes.fromhex(key.decode())).decrypt(nonce, sealed, b"quillmere-vault-blob-v1.0" + salt)
sys.stdout.buffer.write(plain)
)PY";

std::string open_independently(const std::string& blob_text, const std::string& password) {
  testing::TempDir dir("qm-vault-py");
  const auto script = dir / "open.py";
  // The stream is a temporary, so the script is flushed and closed at the end of this statement,
  // before Python is started on it.
  std::ofstream(script) << kOpener;
  // The opener splits its input at the first line feed. The blob text must therefore be one line,
  // while the password after it may contain line breaks of its own.
  auto r = run_process({"/usr/bin/python3", script.string()}, blob_text + "\n" + password);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// A new vault whose salt the tool can take on its command line (no NUL byte).
v::NewVault initialize_with_tool_friendly_salt(const std::string& password) {
  // With 16 random salt bytes about 6 in 100 salts contain a zero (1 - (255/256)^16), so one or
  // two rounds are normally enough. The limit turns a salt that keeps having one into a test
  // failure instead of an endless loop.
  for (int attempt = 0; attempt < 64; ++attempt) {
    auto made = v::initialize_blocking(v::SecretText(password));
    EXPECT_TRUE(made) << made.error();
    // Leaves the loop for the failure at the end, which answers an empty vault; the caller's own
    // checks then fail too.
    if (!made) break;
    if (!has_nul(*v::parse_blob_header(made->blob_text))) return *made;
  }
  ADD_FAILURE() << "no salt without a NUL byte";
  return {};
}

TEST(VaultBlobInterop, NewVaultOpensWithAnIndependentImplementation) {
  const std::string password = "horse battery 电池";
  auto made = initialize_with_tool_friendly_salt(password);
  EXPECT_EQ(made.blob_text.size(), 100u);
  EXPECT_EQ(open_independently(made.blob_text, password), R"({"version":1,"entries":[]})");
}

TEST(VaultBlobInterop, SealedDocumentWithEntriesOpensIndependently) {
  const std::string password = "pw";
  auto made = initialize_with_tool_friendly_salt(password);
  auto salt = v::parse_blob_header(made.blob_text);
  ASSERT_TRUE(salt);
  std::vector<v::VaultEntry> entries(2);
  entries[0].id = "a";
  entries[0].title = "Mail \"work\"";
  // Quotes, a letter outside ASCII, a line break and, further down, a negative time stamp: the
  // document must come back byte for byte, with its escapes unchanged.
  entries[0].password = "s3cr\u00e9t\n";
  entries[0].autofilter_window_titles = {"Inbox"};
  entries[1].id = "b";
  entries[1].title = "Bank";
  entries[1].created_at = -5;
  auto document = v::serialize_vault_data(entries);
  ASSERT_TRUE(document);
  // The salt has to be the one made.key was derived from. The opener reads the salt out of this
  // blob and derives the key again, so another salt here would give it another key.
  auto blob = v::encrypt_blob(made.key, *salt, *document);
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_EQ(open_independently(*blob, password), *document);
}

// ---- the operations ---------------------------------------------------------------------------

class VaultBlob : public ::testing::Test {
 protected:
  // Makes a fresh vault for each test. The key and the salt kept here both belong to
  // vault_.blob_text, so a test can seal a document of its own and open it with the same key.
  void SetUp() override {
    auto made = v::initialize_blocking(v::SecretText(std::string(kPassword)));
    ASSERT_TRUE(made) << made.error();
    vault_ = *made;
    salt_ = *v::parse_blob_header(vault_.blob_text);
  }
  // The blob's bytes, changed by `edit`, as text again.
  std::string edited(const std::function<void(std::vector<std::uint8_t>&)>& edit) const {
    // The change is made on the bytes and the result is encoded again, so the text stays valid
    // base64 and the failure comes from the content, not from the decoder.
    auto raw = v::base64_decode(vault_.blob_text);
    EXPECT_TRUE(raw);
    edit(*raw);
    return v::base64_encode(raw->data(), raw->size());
  }
  static constexpr std::string_view kPassword = "master";
  v::NewVault vault_;
  v::Salt salt_{};
};

TEST_F(VaultBlob, InitializeAnswersAnEmptyVersionOneDocument) {
  EXPECT_EQ(vault_.blob_text.size(), 100u);
  // 4 bytes of magic, 16 of salt, 12 of nonce, 26 of plaintext for the empty document and 16 of
  // tag make 74. Base64 turns 74 bytes into 25 groups of four, hence the 100 characters above.
  EXPECT_EQ(v::base64_decode(vault_.blob_text)->size(), 74u);
  auto data = v::decrypt_blob(vault_.key, vault_.blob_text);
  ASSERT_TRUE(data) << data.error();
  EXPECT_EQ(data->version, 1);
  EXPECT_TRUE(data->entries.empty());
}

TEST_F(VaultBlob, UnlockAnswersTheSameKeyEveryTimeAndANewSaltMakesANewKey) {
  auto a = v::unlock_blocking(vault_.blob_text, v::SecretText(std::string(kPassword)));
  auto b = v::unlock_blocking(vault_.blob_text, v::SecretText(std::string(kPassword)));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, vault_.key);
  EXPECT_EQ(*b, vault_.key);
  EXPECT_EQ(*v::derive_key_blocking(vault_.blob_text, v::SecretText(std::string(kPassword))), vault_.key);

  auto n1 = v::derive_new_key_blocking(v::SecretText(std::string(kPassword)));
  auto n2 = v::derive_new_key_blocking(v::SecretText(std::string(kPassword)));
  ASSERT_TRUE(n1 && n2);
  EXPECT_NE(n1->salt, n2->salt);
  EXPECT_NE(n1->key, n2->key);
  // Ties the two answers together: the key returned must be the one that its own salt produces, or
  // a blob sealed with the pair could not be opened later.
  EXPECT_EQ(n1->key, *v::derive_key(kPassword, n1->salt));
}

TEST_F(VaultBlob, TwoSealsOfOneDocumentDifferAndBothOpen) {
  // Key, salt and plaintext are the same in both calls, so the difference has to come from a new
  // nonce for each seal. The header still carries the salt that was passed in.
  auto first = v::encrypt_blob(vault_.key, salt_, R"({"version":1,"entries":[]})");
  auto second = v::encrypt_blob(vault_.key, salt_, R"({"version":1,"entries":[]})");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(v::decrypt_blob(vault_.key, *first));
  EXPECT_TRUE(v::decrypt_blob(vault_.key, *second));
  EXPECT_EQ(*v::parse_blob_header(*first), salt_);
}

TEST_F(VaultBlob, WhiteSpaceAroundTheTextIsIgnored) {
  // The ideographic space U+3000 is stripped too, so the trimming goes beyond ASCII. White space
  // inside the text is a different matter and is refused in the next test.
  for (const std::string& text : {" " + vault_.blob_text, vault_.blob_text + "\n", "\u3000\t" + vault_.blob_text + "\r\n"}) {
    EXPECT_TRUE(v::decrypt_blob(vault_.key, text)) << text;
    EXPECT_EQ(*v::parse_blob_header(text), salt_);
  }
}

TEST_F(VaultBlob, EveryFailureText) {
  // One text covers a wrong password and altered data, because a failed tag check can't tell the
  // two apart.
  const std::string bad_password = "vault:bad_password:主密码错误或数据损坏";
  const auto flip = [&](std::size_t offset) {
    // Flips the lowest bit of one byte; an offset past the end falls on the last byte. In the
    // 74-byte blob the salt is at 4 to 19, the nonce at 20 to 31, the ciphertext at 32 to 57 and
    // the tag at 58 to 73.
    return edited([offset](auto& b) { b[offset < b.size() ? offset : b.size() - 1] ^= 0x01; });
  };
  const std::string inner_break = vault_.blob_text.substr(0, 40) + "\n" + vault_.blob_text.substr(40);
  // 49 bytes are sixteen groups of three and one byte over, so the text has 68 characters and ends
  // in "==". Without the padding 66 are left, which is not a multiple of four.
  std::string unpadded = v::base64_encode(reinterpret_cast<const std::uint8_t*>("QMV1xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"), 49);
  while (unpadded.back() == '=') unpadded.pop_back();
  std::string dirty_bits = v::base64_encode(reinterpret_cast<const std::uint8_t*>("QMV1xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"), 49);
  dirty_bits[dirty_bits.size() - 3] = 'y';  // the last data symbol carries non-zero spare bits

  // 48 bytes is the least a blob can have: magic, salt, nonce and tag around an empty ciphertext.
  // This one is a byte short with the right magic, the next is long enough with the wrong magic,
  // so each fails for one reason.
  std::vector<std::uint8_t> short_blob(47, 'x');
  std::copy(v::kMagic.begin(), v::kMagic.end(), short_blob.begin());
  std::vector<std::uint8_t> wrong_magic(48, 'x');
  std::copy_n("QMV2", 4, wrong_magic.begin());

  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // exact, or a prefix when `prefix_only`
    bool prefix_only = false;
  };
  const std::vector<Case> cases = {
      {"short_blob", v::base64_encode(short_blob.data(), short_blob.size()), "vault:crypto:blob 格式损坏"},
      {"empty_text", "", "vault:crypto:blob 格式损坏"},
      {"bad_magic", v::base64_encode(wrong_magic.data(), wrong_magic.size()), "vault:crypto:blob 版本不符"},
      {"flipped_salt", flip(4), bad_password},
      {"flipped_salt_last", flip(19), bad_password},
      {"flipped_nonce", flip(20), bad_password},
      {"flipped_ciphertext", flip(40), bad_password},
      {"flipped_tag", flip(73), bad_password},
      {"truncated_tag", edited([](auto& b) { b.pop_back(); }), bad_password},
      {"inner_line_break", inner_break, "vault:crypto:invalid symbol 10 at offset 40"},
      {"garbage_symbol", "QMV1*" + vault_.blob_text.substr(5), "vault:crypto:invalid symbol 42 at offset 4"},
      {"unpadded", unpadded, "vault:crypto:invalid input length", true},
      {"extra_padding", vault_.blob_text + "====", "vault:crypto:", true},
      {"dirty_spare_bits", dirty_bits, "vault:crypto:invalid last symbol", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = v::decrypt_blob(vault_.key, c.text);
    ASSERT_FALSE(opened);
    if (c.prefix_only)
      EXPECT_THAT(opened.error(), StartsWith(c.expected));
    else
      EXPECT_EQ(opened.error(), c.expected);
    // The header reader shares the first four steps and stops before the tag.
    auto header = v::parse_blob_header(c.text);
    // Format errors must read the same from both functions. A failed tag is found only with the
    // key, so for those cases the header still parses, even where the salt or the tag was damaged.
    if (c.expected.starts_with("vault:crypto:")) {
      ASSERT_FALSE(header);
      EXPECT_EQ(header.error(), opened.error());
    } else {
      EXPECT_TRUE(header);
    }
  }
}

TEST_F(VaultBlob, WrongKeyAndChangedLabelFailAlike) {
  auto wrong = v::derive_key("not the master", salt_);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(v::decrypt_blob(*wrong, vault_.blob_text).error(), "vault:bad_password:主密码错误或数据损坏");
  EXPECT_EQ(v::unlock_blocking(vault_.blob_text, v::SecretText(std::string("nope"))).error(),
            "vault:bad_password:主密码错误或数据损坏");
}

TEST_F(VaultBlob, OpenedPlaintextMustBeUtf8AndADocument) {
  // Sealed under the right key, so the tag verifies and the failure comes from the checks on the
  // opened plaintext.
  auto not_utf8 = v::encrypt_blob(vault_.key, salt_, "{\"version\":1,\"entries\":[\"\xff\"]}");
  ASSERT_TRUE(not_utf8);
  EXPECT_EQ(v::decrypt_blob(vault_.key, *not_utf8).error(), "vault:crypto:整库内容非 UTF-8");

  // 48 bytes: an empty ciphertext passes the header tests and its tag verifies.
  auto empty = v::encrypt_blob(vault_.key, salt_, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(v::base64_decode(*empty)->size(), 48u);
  EXPECT_THAT(v::decrypt_blob(vault_.key, *empty).error(), StartsWith("vault:json:EOF while parsing a value"));

  auto version2 = v::encrypt_blob(vault_.key, salt_, R"({"version":2,"entries":[]})");
  EXPECT_EQ(v::decrypt_blob(vault_.key, *version2).error(), "vault:json:整库版本 2 不受支持（当前支持 1）");
  EXPECT_EQ(v::decrypt_with_key_blocking(*version2, vault_.key).error(), "vault:json:整库版本 2 不受支持（当前支持 1）");
}

TEST(VaultBase64, CanonicalFormOnly) {
  EXPECT_EQ(*v::base64_decode("QQ=="), (std::vector<std::uint8_t>{'A'}));
  EXPECT_EQ(*v::base64_decode(""), std::vector<std::uint8_t>{});
  // "QR==" would give the same byte as "QQ==": R is 17, binary 010001, and its last four bits are
  // spare. Accepting it would allow several texts for one blob, so spare bits must be zero.
  for (const char* bad : {"QR==", "QQ", "QQ=", "QQ===", "Q Q==", "QQ==QQ==", "=QQ=", "QUJD\n"})
    EXPECT_FALSE(v::base64_decode(bad)) << bad;
  EXPECT_EQ(v::base64_decode("QR==").error(), "invalid last symbol 82 at offset 1");
  EXPECT_EQ(v::base64_decode("QQ").error(), "invalid input length 2");
  EXPECT_EQ(v::base64_decode("QQ===").error(), "invalid input length 5");
  EXPECT_EQ(v::base64_decode("Q Q==").error(), "invalid symbol 32 at offset 1");
  // Eight characters pass the length test; what is refused is padding followed by more data.
  EXPECT_EQ(v::base64_decode("QQ==QQ==").error(), "invalid padding");
  // Bytes of 0x80 and above are no symbols (the crypto library once decoded "QUF\xff" as 41 41 7f).
  EXPECT_EQ(v::base64_decode("QUF\xff").error(), "invalid symbol 255 at offset 3");
  EXPECT_EQ(v::base64_decode("QU\xc1=").error(), "invalid symbol 193 at offset 2");
}

}  // namespace
}  // namespace quillmere
