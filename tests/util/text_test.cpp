// The text helpers in the wording the patch messages carry: strict Base64 with its fault descriptions,
// UTF-8 checks with the fault's position, Unicode and ASCII trimming, hexadecimal digits and their decoding,
// percent-decoding, and the compatibility fold that matching uses.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/ascii.hpp"
#include "util/base64.hpp"
#include "util/percent.hpp"
#include "util/unicode_fold.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quillmere {
namespace {

TEST(StrictBase64, DecodesCanonicalTextAndNamesEachFault) {
  struct Case {
    std::string input;
    std::optional<std::string> decoded;  // nothing: fails with `error`
    std::string error;
  };
  const Case cases[] = {
      {"", "", ""},
      {"aGk=", "hi", ""},
      {"aGVsbG8=", "hello", ""},
      {"aGVsbG8h", "hello!", ""},
      {"aGk", std::nullopt, "Invalid padding"},            // fill removed
      {"aGk==", std::nullopt, "Invalid padding"},          // one "=" too many
      {"aG==", std::nullopt, "Invalid last symbol 71, offset 1."},  // "G" leaves stray bits
      {"aGk=\n", std::nullopt, "Invalid symbol 10, offset 4."},
      {"aG\nk=", std::nullopt, "Invalid symbol 10, offset 2."},    // split over lines
      {" aGk=", std::nullopt, "Invalid symbol 32, offset 0."},
      {"aGk-", std::nullopt, "Invalid symbol 45, offset 3."},      // the URL-safe alphabet is not ours
      {"a=Gk", std::nullopt, "Invalid symbol 61, offset 1."},      // fill in the middle
      {"aGVsb", std::nullopt, "Invalid input length: 5"},
  };
  for (const auto& c : cases) {
    auto out = util::base64::decode(c.input, util::base64::Wording::Sentence);
    if (c.decoded) {
      ASSERT_TRUE(out) << c.input << ": " << out.error();
      EXPECT_EQ(*out, *c.decoded) << c.input;
    } else {
      ASSERT_FALSE(out) << c.input;
      EXPECT_EQ(out.error(), c.error) << c.input;
    }
  }
}

TEST(Utf8Check, NamesTheInvalidSequenceAndWhereItStarts) {
  EXPECT_EQ(util::utf8::error("plain 羽澜"), std::nullopt);
  EXPECT_EQ(util::utf8::error("ab\xFF"), "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(util::utf8::error("a\xE7\xBE" "x"), "invalid utf-8 sequence of 2 bytes from index 1");
  EXPECT_EQ(util::utf8::error("a\xE7\xBE"), "incomplete utf-8 byte sequence from index 1");
  EXPECT_EQ(util::utf8::error("\xED\xA0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");  // a surrogate
  EXPECT_EQ(util::utf8::lossy("a\xFF" "b\xE7\xBE"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(UnicodeTrim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(util::trim_white_space(" \t\n abc \r\n"), "abc");
  EXPECT_EQ(util::trim_white_space("\xE3\x80\x80" "a b\xC2\xA0"), "a b");  // ideographic and no-break spaces
  EXPECT_EQ(util::trim_white_space("\xE7\xBE\xBD"), "\xE7\xBE\xBD");
  EXPECT_EQ(util::trim_white_space("   "), "");
}

TEST(AsciiTrim, CutsOnlyTheGivenBytesAtBothEnds) {
  EXPECT_EQ(util::trim_ascii(" \t\v\f\r\na b\n "), "a b");
  EXPECT_EQ(util::trim_ascii("\va\f", " \t\r\n"), "\va\f");  // a narrower set keeps the others
  EXPECT_EQ(util::trim_ascii("\xC2\xA0" "a"), "\xC2\xA0" "a");       // no Unicode white space
  EXPECT_EQ(util::trim_ascii(" \r\n "), "");
  EXPECT_EQ(util::trim_ascii(""), "");
}

// Only the 26 ASCII letters fold: the bytes just outside them and every byte above 0x7F stay.
TEST(AsciiCase, LowersRaisesAndComparesOnlyAsciiLetters) {
  EXPECT_EQ(util::ascii_lower("@AZ[`az{ \xC3\x84\xC9"), "@az[`az{ \xC3\x84\xC9");
  EXPECT_EQ(util::ascii_upper("@AZ[`az{ \xC3\xA4\xE9"), "@AZ[`AZ{ \xC3\xA4\xE9");
  EXPECT_EQ(util::ascii_upper('`'), '`');
  EXPECT_EQ(util::ascii_upper('q'), 'Q');
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {{"Content-Type", "content-TYPE", true}, {"", "", true},          {"@", "`", false},
               {"[", "{", false},                      {"\xC3\x84", "\xC3\xA4", false}, {"ab", "abc", false}};
  for (const auto& c : cases) EXPECT_EQ(util::ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(HexValue, DigitsOfEitherCaseAndNothingElse) {
  const std::string digits = "0123456789abcdefABCDEF";
  const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (std::size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(util::hex_value(digits[i]), values[i]) << digits[i];
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xA0'}) EXPECT_EQ(util::hex_value(c), -1) << int(c);
}

TEST(HexText, TwoLowerCaseDigitsPerByteHighHalfFirst) {
  EXPECT_EQ(util::hex_lower(""), "");
  EXPECT_EQ(util::hex_lower(std::string_view("\x00\x0f\xa0\xff\x7e", 5)), "000fa0ff7e");
}

TEST(UuidText, Form) {
  EXPECT_TRUE(util::is_uuid_text("0f1E2d3c-4B5a-4000-8000-abcdefABCDEF"));
  for (const char* bad : {"", "0f1e2d3c-4b5a-4000-8000-abcdefabcde", "0f1e2d3c-4b5a-4000-8000-abcdefabcdeff",
                          "0f1e2d3c_4b5a-4000-8000-abcdefabcdef", "0f1e2d3c-4b5a-4000-8000-abcdefabcdeg",
                          "0f1e2d3c4-b5a-4000-8000-abcdefabcdef"})
    EXPECT_FALSE(util::is_uuid_text(bad)) << bad;
}

TEST(HexDecode, PairsOfEitherCaseOnly) {
  EXPECT_EQ(util::hex_decode(""), "");
  EXPECT_EQ(util::hex_decode("736B2d00ff"), std::string("sk-\0\xff", 5));
  for (const char* bad : {"7", "736", "7g", "73 6b", "0x73", "\xEF\xBC\x97\xEF\xBC\x93"})
    EXPECT_EQ(util::hex_decode(bad), std::nullopt) << bad;
}

TEST(CompatibilityFold, FoldsLookAlikesAndDropsInvisiblesButKeepsCase) {
  const struct {
    const char* text;
    const char* folded;
  } cases[] = {
      {"sk-Probe 12", "sk-Probe 12"},
      {"\uFF53\uFF4B\uFF0D\uFF30\uFF32\uFF2F\uFF10\uFF19", "sk-PRO09"},  // fullwidth
      {"\uFF76\uFF9E", "\u30AC"},                                          // halfwidth katakana and its mark
      {"a\u3000b", "a b"},                                                   // ideographic space
      {"\uFB01x\u00B2\u212A\u017F", "fix2Ks"},                          // ligature, superscript, Kelvin, long s
      {"s\u200Bk\u200C-\u200D\u2060P\uFEFF\u00AD\u200E\u202E\u2066R\u180EO", "sk-PRO"},  // format characters
      {"A\uFE0F\u034FB\u3164\uFFA0C", "ABC"},  // other default-ignorables, one reached through NFKC
      {"\u9AD8\u7EA7\u7248 \u00E9", "\u9AD8\u7EA7\u7248 \u00E9"},
      {"e\u0301", "\u00E9"},
      {"a\xFF" "b\xC0\xAF", "a\uFFFDb\uFFFD\uFFFD"},  // not UTF-8
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(util::compatibility_fold(c.text), c.folded) << c.text;
}

TEST(PatchPathDecode, DecodesValidEscapesOnceAndKeepsOthers) {
  EXPECT_EQ(util::percent_decode("a%20b%2fc"), "a b/c");
  EXPECT_EQ(util::percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(util::percent_decode("%2541"), "%41");  // a decoded "%" starts nothing
}

}  // namespace
}  // namespace quillmere
