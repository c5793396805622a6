// minisign verification against signatures made by the minisign tool with a key pair generated for the
// run: both signature forms, every tampered part, and the malformed inputs with their texts.
#include <gtest/gtest.h>

#include <filesystem>

#include "hotpatch/minisign.hpp"
#include "util/base64.hpp"
#include "support/hotpatch_fixture.hpp"
#include "support/test_app.hpp"

namespace quillmere::hotpatch {
namespace {

namespace fs = std::filesystem;

const std::string kMessage = "PK\x03\x04 a patch archive's bytes \x00\xFF 羽澜";

// The signature file's lines, decoded from and encoded back into a field.
std::string decode(const std::string& field) { return *util::base64::decode(field); }
std::string line(const std::string& text, int n) {
  std::size_t start = 0;
  for (int i = 0; i < n; ++i) start = text.find('\n', start) + 1;
  return text.substr(start, text.find('\n', start) - start);
}
std::string replace_line(const std::string& text, int n, const std::string& with) {
  std::size_t start = 0;
  for (int i = 0; i < n; ++i) start = text.find('\n', start) + 1;
  std::size_t end = text.find('\n', start);
  return text.substr(0, start) + with + text.substr(end);
}

class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("qm-minisign-" + std::to_string(::getpid()));
    key_ = testing::make_minisign_key(dir_ / "key");
    other_ = testing::make_minisign_key(dir_ / "other");
    prehashed_ = testing::minisign_field(key_, kMessage, false);
    legacy_ = testing::minisign_field(key_, kMessage, true);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static Status verify(const std::string& field, const std::string& message = kMessage) {
    return verify_minisign_with_key(key_.public_text, message, field);
  }

  static inline fs::path dir_;
  static inline testing::MinisignKey key_, other_;
  static inline std::string prehashed_, legacy_;
};

TEST_F(Minisign, BothSignatureFormsVerify) {
  // The key line: "Ed", the key id and the 32-byte key (the comment line above it writes the id in hex
  // without leading zeros, so the file's length varies from key to key).
  const auto key_bytes = util::base64::decode(line(decode(key_.public_text), 1));
  ASSERT_TRUE(key_bytes);
  ASSERT_EQ(key_bytes->size(), 42u);
  ASSERT_EQ(key_bytes->substr(0, 2), "Ed");
  // The tool signs prehashed by default and legacy with -l: both forms are really under test.
  EXPECT_EQ(util::base64::decode(line(decode(prehashed_), 1))->substr(0, 2), "ED");
  EXPECT_EQ(util::base64::decode(line(decode(legacy_), 1))->substr(0, 2), "Ed");
  EXPECT_TRUE(verify(prehashed_)) << verify(prehashed_).error();
  EXPECT_TRUE(verify(legacy_)) << verify(legacy_).error();
  EXPECT_TRUE(verify(prehashed_ + "\n"));
  EXPECT_TRUE(verify("  " + legacy_ + " \r\n"));
  EXPECT_TRUE(verify(prehashed_));  // the same answer again: nothing is kept between calls
}

TEST_F(Minisign, ATamperedPartFailsTheVerification) {
  const std::string failed = "补丁签名校验失败: The signature verification failed";
  std::string message = kMessage;
  message[5] ^= 0x01;
  for (const std::string* field : {&prehashed_, &legacy_}) {
    const std::string text = decode(*field);
    // One character of the trusted comment.
    std::string comment = line(text, 2);
    comment.back() = comment.back() == 'x' ? 'y' : 'x';
    // One symbol of the signature proper (after the algorithm id and key id) and of the global signature.
    std::string sig = line(text, 1);
    sig[40] = sig[40] == 'A' ? 'B' : 'A';
    std::string global = line(text, 3);
    global[10] = global[10] == 'A' ? 'B' : 'A';
    EXPECT_EQ(verify(*field, message).error(), failed);
    EXPECT_EQ(verify(testing::base64(replace_line(text, 2, comment))).error(), failed);
    EXPECT_EQ(verify(testing::base64(replace_line(text, 1, sig))).error(), failed);
    EXPECT_EQ(verify(testing::base64(replace_line(text, 3, global))).error(), failed);
  }
}

TEST_F(Minisign, AnotherKeysSignatureNamesTheKey) {
  std::string field = testing::minisign_field(other_, kMessage);
  EXPECT_EQ(verify(field).error(),
            "补丁签名校验失败: The signature was created with a different key than the one provided");
}

TEST_F(Minisign, TheUntrustedCommentIsNotExamined) {
  std::string text = decode(prehashed_);
  EXPECT_TRUE(verify(testing::base64(replace_line(text, 0, "anything at all"))));
}

TEST_F(Minisign, MalformedFieldsFailWithTheirTexts) {
  const std::string text = decode(prehashed_);
  std::string split = prehashed_;
  split.insert(60, "\n");
  std::string unfilled = testing::base64(text + "xy");  // a length that needs fill
  ASSERT_TRUE(unfilled.ends_with("="));
  while (unfilled.ends_with("=")) unfilled.pop_back();
  std::string wrong_id = line(text, 1);
  {
    std::string bytes = *util::base64::decode(wrong_id);
    bytes[0] = 'X';
    wrong_id = testing::base64(bytes);
  }
  struct Case {
    std::string field;
    std::string error;
  };
  const Case cases[] = {
      {split, "签名字段解码失败: Invalid symbol 10, offset 60."},
      {unfilled, "签名字段解码失败: Invalid padding"},
      {"", "签名解析失败: Invalid encoding in minisign data"},
      {testing::base64("\xFF\xFE"), "签名文本非 UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {testing::base64(text.substr(0, text.rfind('\n', text.size() - 2))), "签名解析失败: Invalid encoding in minisign data"},
      {testing::base64(replace_line(text, 2, "no prefix here")), "签名解析失败: Invalid encoding in minisign data"},
      {testing::base64(replace_line(text, 1, "c2hvcnQ=")), "签名解析失败: Invalid encoding in minisign data"},
      {testing::base64(replace_line(text, 1, wrong_id)),
       "签名解析失败: This signature algorithm is not supported by this implementation"},
  };
  for (const auto& c : cases) {
    auto result = verify(c.field);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST_F(Minisign, ADamagedKeyConstantFailsBeforeTheSignatureIsRead) {
  const std::string key_file = decode(key_.public_text);
  struct Case {
    std::string key;
    std::string error;
  };
  const Case cases[] = {
      {"@" + key_.public_text.substr(1), "公钥常量解码失败: Invalid symbol 64, offset 0."},
      {testing::base64("untrusted comment\n\xC3\x28\n"), "公钥常量非 UTF-8: invalid utf-8 sequence of 1 bytes from index 18"},
      {testing::base64("untrusted comment only"), "公钥常量缺少 key 行"},
      {testing::base64("untrusted comment\n   \n"), "公钥常量 key 行为空"},
      {testing::base64("untrusted comment\nRWQ=\n"), "公钥解析失败: Invalid encoding in minisign data"},
  };
  for (const auto& c : cases) {
    auto result = verify_minisign_with_key(c.key, kMessage, prehashed_);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
  // A key file with CR LF line ends reads the same.
  std::string crlf = key_file;
  crlf.insert(crlf.find('\n'), "\r");
  EXPECT_TRUE(verify_minisign_with_key(testing::base64(crlf), kMessage, prehashed_));
}

TEST_F(Minisign, TheAppVerifiesWithTheUpdaterKeyOfItsConfiguration) {
  testing::TempHome home;
  auto context = testing::minimal_context();
  auto plain = testing::make_test_app(context);
  // Without a configured key the built-in update key is used, which did not make this signature.
  EXPECT_EQ(verify_minisign(*plain.app, kMessage, prehashed_).error(),
            "补丁签名校验失败: The signature was created with a different key than the one provided");
  context.plugins["updater"] = {{"pubkey", key_.public_text}};
  auto configured = testing::make_test_app(context);
  EXPECT_TRUE(verify_minisign(*configured.app, kMessage, prehashed_));
}

}  // namespace
}  // namespace quillmere::hotpatch
