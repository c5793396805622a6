// Charset labels read as mail clients read them: ISO-2022-JP and Shift_JIS with the Windows extensions
// and half-width katakana, Korean and Big5 labels with their extended sets, Latin-1 labels as
// Windows-1252; one U+FFFD per unreadable character without shifting what follows; UTF-8 cut off at its
// end; replacement characters already in a text that are no sign of UTF-8.
#include "email/charset.hpp"

#include <gtest/gtest.h>

#include "email/header_text.hpp"

namespace quillmere::email {
namespace {

struct Case {
  std::string bytes;
  std::string label;
  std::string text;
};

void expect_all(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(charset::text(c.bytes, c.label), c.text) << c.label << ": " << c.bytes;
}

TEST(MailCharsetLabels, Iso2022JpWithWindowsExtensionsAndHalfWidthKatakana) {
  expect_all({
      {"\x1b$B2q5D$N7o!'-!K\\<R-\";Y<R!\"-j;3ED>&;v!#\x1b(B", "iso-2022-jp", "会議の件：①本社②支社、㈱山田商事。"},
      {"\x1b$B%F%9%H-!\x1b(B", "ISO-2022-JP", "テスト①"},
      {"\x1b$B'('%-b\x1b(B41", "iso-2022-jp", "ЖД№41"},
      {"\x1b$B|q\x1b(B \x1b$@y!\x1b(B", "csISO2022JP", "ⅰ 纊"},  // IBM rows, after ESC $ @ too
      {"(=\x1b(I_\x1b$B&X\x1b(I_\x1b(B)\x1b(II\x1b(B", "iso-2022-jp", "(=ﾟωﾟ)ﾉ"},
      {"\x1b(I6@6E\x1b$B$N%F%9%H$G$9!#\x1b(B", "iso-2022-jp", "ｶﾀｶﾅのテストです。"},
      {"a\x0e" "6@6E\x0f" "b", "iso-2022-jp", "aｶﾀｶﾅb"},  // SO and SI
      {"\x1b(J\\~\x1b(B", "iso-2022-jp", "\\~"},           // JIS-Roman read as ASCII, as Windows does
      {"\x1b$B$\"\r\n$\"\x1b(B", "iso-2022-jp", "あ\r\nあ"},  // line breaks inside a two-byte run
      // what cannot be read costs one mark and never shifts the pairs after it
      {"\x1b$B$\")!$\"$$\x1b(B", "iso-2022-jp", "あ\xEF\xBF\xBDあい"},  // an undefined pair (row 9)
      {"\x1b$B$\"$\x1b(Bx", "iso-2022-jp", "あ\xEF\xBF\xBDx"},         // a lone byte before an escape
      {"\x1b$B$\"$", "iso-2022-jp", "あ\xEF\xBF\xBD"},                 // cut off by the end
      {"\x1b(Ia\x1b(B", "iso-2022-jp", "\xEF\xBF\xBD"},                // no katakana there
      {"a\x1bZb", "iso-2022-jp", "a\xEF\xBF\xBDZb"},                   // an unknown escape
      {"a\xA4\xA2" "b", "iso-2022-jp", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},  // 8-bit bytes
  });
  EXPECT_EQ(header_text::unstructured(" =?iso-2022-jp?B?GyRCJUYlOSVILSEbKEI=?="), "テスト①");
  EXPECT_EQ(header_text::unstructured(" =?ISO-2022-JP?B?GyhJNkA2RRsoQg==?= =?ISO-2022-JP?B?GyRCJE4bKEI=?="), "ｶﾀｶﾅの");
}

TEST(MailCharsetLabels, ShiftJisLabelsReadAsWindowsShiftJis) {
  const std::string meeting = "\x87\x40\x89\xEF\x8B\x63\x8E\xBA\x81\x41\x87\x8A\x8E\x52\x93\x63\x8F\xA4\x8E\x96";
  expect_all({
      {meeting, "Shift_JIS", "①会議室、㈱山田商事"},
      {meeting, "shift-jis", "①会議室、㈱山田商事"},
      {meeting, "sjis", "①会議室、㈱山田商事"},
      {meeting, "ms_kanji", "①会議室、㈱山田商事"},
      {meeting, "x-sjis", "①会議室、㈱山田商事"},
      {meeting, "windows-31j", "①会議室、㈱山田商事"},
      {"\x84\x47\x84\x44\x87\x82" "41", "shift_jis", "ЖД№41"},
      {"\xB6\xC0\xB6\xC5\x82\xCC", "shift_jis", "ｶﾀｶﾅの"},
      {"\xEE\xEF\xFA\x40\xED\x40", "shift_jis", "ⅰⅰ纊"},  // both places of the IBM characters
      {"\x82\xA0\x85\x40\x82\xA0", "shift_jis", "あ\xEF\xBF\xBDあ"},  // an undefined pair: one mark, "@" taken
      {"\x82\xA0\x85\x20\x82\xA0", "shift_jis", "あ\xEF\xBF\xBD あ"},  // no trail byte after the lead
      {"a\xFF" "b", "shift_jis", "a\xEF\xBF\xBD" "b"},
      {"\x82\xA0\x82", "shift_jis", "あ\xEF\xBF\xBD"},
  });
  EXPECT_EQ(header_text::unstructured(" =?shift_jis?B?h0CJ74tjjrqBQYeKjlKTY4+kjpY=?="), "①会議室、㈱山田商事");
}

TEST(MailCharsetLabels, KoreanBig5AndGbLabelsReadTheirExtendedSets) {
  expect_all({
      {"\x8C\x63", "euc-kr", "똠"},  // a Windows-949 syllable KS X 1001 lacks
      {"\x8C\x63", "ks_c_5601-1987", "똠"},
      {"\x8C\x63", "korean", "똠"},
      {"\xB0\xA1\x80\x41\xB0\xA1", "euc-kr", "가\xEF\xBF\xBD" "A가"},  // 0x80 leads nothing: "A" stays
      {"\x95\xDA", "big5", "啱"},                                      // HKSCS
      {"\x95\xDA", "cn-big5", "啱"},
      {"\xBEi\x81\x40\xBC\xD6", "big5", "養\xEF\xBF\xBD樂"},  // an undefined pair
      {"\xD3\xCA\xBC\xFE", "gbk", "邮件"},
  });
  EXPECT_EQ(charset::declared(std::string_view("big5")), "BIG5-HKSCS");
  EXPECT_EQ(charset::declared(std::string_view("euc-kr")), "CP949");
  EXPECT_EQ(charset::declared(std::string_view("iso-2022-jp")), "ISO-2022-JP");
}

TEST(MailCharsetLabels, Latin1LabelsReadAsWindows1252) {
  const std::string priced = "It\x92s \x93quoted\x94 \x96 costs \x80 5.";
  expect_all({
      {priced, "iso-8859-1", "It’s “quoted” – costs € 5."},
      {priced, "ISO_8859-1", "It’s “quoted” – costs € 5."},
      {priced, "latin1", "It’s “quoted” – costs € 5."},
      {priced, "l1", "It’s “quoted” – costs € 5."},
      {priced, "windows-1252", "It’s “quoted” – costs € 5."},
      {priced, "cp1252", "It’s “quoted” – costs € 5."},
      {"caf\xE9 \xFF", "iso-8859-1", "café ÿ"},
      {"\x81\x8D\x8F\x90\x9D", "iso-8859-1", "\u0081\u008D\u008F\u0090\u009D"},  // undefined in 1252: as Latin-1
  });
  EXPECT_EQ(header_text::unstructured(" =?iso-8859-1?Q?It=92s_=80_5?="), "It’s € 5");
  // 8-bit bytes under an ASCII label keep the unlabelled rule: UTF-8, the message's charset, GB18030
  EXPECT_EQ(charset::text(priced, "us-ascii"), charset::unlabelled(priced));
  EXPECT_EQ(charset::text(priced, "us-ascii", charset::declared(std::string_view("iso-8859-1"))),
            "It’s “quoted” – costs € 5.");
  EXPECT_EQ(header_text::unstructured(" It\x92s", charset::declared(std::string_view("latin1"))), "It’s");
}

TEST(MailCharsetLabels, Utf8CutOffAtItsEndStaysUtf8) {
  const std::string budget = "2024\xE5\xB9\xB4\xE5\xBA\xA6\xE9\xA2\x84\xE7\xAE\x97\xE6\x8A\xA5\xE5\x91\x8A"
                             "\xE8\xAF\xB4\xE6\x98";  // 2024年度预算报告说明, one byte short
  const std::string card = "\xD0\x9A\xD0\xB0\xD1\x80\xD1\x82\xD0\xBE\xD1\x87\xD0\xBA\xD0\xB0 \xD0";  // Карточка + cut
  const std::string shown_budget = "2024年度预算报告说\xEF\xBF\xBD";
  EXPECT_EQ(charset::unlabelled(budget), shown_budget);
  EXPECT_EQ(charset::unlabelled(card), "Карточка \xEF\xBF\xBD");
  EXPECT_EQ(charset::text(budget, "gb2312"), shown_budget);  // the GB-label rule takes it too
  EXPECT_EQ(header_text::parameter_text(budget + ".pdf"), "2024年度预算报告说\xEF\xBF\xBD.pdf");  // cut inside
  EXPECT_EQ(header_text::parameter_text(budget), shown_budget);
  // too little of it to be surely UTF-8: the GB18030 rule stays
  const std::string short_cut = "\xE5\xBC\xA0\xE4\xB8";
  EXPECT_EQ(charset::unlabelled_reading(short_cut), "GB18030");
  EXPECT_EQ(charset::unlabelled_reading(std::string("\xCA\xAF\xCA\xD2\xCA\xAB\xCA\xBF\xCA\xA9\xCA")), "GB18030");
}

TEST(MailCharsetLabels, ReplacementCharactersAreNoSignOfUtf8) {
  const std::string marks = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
  expect_all({
      {marks + "\xD0\xB4", "gbk", "锟斤拷锟斤拷写"},  // read as GBK, as the label says
      {marks + "\xD0\xB4", "gb2312", "锟斤拷锟斤拷写"},
      {marks + "\xE5\xBC\xA0\xE4\xB8\x89", "gbk", marks + "张三"},  // real UTF-8 beside them still is UTF-8
  });
  EXPECT_EQ(charset::unlabelled(marks + "\xD0\xB4"), marks + "д");  // valid UTF-8 without a label stays UTF-8
}

}  // namespace
}  // namespace quillmere::email
