// Strict Base64 with its fault descriptions, UTF-8 checks with the fault's position, and the patch
// version rules.
#include <gtest/gtest.h>

#include "hotpatch/text.hpp"
#include "hotpatch/version.hpp"

namespace quillmere::hotpatch {
namespace {

// Feeds fixed inputs to the text and version functions of the hot patch and compares results and
// fault texts exactly. The tests share no state and can run in any order. Base64 and version
// comparison use tables of cases, the latter run in both directions; the other functions are
// checked call by call.
TEST(StrictBase64, DecodesCanonicalTextAndNamesEachFault) {
  struct Case {
    std::string input;
    std::optional<std::string> decoded;  // nothing: fails with `error`
    std::string error;
  };
  // The number in a symbol fault is the character code and the offset counts from zero. In "aG=="
  // two characters carry 12 bits for one byte; "G" is value 6, so its low four bits are 0110 and
  // not zero, and the text is refused although a lax decoder would return "h". In "aGVsb" the
  // fifth character alone brings six bits, too few for a byte, so the length itself is at fault.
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
    auto out = decode_base64_strict(c.input);
    // The empty input has a decoded value, the empty string, so it takes this branch and counts as
    // a success.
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
  EXPECT_EQ(utf8_error("plain 羽澜"), std::nullopt);
  EXPECT_EQ(utf8_error("ab\xFF"), "invalid utf-8 sequence of 1 bytes from index 2");
  // E7 opens a three-byte character and BE continues it; the "x" breaks it after two bytes. When
  // the text simply ends there, as in the next check, the sequence is incomplete rather than
  // invalid.
  EXPECT_EQ(utf8_error("a\xE7\xBE" "x"), "invalid utf-8 sequence of 2 bytes from index 1");
  EXPECT_EQ(utf8_error("a\xE7\xBE"), "incomplete utf-8 byte sequence from index 1");
  EXPECT_EQ(utf8_error("\xED\xA0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");  // a surrogate
  // A run of bad bytes becomes one replacement character, so the cut-off pair E7 BE gives one, not
  // two. The literals are split because "b" is a hex digit and would join the escape before it.
  EXPECT_EQ(utf8_lossy("a\xFF" "b\xE7\xBE"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(UnicodeTrim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(trim_unicode(" \t\n abc \r\n"), "abc");
  EXPECT_EQ(trim_unicode("\xE3\x80\x80" "a b\xC2\xA0"), "a b");  // ideographic and no-break spaces
  EXPECT_EQ(trim_unicode("\xE7\xBE\xBD"), "\xE7\xBE\xBD");
  EXPECT_EQ(trim_unicode("   "), "");
}

TEST(PatchPathDecode, DecodesValidEscapesOnceAndKeepsOthers) {
  EXPECT_EQ(percent_decode("a%20b%2fc"), "a b/c");
  // "zz" is not hex and "%4" is too short, so both stay as they are instead of failing the whole
  // text.
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("%2541"), "%41");  // a decoded "%" starts nothing
}

TEST(PatchVersion, FourAllDigitParts) {
  for (const char* yes : {"1.1.1.0", "01.1.1.007", "99999999999999999999.1.1.1"}) EXPECT_TRUE(is_patch_version(yes)) << yes;
  // Signs, spaces, empty parts and full-width digits are refused. Size is no criterion: the
  // 20-digit part above is accepted.
  for (const char* no : {"1.1.1", "1.1.1.1.1", "1..1.1", "1.1.1.1.", " 1.1.1.1", "+1.1.1.1", "1.1.1.1a", "1.1.1.-1",
                         "１.1.1.1", ""})
    EXPECT_FALSE(is_patch_version(no)) << no;
}

TEST(PatchVersion, ComparesPartsNumericallyWithMissingPartsAsZero) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // A part that is not a number counts as zero: "1.1.1-rc.2" splits at the dots into 1, 1, "1-rc",
  // 2 and equals 1.1.0.2. So does a part too large for 64 bits. Spaces and a leading plus are
  // accepted here, though is_patch_version refuses them.
  const Case cases[] = {
      {"1.1.1", "1.1.1.0", 0},          {"1.1.1", "1.1.1.0.0", 0},   {"1.1.1.1", "1.1.1", 1},
      {"1.10.0.0", "1.9.9.9", 1},       {"1.1.1.01", "1.1.1.1", 0},  {"", "0", 0},
      {" 2 .0", "2.0", 0},              {"+3", "3", 0},              {"1.1.1-rc.2", "1.1.0.2", 0},
      {"1.2.x.4", "1.2.0.4", 0},        {"99999999999999999999.1", "0.1", 0},
      {"1.1.1", "1.2.0", -1},           {"1.1.1.3", "1.1.2", -1},    {"abc", "0.0.0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // The swapped call must give the opposite sign, so one row covers both directions.
    EXPECT_EQ(compare_versions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace quillmere::hotpatch
