// Shapes of real mail that the parser alone reads wrongly: base64 without its "=" fill, attached messages
// in multiparts that are never closed or in parts without an empty line after their header, digest
// entries without a header of their own, header blocks ended or begun by a line of blanks, the root
// of a multipart/related named by "start", a Content-Type with a blank for its slash and a short
// numeric zone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "email/mime.hpp"
#include "email/records.hpp"

namespace quillmere::email {
namespace {

// The parts must bring their own "--b" delimiters, and the closing "--b--" is not added, so a
// caller can leave the multipart open on purpose. The result starts with the Content-Type field,
// so more header fields can be put in front of it.
std::string multipart(std::string_view parts, std::string_view type = "mixed") {
  return fmt::format("Content-Type: multipart/{}; boundary=b\r\n\r\n{}", type, parts);
}

// Gives one string per attachment, the type, a blank and the bytes, in the order found. An empty
// attachment therefore keeps the trailing blank, as in "image/gif ". A message that does not parse
// gives a marker that matches no expected list, so the comparison fails without reading a null
// message.
std::vector<std::string> contents(const std::string& raw) {
  ParsedMessage message = parse_message(raw);
  std::vector<std::string> out;
  if (!message) return {"<no message>"};
  for (const auto& a : message_parts(message.get()).attachments) out.push_back(a.mime_type + " " + a.content);
  return out;
}

// Four symbols hold three bytes, so three left over hold two bytes and two left over hold one.
// "YWLkvaA" gives 61 62 E4 from "YWLk" and BD A0 from "vaA", which is "ab你"; losing the tail would
// cut the character in half. In "YWJjZB" the last two symbols hold 12 bits: eight make "d" and the
// other four are dropped. A single symbol left over has six bits, too few for a byte.
TEST(MailShapes, Base64WithoutFillIsDecodedWhole) {
  struct Case {
    const char* what;
    std::string raw;
    const char* text;
    std::vector<std::string> attachments;
  } cases[] = {
      {"three symbols over", "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\nYWLkvaA\r\n",
       "ab你", {}},
      {"two symbols over, no line break", "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\nYeS9oA",
       "a你", {}},
      {"an attachment over lines",
       multipart("--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n--b\r\nContent-Type: image/png\r\n"
                 "Content-Transfer-Encoding: base64\r\n\r\niVBO\r\nRw0\r\n--b--\r\n"),
       "hi", {"image/png \x89PNG\r"}},
      {"the fill ends the contents", "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\nYQ==YWJj\r\n",
       "a", {}},
      {"a lone last symbol holds no byte", "Content-Type: text/plain\r\nContent-Transfer-Encoding: BASE64\r\n\r\nYWJjZ\r\n",
       "abc", {}},
      {"stray bits in the last symbol", "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\nYWJjZB\r\n",
       "abcd", {}},
  };
  for (const auto& c : cases) {
    ParsedMessage message = parse_message(c.raw);
    ASSERT_TRUE(message) << c.what;
    EXPECT_EQ(build_detail(message.get(), 1).body_text, c.text) << c.what;
    // The raw text is parsed a second time here, apart from the message whose body was checked
    // above.
    EXPECT_EQ(std::vector<std::string>(contents(c.raw)), c.attachments) << c.what;
  }
}

// Each attached message holds its own bytes only, as sent.
TEST(MailShapes, AttachedMessagesEndWhereTheirPartEnds) {
  // The line break before a delimiter belongs to the delimiter, not to the part. So the expected
  // contents drop the last two bytes where a "--b" or "--o" line follows directly, and keep them
  // where the message simply ends or where an extra CRLF stands before the delimiter, as after the
  // first digest entry.
  const std::string inner1 = "Subject: one\r\n\r\nfirst\r\n";
  const std::string inner2 = "Subject: two\r\n\r\nsecond\r\n";
  struct Case {
    const char* what;
    std::string raw;
    std::vector<std::string> attachments;
  } cases[] = {
      {"a multipart never closed",
       multipart("--b\r\nContent-Type: message/rfc822\r\n\r\n" + inner1 + "--b\r\nContent-Type: message/rfc822\r\n\r\n" +
                 inner2),
       {"message/rfc822 " + inner1.substr(0, inner1.size() - 2), "message/rfc822 " + inner2}},
      {"an inner multipart never closed",
       "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\nContent-Type: multipart/mixed; boundary=i\r\n\r\n"
       "--i\r\nContent-Type: message/rfc822\r\n\r\n" + inner1 +
           "--o\r\nContent-Type: application/pdf\r\n\r\npdf\r\n--o--\r\n",
       {"message/rfc822 " + inner1.substr(0, inner1.size() - 2), "application/pdf pdf"}},
      {"no empty line after the part's header",
       multipart("--b\r\nContent-Type: message/rfc822\r\n--b\r\nContent-Type: application/pdf\r\n\r\npdf\r\n"
                 "--b\r\nContent-Type: message/rfc822\r\n\r\n" + inner2 + "--b--\r\n"),
       {"message/rfc822 ", "application/pdf pdf", "message/rfc822 " + inner2.substr(0, inner2.size() - 2)}},
      {"empty parts before it (the first is the text), and no part between two delimiters",
       multipart("--b\r\n\r\n--b\r\n--b\r\nContent-Type: image/gif\r\n\r\n--b\r\nContent-Type: message/rfc822\r\n\r\n" +
                 inner1 + "--b--\r\n"),
       {"image/gif ", "message/rfc822 " + inner1.substr(0, inner1.size() - 2)}},
      {"a digest's entries without a header",
       multipart("--b\r\n\r\n" + inner1 + "\r\n--b\r\n\r\n" + inner2 + "--b--\r\n", "digest"),
       {"message/rfc822 " + inner1, "message/rfc822 " + inner2.substr(0, inner2.size() - 2)}},
      {"a digest entry with a type of its own",
       multipart("--b\r\nContent-Type: text/plain\r\n\r\nnote\r\n--b\r\n\r\n" + inner1 + "--b--\r\n", "digest"),
       {"message/rfc822 " + inner1.substr(0, inner1.size() - 2)}},
  };
  for (const auto& c : cases) EXPECT_EQ(contents(c.raw), c.attachments) << c.what;

  // An entry whose first line is no header: the parser reads on past the delimiter into the next entry,
  // and the bytes of that reading are the message it gives, never those of two parts and a delimiter.
  const std::vector<std::string> misread =
      contents(multipart("--b\r\n#\r\nbody0\r\n--b\r\n\r\nSubject: two\r\n\r\nbody2\r\n--b--\r\n", "digest"));
  // Stops the test before the element is read if the list is empty.
  ASSERT_EQ(misread.size(), 1u);
  EXPECT_THAT(misread[0], ::testing::HasSubstr("body2"));
  EXPECT_THAT(misread[0], ::testing::Not(::testing::HasSubstr("--b")));

  // Index 4 is the digest whose two entries have no header of their own; a case inserted before it
  // would shift this. The names are checked here because contents() leaves them out: they come
  // from the Subject of the attached message, "one" giving "one.eml".
  ParsedMessage digest = parse_message(cases[4].raw);
  ASSERT_TRUE(digest);
  const EmailDetail d = build_detail(digest.get(), 1);
  ASSERT_EQ(d.attachments.size(), 2u);
  EXPECT_EQ(d.attachments[0].filename, "one.eml");
  EXPECT_EQ(d.attachments[1].filename, "two.eml");
}

TEST(MailShapes, HeaderBlocksWithLinesOfBlanksReadAsPythonReadsThem) {
  struct Case {
    const char* what;
    std::string raw;
    const char* subject;
    const char* from;
    const char* text;
  } cases[] = {
      {"blanks end the block", "Subject: a\r\nFrom: x@y.test\r\n   \r\nHello\r\nline 2\r\n", "a", "x@y.test",
       "Hello\r\nline 2\r\n"},
      {"blanks, LF only", "Subject: a\n \t\nHello\n", "a", "", "Hello\n"},
      {"blanks between fields", "Subject: a\r\n  \r\nFrom: x@y.test\r\n\r\nbody", "a", "x@y.test", "body"},
      {"blanks first", "   \r\nSubject: a\r\nFrom: x@y.test\r\n\r\nbody", "a", "x@y.test", "body"},
      {"blanks end a part's header",
       "Subject: a\r\n" + multipart("--b\r\nContent-Type: text/plain\r\n \r\nfirst\r\nsecond\r\n--b--\r\n"), "a", "",
       "first\r\nsecond"},
      {"blanks begin a part's header",
       "Subject: a\r\n" + multipart("--b\r\n  \r\nContent-Type: text/plain\r\n\r\nbody\r\n--b--\r\n"), "a", "", "body"},
  };
  for (const auto& c : cases) {
    ParsedMessage message = parse_message(c.raw);
    ASSERT_TRUE(message) << c.what;
    const EmailDetail d = build_detail(message.get(), 1);
    EXPECT_EQ(d.subject, c.subject) << c.what;
    EXPECT_EQ(d.from_email, c.from) << c.what;
    EXPECT_EQ(d.body_text, c.text) << c.what;
    // The summary is built from the raw bytes and the detail from the parsed message, so both ways
    // of reading must treat the line of blanks alike.
    EXPECT_EQ(build_summary(c.raw, 1, false, std::nullopt).subject, c.subject) << c.what;
  }
  // an attached message whose header is mended for reading is saved as it came
  const std::string sent = "Subject: in\r\n  \r\nbody\r\n";
  // Both levels need mending here: the outer header begins with blanks and the inner one ends with
  // them. The contents must still hold the inner line of two blanks, and lose just the CRLF that
  // belongs to the closing delimiter.
  const std::string raw = "   \r\nSubject: a\r\n" + multipart("--b\r\nContent-Type: message/rfc822\r\n\r\n" + sent + "--b--\r\n");
  EXPECT_EQ(contents(raw), std::vector<std::string>{"message/rfc822 " + sent.substr(0, sent.size() - 2)});
  // The file name shows that the inner Subject was read, although the saved bytes were left
  // unmended.
  EXPECT_EQ(build_detail(parse_message(raw).get(), 1).attachments.at(0).filename, "in.eml");
}

TEST(MailShapes, RelatedRootTextTypeWithABlankAndShortZones) {
  // The root is the second part, so taking the first by default would fail. "start" says "Root@x"
  // and the part's Content-ID "root@x": the match must ignore case.
  const std::string related =
      "Content-Type: multipart/related; boundary=b; start=\"<Root@x>\"\r\n\r\n"
      "--b\r\nContent-Type: text/html\r\nContent-ID: <part@x>\r\n\r\n<p>part</p>\r\n"
      "--b\r\nContent-Type: text/html\r\nContent-ID: <root@x>\r\n\r\n<p>root</p>\r\n--b--\r\n";
  ParsedMessage message = parse_message(related);
  ASSERT_TRUE(message);
  EmailDetail d = build_detail(message.get(), 1);
  EXPECT_EQ(d.body_html, "<p>root</p>");
  ASSERT_EQ(d.attachments.size(), 1u);
  EXPECT_EQ(d.attachments[0].mime_type, "text/html") << "the other part is listed, in its place";
  // "start" naming no part: the first part is the root
  std::string unnamed = related;
  // The search is case-sensitive, so it finds the "start" parameter and not the Content-ID
  // "root@x".
  unnamed.replace(unnamed.find("Root@x"), 6, "none@x");
  message = parse_message(unnamed);
  EXPECT_EQ(build_detail(message.get(), 1).body_html, "<p>part</p>");

  struct Type {
    const char* content_type;
    // Also decides which check runs below: "text/plain" means the part is expected in the body
    // text, anything else means it is expected as an attachment. "image" alone keeps its type with
    // an empty subtype, while "image  png" is expected to be read as text.
    const char* mime_type;
  } types[] = {{"text plain", "text/plain"}, {"image  png; name=a", "text/plain"}, {"image", "image/"}};
  for (const auto& t : types) {
    const std::string raw = multipart(fmt::format("--b\r\nContent-Type: text/html\r\n\r\nh\r\n--b\r\nContent-Type: {}\r\n\r\nx\r\n--b--\r\n",
                                                  t.content_type));
    message = parse_message(raw);
    ASSERT_TRUE(message);
    d = build_detail(message.get(), 1);
    const bool text = std::string_view(t.mime_type) == "text/plain";
    EXPECT_EQ(d.body_text, text ? "x" : "") << t.content_type;
    if (!text) EXPECT_EQ(d.attachments.at(0).mime_type, t.mime_type) << t.content_type;
  }
  // The charset parameter must survive the mended type: B4 FA is "測" in Big5 but another character
  // in GB18030.
  EXPECT_EQ(build_detail(parse_message("Content-Type: text plain; charset=big5\r\n\r\n\xb4\xfa").get(), 1).body_text, "測");

  // 10:00 at -0600 is 16:00 UTC, so 1709632800 for 10:00 GMT plus 21600 gives 1709654400. At +0800
  // it is 02:00 UTC, 28800 less, which gives 1709604000.
  struct Zone {
    const char* date;
    std::int64_t unix_seconds;
  } zones[] = {
      {"Tue, 05 Mar 2024 10:00:00 -600", 1709654400},
      {"Tue, 05 Mar 2024 10:00:00 +800 (CST)", 1709604000},
      {"5 Mar 2024 10:00 -600", 1709654400},
      {"Tue, 05 Mar 2024 10:00:00 -0600", 1709654400},
      {"Tue, 05 Mar 2024 10:00:00 GMT", 1709632800},
  };
  for (const auto& z : zones) {
    // The summary gets the header block alone, and the detail gets the same block with a one-byte
    // body, so the zone is checked on both paths.
    const std::string header = fmt::format("Date: {}\r\nSubject: s\r\n\r\n", z.date);
    EXPECT_EQ(build_summary(header, 1, false, std::nullopt).date, z.unix_seconds) << z.date;
    EXPECT_EQ(build_detail(parse_message(header + "x").get(), 1).date, z.unix_seconds) << z.date;
  }
}

}  // namespace
}  // namespace quillmere::email
