// The response grammar on bytes: line and literal cutting with its bounds, tags and tagged status,
// LIST lines by the grammar, SELECT/STATUS answers and the FETCH line parsers.
#include "email/wire.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace quillmere::email {
namespace {

// Follows one response through the buffer: a line split between two pieces, then a literal taken
// by its byte count, then the rest of the line after it.
TEST(ImapWire, ReadBufferCutsLinesAcrossPiecesAndKeepsLiteralBytesRaw) {
  ReadBuffer b;
  // The piece ends between CR and LF, so the line is not complete yet. NeedMore is a normal result
  // and not an error, and the bytes stay buffered for the next append.
  b.append("* 1 FETCH (BODY[] {5}\r");
  auto first = b.take_line();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<ReadBuffer::NeedMore>(*first));
  // The explicit length is needed because the data contains a zero byte, where a plain C string
  // would end.
  b.append(std::string_view("\n\xff\x00\r\nx)\r\n", 10));
  auto line = b.take_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(std::get<std::string>(*line), "* 1 FETCH (BODY[] {5}\r\n");
  // Nine bytes are left after the line, so a request for ten gives nothing. It must not consume
  // any either, or the five-byte take below would come up short.
  EXPECT_FALSE(b.take_bytes(10));
  auto literal = b.take_bytes(5);
  ASSERT_TRUE(literal);
  // The literal holds a byte that is not valid UTF-8, a zero and a line break. None of them may be
  // checked, cut or changed, since a literal is defined by its length alone.
  EXPECT_EQ(*literal, std::string("\xff\x00\r\nx", 5));
  EXPECT_EQ(std::get<std::string>(*b.take_line()), ")\r\n");
}

TEST(ImapWire, ReadBufferRefusesBadUtf8AndEndlessLines) {
  ReadBuffer b;
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue one, so the line fails the
  // encoding check.
  b.append("* OK \xc3\x28\r\n* OK next\r\n");
  auto bad = b.take_line();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("响应编码错误: ")) << bad.error();
  EXPECT_EQ(std::get<std::string>(*b.take_line()), "* OK next\r\n");  // the bad line was consumed

  ReadBuffer endless;
  // One byte over the limit with no line break. Answering NeedMore here would let a peer that
  // never ends its line grow the buffer without bound.
  endless.append(std::string(kMaxLineBytes + 1, 'a'));
  auto r = endless.take_line();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "读取服务器响应失败: 响应行过长");
}

TEST(ImapWire, TagsCountFromThreeDigits) {
  EXPECT_EQ(format_tag(1), "A001");
  EXPECT_EQ(format_tag(999), "A999");
  // Three digits are a minimum width, so the number grows to four instead of being cut or starting
  // over.
  EXPECT_EQ(format_tag(1000), "A1000");
}

TEST(ImapWire, OnlyTheTaggedStatusWordDecides) {
  struct Case {
    const char* line;
    bool ok;
  } cases[] = {
      {"A019 OK done\r\n", true},   {"A019 ok\r\n", true},          {"A019 NO Mailbox doesn't exist\r\n", false},
      {"A019 BAD OK \r\n", false},  {"A0190 OK x\r\n", false},      {"* OK [CLOSED] Previous\r\n", false},
      {"A018 OK old tag\r\n", false},
  };
  // The tag is compared as a whole, so "A0190" does not pass for "A019". The word straight after
  // it decides in either case, so the OK in "BAD OK" changes nothing.
  for (const auto& c : cases) EXPECT_EQ(tagged_ok(c.line, "A019"), c.ok) << c.line;
  EXPECT_EQ(last_line("* OK [CLOSED] Previous mailbox closed.\r\nA019 NO Mailbox doesn't exist\r\n"),
            "A019 NO Mailbox doesn't exist\r\n");
}

TEST(ImapWire, LiteralSizeIsTheAnnouncementAtTheLineEnd) {
  EXPECT_EQ(literal_size("* 1 FETCH (RFC822 {470}\r\n"), 470u);
  EXPECT_EQ(literal_size("* 1 FETCH (RFC822 {0}\r\n"), 0u);
  // The plus marks a non-synchronizing literal; the size is read the same way.
  EXPECT_EQ(literal_size("* LIST () \"/\" {3+}\r\n"), 3u);
  // Braces in the middle of a line are ordinary text. Taking them for a literal would make the
  // reader swallow 12 bytes of the following response.
  EXPECT_FALSE(literal_size("* 1 FETCH (X {12} y)\r\n"));
  EXPECT_FALSE(literal_size("* 1 FETCH {}\r\n"));
  EXPECT_FALSE(literal_size("* 1 FETCH {x1}\r\n"));
  // A number too large for the size type gives no result instead of a wrapped, smaller size.
  EXPECT_FALSE(literal_size("* 1 FETCH {99999999999999999999999}\r\n"));
}

TEST(ImapWire, UidAndInternalDateParsers) {
  EXPECT_EQ(parse_uid("* 3 FETCH (UID 42 FLAGS (\\Seen))"), 42u);
  EXPECT_FALSE(parse_uid("* 3 FETCH (FLAGS (\\Seen))"));
  // 4294967296 is 2^32, one more than a 32-bit UID can hold. It is refused, not wrapped to 0.
  EXPECT_FALSE(parse_uid("* 3 FETCH (UID 4294967296)"));
  struct Case {
    const char* line;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"* 1 FETCH (INTERNALDATE \"05-Mar-2024 10:00:00 +0800\" UID 1)", 1709604000},
      {"* 1 FETCH (INTERNALDATE \" 5-Mar-2024 02:00:00 +0000\")", 1709604000},
      {"* 1 FETCH (INTERNALDATE \"05-mar-2024 01:00:00 -0100\")", 1709604000},
      {"* 1 FETCH (INTERNALDATE \"05-Mar-2024 02:00:00\")", 1709604000},
      {"* 1 FETCH (INTERNALDATE \"31-Feb-2024 02:00:00 +0000\")", std::nullopt},
      {"* 1 FETCH (INTERNALDATE \"yesterday\")", std::nullopt},
      {"* 1 FETCH (UID 1)", std::nullopt},
  };
  // The first four lines all mean 02:00 UTC: 10:00 less 8 hours, 02:00 as it is, 01:00 plus 1
  // hour, and a time without a zone, which is read as UTC. 31 February is refused, not rolled over
  // into March.
  for (const auto& c : cases) EXPECT_EQ(parse_internaldate(c.line), c.seconds) << c.line;
}

TEST(ImapWire, QuotingEscapesAndRefusesLineBreaks) {
  // Only the quote and the backslash are escaped, and other text passes unchanged. The surrounding
  // quotes are not part of the result.
  EXPECT_EQ(*quote_imap_string("we\"ird\\name 报告"), "we\\\"ird\\\\name 报告");
  // A line break would end the command early and turn the rest of the value into a new one, so it
  // is an error and not escaped.
  auto r = quote_imap_string("a\nb");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "字段 包含非法的换行字符");
}

TEST(ImapWire, ListLinesAreReadByTheGrammar) {
  // Reduces the parser's three outcomes to folder or nothing; a literal announcement and a skipped
  // line both come out as nullopt. The folder is copied because the variant is local.
  auto folder = [](const char* line) -> std::optional<FolderInfo> {
    auto parsed = parse_list_line(line);
    if (auto* f = std::get_if<FolderInfo>(&parsed)) return *f;
    return std::nullopt;
  };
  struct Case {
    const char* line;
    const char* name;
    const char* path;
  } cases[] = {
      {"* LIST (\\HasNoChildren) \"/\" INBOX\r\n", "INBOX", "INBOX"},
      {"* LIST (\\HasNoChildren) \"/\" Archive/2024\r\n", "2024", "Archive/2024"},
      {"* LIST (\\HasNoChildren) \"/\" \"Sent Items\"\r\n", "Sent Items", "Sent Items"},
      {"* LIST (\\HasNoChildren) \"/\" \"we\\\"ird\"\r\n", "we\"ird", "we\"ird"},
      {"* LIST (\\HasNoChildren) \"/\" &g0l6P3ux-\r\n", "草稿箱", "&g0l6P3ux-"},
      {"* LIST (\\HasNoChildren) \"/\" \"&X1JoYw- &AMQ-rchiv\"\r\n", "归档 Ärchiv", "&X1JoYw- &AMQ-rchiv"},
      {"* LIST (\\HasNoChildren) \"/\" \"&X1JoYw-/&XfJT0ZAB-\"\r\n", "已发送", "&X1JoYw-/&XfJT0ZAB-"},
      {"* LIST (\\HasNoChildren) \"/\" \"AT&T\"\r\n", "AT&T", "AT&T"},  // not the form: as sent
      {"* LIST (\\HasNoChildren) \"/\" \"&AGE-\"\r\n", "&AGE-", "&AGE-"},
      {"* LIST (\\HasNoChildren) \"/\" \"归档\"\r\n", "归档", "归档"},  // a server sending UTF-8
      {"* LIST (\\Noselect) \".\" INBOX.Sent\r\n", "INBOX.Sent", "INBOX.Sent"},
      {"* LIST () NIL Flat\r\n", "Flat", "Flat"},
  };
  for (const auto& c : cases) {
    auto f = folder(c.line);
    ASSERT_TRUE(f) << c.line;
    // The name is the decoded part after the last "/", so "&X1JoYw-/&XfJT0ZAB-" shows as "已发送"
    // while the path stays as sent. "&AGE-" encodes a plain "a", which modified UTF-7 does not
    // allow, so it is left undecoded.
    EXPECT_EQ(f->name, c.name) << c.line;
    EXPECT_EQ(f->path, c.path) << c.line;
  }
  // The folder name follows as a literal, so this line alone yields just its size; the caller has
  // to read those 7 bytes next.
  auto literal = parse_list_line("* LIST () \"/\" {7}\r\n");
  ASSERT_TRUE(std::holds_alternative<ListLiteral>(literal));
  EXPECT_EQ(std::get<ListLiteral>(literal).size, 7u);
  // Other responses, an empty name and broken lines are passed over without an error, so one odd
  // line does not spoil the whole folder list.
  for (const char* skipped : {"* LSUB () \"/\" INBOX\r\n", "* LIST () \"/\" \"\"\r\n", "* LIST broken\r\n",
                              "* LIST (\\X) \"/\"\r\n", "* LIST"})
    EXPECT_TRUE(std::holds_alternative<ListSkip>(parse_list_line(skipped))) << skipped;
}

TEST(ImapWire, SelectAnswerLaterLinesOverwrite) {
  auto s = parse_select_response(
      "* FLAGS (\\Seen)\r\n* 120 EXISTS\r\n* 0 RECENT\r\n* OK [UIDVALIDITY 1709] UIDs valid\r\n"
      "* OK [UIDNEXT 121] Predicted next UID\r\n* 0 EXISTS\r\nA003 OK [READ-WRITE] Select completed.\r\n");
  // The answer reports 120 and later 0, and the last value wins.
  EXPECT_EQ(s.exists, 0u);
  EXPECT_EQ(s.uidvalidity, 1709u);
  EXPECT_EQ(s.uidnext, 121u);
  auto bare = parse_select_response("* 5 EXISTS\r\nA003 OK done\r\n");
  EXPECT_EQ(bare.exists, 5u);
  // A value the server does not send stays 0.
  EXPECT_EQ(bare.uidnext, 0u);
}

TEST(ImapWire, StatusAnswerByNamePairs) {
  struct Case {
    const char* answer;
    InboxStatus status;
  } cases[] = {
      {"* STATUS INBOX (MESSAGES 231 UIDNEXT 44292 UIDVALIDITY 1)\r\nA5 OK\r\n", {1u, 44292u, 231u}},
      {"* STATUS INBOX (uidnext 7 messages 3)\r\nA5 OK\r\n", {std::nullopt, 7u, 3u}},
      {"* STATUS INBOX (MESSAGES x UIDNEXT 9)\r\nA5 OK\r\n", {std::nullopt, 9u, std::nullopt}},
      {"* STATUS INBOX (UIDNEXT 9 MESSAGES)\r\nA5 OK\r\n", {std::nullopt, 9u, std::nullopt}},
  };
  for (const auto& c : cases) {
    // Names are matched in any case and order. A value that is missing or not a number leaves just
    // its own field empty: "MESSAGES x UIDNEXT 9" still yields 9 for UIDNEXT.
    auto r = parse_status_response(c.answer);
    ASSERT_TRUE(r) << c.answer;
    EXPECT_EQ(*r, c.status) << c.answer;
  }
  // A tagged OK without a STATUS line is still an error, and its text quotes the answer without
  // the line break.
  auto missing = parse_status_response("A5 OK [CLIENTBUG] done\r\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "STATUS 响应缺少 STATUS 行: A5 OK [CLIENTBUG] done");
}

}  // namespace
}  // namespace quillmere::email
