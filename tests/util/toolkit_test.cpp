// The strict text and JSON toolkit against the inputs its earlier copies got wrong: overlong and
// surrogate UTF-8, Base64 with bytes outside the alphabet and non-canonical padding, repeated keys at
// any depth, deep nesting, and arbitrary bytes through the reader and the writer.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "util/base64.hpp"
#include "util/json_reader.hpp"
#include "util/json_record.hpp"
#include "util/json_writer.hpp"
#include "util/strict_json.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quillmere {
namespace {

namespace sj = quillmere::util::strict_json;
namespace b64 = util::base64;

// The refused rows sit just outside the ranges UTF-8 allows for the second byte: after E0 it must
// be A0 to BF, after F0 90 to BF, after ED 80 to 9F, after F4 80 to 8F. A second byte outside its
// range leaves the lead byte alone at fault, so the message counts 1 byte. E7 BE is a good start
// that "a" breaks off, hence 2 bytes; F0 9F 98 meets the end of the text instead and is
// "incomplete".
TEST(ToolkitUtf8, RefusesOverlongFormsSurrogatesAndValuesAboveTheLastCodePoint) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {"overlong space", "\xC0\xA0", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong slash", "a\xC1\xAF", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"overlong three bytes", "\xE0\x80\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"high surrogate", "\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"low surrogate", "x\xED\xBF\xBF", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"lead byte F5", "\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"broken after two", "\xE7\xBE" "a", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"cut off", "\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
      {"last before surrogates", "\xED\x9F\xBF", nullptr},
      {"last code point", "\xF4\x8F\xBF\xBF", nullptr},
      {"smallest two bytes", "\xC2\x80", nullptr},
      {"text", "羽澜 ok", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::utf8::valid(c.bytes), c.error == nullptr) << c.name;
    // Both arms must be spelled as optionals: a null `error` stands for no fault and must never
    // reach the std::string constructor.
    EXPECT_EQ(util::utf8::error(c.bytes), c.error ? std::optional<std::string>(c.error) : std::nullopt) << c.name;
  }
  // One U+FFFD for each maximal ill-formed prefix: a surrogate is three, a cut-off sequence one.
  EXPECT_EQ(util::utf8::lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(util::utf8::lossy("a\xF0\x9F\x98"), "a\xEF\xBF\xBD");
  // Unlike lossy(), which puts U+FFFD in place of a fault, code_points() gives nothing at all for
  // ill-formed text.
  EXPECT_EQ(util::utf8::code_points("\xC0\xA0"), std::nullopt);
}

// A decoder that merely joins the payload bits would read C0 A0 as 0x00 << 6 | 0x20, which is
// U+0020, and E0 80 A0 as the same space. The trim has to judge the bytes by the strict rules, or
// it would cut bytes that are not a character.
TEST(ToolkitUtf8, AnOverlongSpaceIsNoWhiteSpace) {
  EXPECT_EQ(util::trim_white_space("\xC0\xA0x\xC0\xA0"), "\xC0\xA0x\xC0\xA0");
  EXPECT_EQ(util::trim_white_space("\xE0\x80\xA0" "x"), "\xE0\x80\xA0" "x");
  EXPECT_EQ(util::trim_white_space("\xC2\xA0x\xE2\x80\x83"), "x");  // U+00A0 and U+2003 are
  EXPECT_EQ(util::trim_white_space("\x80 x"), "\x80 x");            // a stray continuation byte stops the trim
}

// Symbols as mailers write them, without the fill: made exact, stray bits of the last symbol cleared.
TEST(ToolkitBase64, UnfilledSymbolsDecodeWholeOrNotAtAll) {
  // Two symbols carry 12 bits, one byte and 4 spare bits; three carry 18, two bytes and 2 spare.
  // "QR" is 010000 010001: the first 8 bits give "A" and the stray 0001 is dropped, so it decodes
  // like "QQ". In "QUFBQ" the fifth symbol brings 6 bits, too few for a byte, and the whole text
  // is refused. A written "=" is refused here as well.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"QUFB", "AAA"}, {"QUE", "AA"}, {"QQ", "A"}, {"QR", "A"}, {"QUF", "AA"}, {"", ""},
      {"QUFBQ", std::nullopt},  // one symbol over holds no byte
      {"QQ=", std::nullopt}, {"QU\xff", std::nullopt}, {"Q\n", std::nullopt},
  };
  for (const auto& [symbols, decoded] : cases) EXPECT_EQ(b64::decode_unfilled(symbols), decoded) << symbols;
}

// The two wordings are not one verdict phrased twice, because they can name different faults for
// the same text. "QQ=" is a padding fault in Sentence but a length fault in Phrase, "Q===" is the
// reverse, and "QQ==QQ==" is a misplaced symbol in one and bad padding in the other. A change in
// the order of the checks shows up in these rows.
TEST(ToolkitBase64, RefusesEveryByteOutsideTheAlphabetAndEveryNonCanonicalFill) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;
    // The defaults let a row that decodes leave out both messages.
    const char* sentence = "";
    const char* phrase = "";
  };
  // In "QUF=" the last symbol F is 5, 000101, and its low 2 bits lie past the second byte; they
  // must be zero, as in E, 000100. In "QR==" the low 4 bits of R, 010001, must be zero in the same
  // way. Bytes above 0x7F have to be reported unsigned: FF is 255, not -1.
  const Case cases[] = {
      {"QUFB", "AAA"},
      {"QUE=", "AA"},
      {"QQ==", "A"},
      {"", ""},
      {"QUF\xff", std::nullopt, "Invalid symbol 255, offset 3.", "invalid symbol 255 at offset 3"},
      {"QU\x80=", std::nullopt, "Invalid symbol 128, offset 2.", "invalid symbol 128 at offset 2"},
      {"\xc3\x81UFB", std::nullopt, "Invalid symbol 195, offset 0.", "invalid symbol 195 at offset 0"},
      {"QUF=", std::nullopt, "Invalid last symbol 70, offset 2.", "invalid last symbol 70 at offset 2"},
      {"QR==", std::nullopt, "Invalid last symbol 82, offset 1.", "invalid last symbol 82 at offset 1"},
      {"QQ=", std::nullopt, "Invalid padding", "invalid input length 3"},
      {"QQ", std::nullopt, "Invalid padding", "invalid input length 2"},
      {"QUE==", std::nullopt, "Invalid padding", "invalid input length 5"},
      {"Q===", std::nullopt, "Invalid input length: 4", "invalid padding"},
      {"QQ==QQ==", std::nullopt, "Invalid symbol 61, offset 2.", "invalid padding"},
      {"QUFB\n", std::nullopt, "Invalid symbol 10, offset 4.", "invalid symbol 10 at offset 4"},
      {"QUF-", std::nullopt, "Invalid symbol 45, offset 3.", "invalid symbol 45 at offset 3"},
  };
  for (const auto& c : cases) {
    auto sentence = b64::decode(c.text, b64::Wording::Sentence);
    auto phrase = b64::decode(c.text, b64::Wording::Phrase);
    if (c.decoded) {
      ASSERT_TRUE(sentence) << c.text << ": " << sentence.error();
      EXPECT_EQ(*sentence, *c.decoded);
      // Encoding the result must give the input back, which shows that the accepted text was the
      // canonical spelling.
      EXPECT_EQ(b64::encode(*c.decoded), c.text);
    } else {
      ASSERT_FALSE(sentence) << c.text;
      EXPECT_EQ(sentence.error(), c.sentence) << c.text;
      EXPECT_EQ(phrase.error(), c.phrase) << c.text;
    }
  }
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  // Lengths 256 down to 252 leave remainders 1, 0, 2, 1, 0 when divided by 3, so the round trip
  // meets "==", no fill and "=".
  for (std::size_t n = 0; n <= 4; ++n) {
    const std::string bytes = every_byte.substr(0, every_byte.size() - n);
    EXPECT_EQ(b64::decode(b64::encode(bytes)), bytes) << n;
  }
}

// Shared by two tables that use `error` differently: the repeated-key test compares the whole
// message, the strict-value test just its beginning.
struct JsonCase {
  const char* name;
  std::string text;
  const char* error;  // nullptr: read
};

TEST(ToolkitJson, RefusesRepeatedKeysAtEveryDepthAndNamesWhere) {
  const JsonCase cases[] = {
      {"depth 1", R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      {"depth 3", "{\"x\":{\"y\":{\"a\":1,\n\"a\":2}}}", "duplicate field `a` at line 2 column 3"},
      {"in an array", R"([{"k":[],"k":{}}])", "duplicate field `k` at line 1 column 12"},
      {"same key in sibling objects", R"({"a":{"k":1},"b":{"k":1}})", nullptr},
      {"keys differing in case", R"({"k":1,"K":1})", nullptr},
      {"escaped spelling of the same key", R"({"k":1,"\u006b":2})", "duplicate field `k` at line 1 column 15"},
  };
  for (const auto& c : cases) {
    auto read = sj::read_tree(c.text);
    if (!c.error) {
      // gtest evaluates the streamed text only when the check fails, so error() is not asked of a
      // read that succeeded.
      EXPECT_TRUE(read) << c.name << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), c.error) << c.name;
    }
  }
  // The state-file reader refuses a nested repeat too; it once merged it silently.
  auto nested = sj::parse_object(R"({"a":{"b":{"c":1,"c":2}}})", "struct X");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(), "duplicate field `c` at line 1 column 20");
  // Where a format lets a map repeat a key, only that map does.
  sj::Options files;
  // The path names the map whose own keys may repeat. It covers neither a map inside it, such as
  // /files/x, nor the root object that holds "files"; the two refusals below pin both sides.
  files.repeats_allowed_in = {"/files"};
  auto manifest = sj::read_tree(R"({"files":{"a":"1","a":"2"}})", files);
  ASSERT_TRUE(manifest) << manifest.error();
  // The tree keeps both entries under the same key; parse_value() is where a repeat collapses to
  // its last value.
  EXPECT_EQ(manifest->member("files")->items.size(), 2u);
  EXPECT_FALSE(sj::read_tree(R"({"files":{"x":{"a":1,"a":2}}})", files));
  EXPECT_FALSE(sj::read_tree(R"({"files":{},"files":{}})", files));
}

TEST(ToolkitJson, BoundsNestingWithoutRecursing) {
  const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The default limit is inclusive: 128 open brackets pass, and the 129th is refused at its own
  // column.
  EXPECT_TRUE(sj::read_tree(nested(128)));
  auto deep = sj::read_tree(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 129");
  // A million open brackets end at the limit, not in a stack overflow.
  EXPECT_TRUE(sj::read_tree(std::string(1000000, '[')).error().starts_with("recursion limit exceeded"));
  sj::Options shallow;
  // Objects and lists count alike and scalars do not: {"a":[1]} is two levels deep, {"a":[{}]}
  // three.
  shallow.max_depth = 2;
  EXPECT_TRUE(sj::read_tree(R"({"a":[1]})", shallow));
  EXPECT_FALSE(sj::read_tree(R"({"a":[{}]})", shallow));
}

TEST(ToolkitJson, RefusesWhatIsNotOneStrictValueAndSaysWhere) {
  // A bad sequence is placed at the byte that proves it bad. DA at column 7 may start a two-byte
  // character, so the fault shows at the quote in column 8; C0 can start none and is named at
  // once, at column 3. In "[01]" the number ends after the 0, so the 1 is met where a comma or
  // bracket belongs. Empty input has consumed nothing, hence column 0.
  const JsonCase cases[] = {
      {"string not UTF-8", "{\"a\":\"\xda\"}", "invalid utf-8 in a string at line 1 column 8"},
      {"overlong in a string", "[\"\xC0\xA0\"]", "invalid utf-8 in a string at line 1 column 3"},
      {"lone surrogate escape", R"(["\ud800"])", "lone leading surrogate in hex escape"},
      {"lone low surrogate escape", R"(["\udc00"])", "lone trailing surrogate in hex escape"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"trailing text", "{} x", "trailing characters at line 1 column 4"},
      {"second value", "1\n2", "trailing characters at line 2 column 1"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"open object", "{\"a\":1", "EOF while parsing an object"},
      {"open list", "[1,", "EOF while parsing a list"},
      {"open string", "[\"ab", "EOF while parsing a string"},
      {"control character", "[\"a\x01\"]", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"bad escape", R"(["\q"])", "invalid escape"},
      {"leading zero", "[01]", "expected `,` or `]`"},
      {"bare word", "[nul]", "expected value"},
      {"missing colon", R"({"a" 1})", "expected `:`"},
      {"key not a string", "{1:2}", "key must be a string"},
      {"comment", "[1] // no", "trailing characters"},
      {"white space around", " \t\r\n[1, {\"a\": null}]\n ", nullptr},
      {"escaped surrogate pair", R"(["\ud83d\ude00"])", nullptr},
  };
  for (const auto& c : cases) {
    auto read = sj::read_tree(c.text);
    if (!c.error) {
      EXPECT_TRUE(read) << c.name << ": " << read.error();
      continue;
    }
    ASSERT_FALSE(read) << c.name;
    EXPECT_TRUE(read.error().starts_with(c.error)) << c.name << ": " << read.error();
    // Many rows give just the start of the message, so this makes sure that those errors name a
    // place too.
    EXPECT_NE(read.error().find(" at line "), std::string::npos) << c.name;
  }
}

// The parser underneath stops at a NUL byte as if the input ended there: what follows must still be read.
TEST(ToolkitJson, ANulByteIsNeverTheEndOfTheText) {
  using namespace std::string_view_literals;
  // The sv literals carry their length and keep the embedded NULs; a plain C string would end at
  // the first one and test nothing. After a complete value the NUL itself is the trailing
  // character: {"a":1} fills columns 1 to 7, so the fault is at 8. Inside an unfinished value it
  // is still told as the end of the input, but the read must fail.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{}\0"sv, "trailing characters at line 1 column 3"},
      {"{\"a\":1}\0\xff\xff"sv, "trailing characters at line 1 column 8"},
      {"[1] \n\0 x"sv, "trailing characters at line 2 column 1"},
      {"12\0"sv, "trailing characters at line 1 column 3"},
      {"\"s\"\0\0"sv, "trailing characters at line 1 column 4"},
      {"[1,\0 2]"sv, "EOF while parsing a list"},
      {"\0"sv, "EOF while parsing a value"},
  };
  for (const auto& [text, error] : cases) {
    auto read = sj::read_tree(text);
    ASSERT_FALSE(read) << testing::PrintToString(text);
    EXPECT_TRUE(read.error().starts_with(error)) << testing::PrintToString(text) << ": " << read.error();
  }
}

TEST(ToolkitJson, PlacesAValueJustAfterItsLastCharacter) {
  // A number ends only when the byte after it is read: its place must not include that byte.
  auto tree = sj::read_tree("{\"n\":12\n,\"s\":\"x\",\"m\":-7}");
  ASSERT_TRUE(tree) << tree.error();
  EXPECT_EQ(sj::type_error(*tree->member("n"), "a string"), "invalid type: integer `12`, expected a string at line 1 column 7");
  EXPECT_EQ(sj::type_error(*tree->member("s"), "u64"), "invalid type: string \"x\", expected u64 at line 2 column 8");
  EXPECT_EQ(tree->member("m")->text, "-7");
  EXPECT_EQ(tree->end.line, 2u);
  // The tree's own end is its closing brace, after -7 in columns 14 and 15.
  EXPECT_EQ(tree->end.column, 16u);
  auto last = sj::read_tree("1.5e3");
  ASSERT_TRUE(last);
  // Here the number is ended by the end of the input, not by a following byte, and the place must
  // still be its last digit.
  EXPECT_EQ(last->end.column, 5u);
  EXPECT_FALSE(last->is_integer());
}

// A whole value as nlohmann JSON: numbers typed as nlohmann's own parser types them, a key that a format
// lets repeat keeping its last value.
TEST(ToolkitJson, ParsesAValueWithNumbersTypedAsNlohmannTypesThem) {
  // The numbers lie at the edges of the types: 2^64 - 1 is the largest unsigned value, -2^63 the
  // smallest signed one, and 2^64 fits neither and becomes a double.
  for (const char* text : {"18446744073709551615", "-9223372036854775808", "18446744073709551616", "-0", "1.0",
                           "2.5e-3", R"({"a":[1,{"b":null,"c":[true,"\u00e9"]}],"d":{}})", "[[],[[]],{}]"}) {
    auto value = sj::parse_value(text);
    ASSERT_TRUE(value) << text << ": " << value.error();
    const auto expected = nlohmann::json::parse(text);
    EXPECT_EQ(*value, expected) << text;
    // nlohmann's == takes the integer 1 and the double 1.0 as equal, so the type needs its own
    // check. type() sees just the outermost value; the dump below also tells 1 from 1.0 further
    // down.
    EXPECT_EQ(value->type(), expected.type()) << text;
    EXPECT_EQ(value->dump(), expected.dump()) << text;
  }
  // A number no double holds is the reader's fault, told as the reader tells it.
  auto huge = sj::parse_value("[1,\n 1e400]");
  ASSERT_FALSE(huge);
  // 1e400 is beyond the largest double, about 1.8e308. Comparing with read_tree() ties both the
  // wording and the place to the reader.
  EXPECT_EQ(huge.error(), sj::read_tree("[1,\n 1e400]").error());
  sj::Options files;
  files.repeats_allowed_in = {"/files"};
  auto manifest = sj::parse_value(R"({"files":{"a":"1","b":[2],"a":"3"}})", files);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(*manifest, nlohmann::json::parse(R"({"files":{"a":"3","b":[2]}})"));
  EXPECT_FALSE(sj::parse_value(R"({"x":{"k":1,"k":2}})"));
}

// The spelling decides first: 1.0 and 1e3 are whole numbers in value, but a fraction or exponent
// makes them a type fault. -1 and 2^64 are integers out of range, a value fault.
TEST(ToolkitJson, IntegerFieldsTakeIntegersOnly) {
  auto tree = sj::read_tree(R"({"a":4294967295,"b":4294967296,"c":1.0,"d":1e3,"e":-1,"f":18446744073709551616})");
  ASSERT_TRUE(tree) << tree.error();
  auto record = sj::Record::open(*tree, "struct R", {"a", "b", "c", "d", "e", "f"});
  ASSERT_TRUE(record);
  EXPECT_EQ(record->optional_u64("a", UINT32_MAX).value(), std::optional<std::uint64_t>(4294967295u));
  // The limit passed in also picks the type named in the message: UINT32_MAX gives u32. 4294967296
  // is one above it.
  EXPECT_EQ(record->optional_u64("b", UINT32_MAX).error(), "invalid value: integer `4294967296`, expected u32 at line 1 column 30");
  EXPECT_TRUE(record->u64("c").error().starts_with("invalid type: floating point `1.0`, expected u64"));
  EXPECT_TRUE(record->u64("d").error().starts_with("invalid type: floating point `1e3`, expected u64"));
  EXPECT_TRUE(record->u64("e").error().starts_with("invalid value: integer `-1`, expected u64"));
  EXPECT_TRUE(record->u64("f").error().starts_with("invalid value: integer `18446744073709551616`, expected u64"));
  // 2^63 is one more than an i64 holds, while -2^63 is exactly its minimum.
  auto object = sj::parse_object(R"({"big":9223372036854775808,"ok":-9223372036854775808})", "struct R");
  ASSERT_TRUE(object);
  EXPECT_TRUE(sj::optional_i64(*object, "big").error().starts_with("invalid value: integer `9223372036854775808`, expected i64"));
  EXPECT_EQ(sj::optional_i64(*object, "ok").value(), std::optional<std::int64_t>(INT64_MIN));
}

TEST(ToolkitJson, ArbitraryBytesAreRefusedWhenReadOrWrittenBackByteForByte) {
  // A fixed seed makes a failing round come up again on the next run with the same standard
  // library.
  std::mt19937 random(20261231);
  std::uniform_int_distribution<int> length(0, 8), byte(0, 255);
  int refused = 0, kept = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string bytes;
    for (int n = length(random); n > 0; --n) bytes += static_cast<char>(byte(random));
    // The writer takes any bytes, never throwing and never replacing one.
    const std::string file = sj::write_flat_object({{"k", bytes}, {"n", 1}});
    // The value must stand in the file exactly as write_value() spells it, so the two writers
    // cannot drift apart in their escaping.
    ASSERT_NE(file.find(sj::write_value(nlohmann::json(bytes))), std::string::npos);
    auto object = sj::parse_object(file, "struct R");
    // Writing accepts the bytes in either case; it is the reader that refuses those that are not
    // UTF-8.
    if (!util::utf8::valid(bytes)) {
      ASSERT_FALSE(object) << "read back bytes that are not UTF-8";
      EXPECT_TRUE(object.error().starts_with("invalid utf-8 in a string")) << object.error();
      ++refused;
      continue;
    }
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(sj::optional_string(*object, "k")->value(), bytes);
    // This has to stay behind the validity check: with its default settings nlohmann's dump()
    // throws on a string that is not UTF-8.
    EXPECT_EQ(sj::write_value(nlohmann::json(bytes)), nlohmann::json(bytes).dump());  // the usual form
    ++kept;
  }
  // Both counters must have moved, or one of the two branches above would have passed without
  // being run.
  EXPECT_GT(refused, 0);
  EXPECT_GT(kept, 0);
  std::string out;
  sj::append_string(out, std::string("\"\\\x01\x1f\x7f\xff", 6));
  EXPECT_EQ(out, std::string("\"\\\"\\\\\\u0001\\u001f\x7f\xff\"", 20));
}

}  // namespace
}  // namespace quillmere
