// Header texts and charsets as real mailers send them: encoded words split anywhere (after a padded
// base64 word, inside a character) or carrying raw 8-bit bytes, GB2312/GBK/GB18030 and Big5 text, raw
// 8-bit headers read by the message's declared charset, bodies cut inside a character, unknown charsets
// and broken words, parameters and media types read from the raw value.
#include "email/header_text.hpp"

#include <gtest/gtest.h>

#include "email/charset.hpp"

namespace quillmere::email {
namespace {

TEST(HeaderText, EncodedWordsDecodeWordByWordAndJoinPerCharset) {
  struct Case {
    const char* raw;
    const char* shown;
  } cases[] = {
      {" =?UTF-8?B?YWI=?= =?UTF-8?B?Y2Q=?=\r\n", "abcd"},
      // GB2312 split into four B words, two characters cut in half between words
      {" =?GB2312?B?udjT2rU=?= =?GB2312?B?2sj9vL62?=\r\n =?GB2312?B?yNSky+O1?= =?GB2312?B?xM2o1qo=?=\r\n",
       "关于第三季度预算的通知"},
      {" =?gb2312?B?1uzpRrv5?=", "朱镕基"},  // GBK characters under a GB2312 label
      {" =?GB18030?B?lTKCNqLj?=", "\xF0\xA0\x80\x80€"},  // a four-byte GB18030 character
      {" =?big5?B?s/inaQ==?= =?UTF-8?Q?=E5=BC=A0?=", "報告张"},
      {" Re: =?utf-8?Q?caf=C3=A9_au_lait?= today", "Re: café au lait today"},
      {" =?utf-8*zh?B?5byg5LiJ?=", "张三"},        // RFC 2231 language suffix
      {" =?utf-8?B?YWI?=", "ab"},                  // fill left out
      {" =?utf-8?B?YWJ?=", "ab"},                  // stray bits in the last symbol
      {" =?x-unknown?B?YWI=?= =?utf-8?B?Y2Q=?=", "abcd"},   // an unknown label over ASCII bytes
      {" =?NONE?B?VEVTVA=?=", "TEST"},
      {" =?x-unknown?Q?caf=E9?= =?utf-8?B?Y2Q=?=", "=?x-unknown?Q?caf=E9?= cd"},  // 8-bit: stays
      {" =?utf-8?B?Y?= x", "=?utf-8?B?Y?= x"},     // broken word stays
      {" =?utf-8//IGNORE?B?YWI=?=", "ab"},  // no iconv suffix: an unknown label, ASCII bytes
      {" =?utf-8//IGNORE?B?w6k=?=", "=?utf-8//IGNORE?B?w6k=?="},
      {" a=?utf-8?Q?b?=c", "abc"},
      {" =?utf-8?Q?a=00b=ZZ?=", "ab=ZZ"},
      {" \xd3\xca\xbc\xfe\xb4\xab\xca\xe4\xca\xa7\xb0\xdc\xa3\xa1\r\n", "邮件传输失败！"},  // raw GB2312
      {" Envoy\xc3\xa9 par", "Envoyé par"},
      {" caf\xe9 ", "caf\xEF\xBF\xBD"},
      {"\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(header_text::unstructured(c.raw), c.shown) << c.raw;
}

// Words are found on the raw bytes: 8-bit bytes inside a word belong to its charset, and the unlabelled
// rule (with the message's declared charset) reads only the text between words.
TEST(HeaderText, RawBytesInsideWordsAndBetweenThem) {
  const std::optional<std::string> none, latin1 = "WINDOWS-1252", big5 = "BIG5-HKSCS";
  struct Case {
    const char* raw;
    const std::optional<std::string>& declared;
    const char* shown;
  } cases[] = {
      {" =?iso-8859-1?Q?Die_Hasen_und_die_Fr\xF6sche?=", none, "Die Hasen und die Frösche"},
      {" =?iso-8859-1?Q?Die_Hasen_und_die_Fr\xF6sche?=", big5, "Die Hasen und die Frösche"},
      {" \xC4\xE3\xBA\xC3 =?iso-8859-1?Q?J\xFCrgen?= \xC4\xE3", none, "你好 Jürgen 你"},
      {" =?gb2312?Q?\xC4\xE3=BA=C3?=", latin1, "你好"},                  // raw and "=XX" bytes joined
      {" =?utf-8?Q?\xE5\xBC\xA0?= =?utf-8?Q?=E4=B8=89?=", none, "张三"},
      {" =?utf-8?B?5by\xA0?=", latin1, "=?utf-8?B?5by\u00A0?="},  // a B word with an 8-bit byte is broken: text
      {" =?x-unknown?Q?Fr\xF6sche?=", latin1, "=?x-unknown?Q?Frösche?="}, // unknown charset: text between words
      // raw 8-bit text: UTF-8, else the declared charset when it reads it cleanly, else GB18030
      {" \xBEi\xBC\xD6\xA6h\xBDu\xA4W\xADq\xC1\xCA", big5, "養樂多線上訂購"},
      {" Fr\xF6sche", latin1, "Frösche"},
      {" Fr\xF6sche", none, "Fr鰏che"},
      {" Envoy\xc3\xa9 par", latin1, "Envoyé par"},
      {" \x81\x40\xD6\xD0", big5, "丂中"},  // not Big5: GB18030
      {" \xBEi =?utf-8?Q?=E5=BC=A0?= \xBC\xD6", big5, "養 张 樂"},
  };
  for (const auto& c : cases) EXPECT_EQ(header_text::unstructured(c.raw, c.declared), c.shown) << c.raw;
  EXPECT_EQ(header_text::unstructured(std::string_view(" a\0b =?utf-8?Q?c?=", 18)), "ab c");  // no NUL shown
  EXPECT_EQ(header_text::address_list(std::string_view(" a\0b <x@x.test>", 15)), " ab <x@x.test>");
  EXPECT_EQ(header_text::parameter_text("Fr\xF6sche.pdf", latin1), "Frösche.pdf");
  EXPECT_EQ(header_text::parameter_text("=?iso-8859-1?Q?Fr\xF6sche?=.pdf"), "Frösche.pdf");

  struct Address {
    const char* raw;
    const std::optional<std::string>& declared;
    const char* prepared;
  } addresses[] = {
      {" =?iso-8859-1?Q?J\xFCrgen?= <j@x.test>", none, " \"Jürgen\" <j@x.test>"},
      // a Big5 character whose second byte is a backslash does not escape the closing quote
      {" \"\xB3\x5C\xA5\x5C\" <x@x.test>, y@x.test", big5, " \"許功\" <x@x.test>, y@x.test"},
      {" Fr\xF6sche <f@x.test>", latin1, " Frösche <f@x.test>"},
      // a word in a comment is left to the address parser, as one UTF-8 word when it had 8-bit bytes
      {" j@x.test (=?iso-8859-1?Q?J\xFCrgen?=)", none, " j@x.test (=?UTF-8?B?SsO8cmdlbg==?=)"},
  };
  for (const auto& a : addresses) EXPECT_EQ(header_text::address_list(a.raw, a.declared), a.prepared) << a.raw;
}

TEST(HeaderText, AddressValuesKeepDecodedNamesInsideQuotes) {
  struct Case {
    const char* raw;
    const char* prepared;
  } cases[] = {
      {" =?UTF-8?Q?Doe=2C_John?= <j@x.test>", " \"Doe, John\" <j@x.test>"},
      {" \"=?UTF-8?B?5byg?= =?UTF-8?B?5LiJ?=\" <z@x.test>", " \"张三\" <z@x.test>"},
      {" \"Quoted Mailing List\r\n One\" <a@x.test>", " \"Quoted Mailing List One\" <a@x.test>"},
      {" =?utf-8?Q?say_=22hi=22?= <a@x.test> (=?utf-8?Q?c?=)", " \"say \\\"hi\\\"\" <a@x.test> (=?utf-8?Q?c?=)"},
      {" \xcd\xf5\xce\xe5 <w@x.test>", " 王五 <w@x.test>"},
  };
  for (const auto& c : cases) EXPECT_EQ(header_text::address_list(c.raw), c.prepared) << c.raw;
}

TEST(HeaderText, ParametersAndMediaTypesFromTheRawValue) {
  const char* raw = " application/pdf; charset=\"gbk\"; name=\"a;\\\"b\\\".pdf\";\r\n filename= =?UTF-8?B?5a2j5bqm?=\r\n =?UTF-8?B?LnBkZg==?= ; x";
  EXPECT_EQ(header_text::raw_parameter(raw, "NAME"), "a;\"b\".pdf");
  EXPECT_EQ(header_text::raw_parameter(raw, "charset"), "gbk");
  auto filename = header_text::raw_parameter(raw, "filename");
  ASSERT_TRUE(filename);
  EXPECT_EQ(header_text::parameter_text(*filename), "季度.pdf");
  EXPECT_EQ(header_text::raw_parameter(raw, "x"), std::nullopt);
  EXPECT_EQ(header_text::raw_parameter(" text/plain", "name"), std::nullopt);
  EXPECT_EQ(header_text::parameter_text("\xb1\xa8\xb8\xe6.pdf"), "报告.pdf");  // raw GBK name

  struct Case {
    const char* raw;
    const char* type;
    std::optional<std::string> subtype;
  } types[] = {
      {" text\r\n", "text", std::nullopt},
      {" text; charset=gbk", "text", std::nullopt},
      {" Text / HTML ; x=y", "Text", "HTML"},
      {" image/", "image", ""},
  };
  for (const auto& t : types) {
    auto m = header_text::media_type(t.raw);
    EXPECT_EQ(m.type, t.type) << t.raw;
    EXPECT_EQ(m.subtype, t.subtype) << t.raw;
  }
}

TEST(MailCharsets, NoTextIsDropped) {
  struct Case {
    std::string bytes;
    std::optional<std::string_view> label;
    std::string text;
  } cases[] = {
      {"\xb4\xfa\xb8\xd5\xb6\x6c\xa5\xf3\xa4\xba\xae\x65", "Big5", "測試郵件內容"},
      {"\xb4\xfa\xb8\xd5", "big5", "測試"},
      {"Envoy\xc3\xa9 par", "us-ascii", "Envoyé par"},
      {"Envoy\xc3\xa9 par", std::nullopt, "Envoyé par"},
      {"\xd3\xca\xbc\xfe", "x-unknown", "邮件"},                  // unknown label: GB18030 reads it
      {"\xd3\xca\xbc\xfe", "GB2312", "邮件"},
      {"ok \xff\xfe end", "utf-8", "ok \xEF\xBF\xBD\xEF\xBF\xBD end"},  // one mark per broken sequence
      {"ok \xff end", std::nullopt, "ok \xEF\xBF\xBD end"},          // neither UTF-8 nor GB18030
      {std::string("before\0after", 12), "utf-8", "beforeafter"},
      {std::string("a\0b", 3), "UTF-16LE", "a\xEF\xBF\xBD"},  // odd length: the cut-off unit is marked
      {"caf\xe9", "ISO-8859-1", "café"},
      {"\xb1\xa8", "gb2312", "报"},
      {"\xb1", "gb2312", "\xEF\xBF\xBD"},  // cut off by the end
  };
  for (const auto& c : cases)
    EXPECT_EQ(charset::text(c.bytes, c.label), c.text) << c.bytes << " / " << c.label.value_or("(none)");
  const std::string truncated = "\xCA\xAF\xCA\xD2\xCA\xAB\xCA\xBF\xCA\xA9\xCA";  // 石室诗士施 and half of 氏
  const std::string utf8 = "\xE5\xBC\xA0\xE4\xB8\x89\xE6\x9D\x8E\xE5\x9B\x9B";  // 张三李四
  const std::optional<std::string> big5 = "BIG5-HKSCS";
  struct Declared {
    std::string bytes;
    std::optional<std::string_view> label;
    const std::optional<std::string>& declared;
    std::string text;
  } declared_cases[] = {
      {truncated, std::nullopt, std::nullopt, "石室诗士施\xEF\xBF\xBD"},  // only cut at the end: GB18030
      // GBK pairs that are also two-byte UTF-8 sequences (ʯ, ʫ, ʿ, ʩ) do not make it UTF-8
      {truncated + "\r\n", std::nullopt, std::nullopt, "石室诗士施\xEF\xBF\xBD\r\n"},
      {"\xCA\xAF\xCA\xD2\xFF\xCA\xAB\xCA\xBF", std::nullopt, std::nullopt, "石室\xEF\xBF\xBD诗士"},  // one mark
      {"\xE5\xBC\xA0\xE4\xB8\x89\xFF\xE6\x9D\x8E\xE5\x9B\x9B", std::nullopt, std::nullopt, "张三\xEF\xBF\xBD李四"},
      {utf8, "gb2312", std::nullopt, "张三李四"},  // a GB label on text that is surely UTF-8
      {"\xC3\xA9", "gbk", std::nullopt, "茅"},     // valid UTF-8 too, but one short sequence: GB18030
      {"\xBEi\xBC\xD6", std::nullopt, big5, "養樂"},  // an unlabelled part in a message that declares Big5
      {"\xBEi\xBC\xD6", "us-ascii", big5, "養樂"},
      {utf8, std::nullopt, big5, "张三李四"},
      {"\x81\x40\xD6\xD0", std::nullopt, big5, "丂中"},
  };
  for (const auto& c : declared_cases)
    EXPECT_EQ(charset::text(c.bytes, c.label, c.declared), c.text) << c.bytes << " / " << c.label.value_or("(none)");
  struct Label {
    std::optional<std::string_view> label;
    std::optional<std::string> declared;
  } labels[] = {
      {"big5", "BIG5-HKSCS"}, {"ISO-8859-1", "WINDOWS-1252"}, {"gb2312", "GB18030"}, {"us-ascii", std::nullopt},
      {"utf-8", std::nullopt}, {"UTF-16", std::nullopt}, {"utf-7", std::nullopt}, {"x-unknown", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& l : labels) EXPECT_EQ(charset::declared(l.label), l.declared) << l.label.value_or("(none)");
  EXPECT_EQ(charset::canonical("UTF-8//TRANSLIT"), std::nullopt);
  EXPECT_EQ(charset::canonical("GBK"), "GB18030");
  EXPECT_EQ(charset::canonical("no-such-charset"), std::nullopt);
}

}  // namespace
}  // namespace quillmere::email
