// The message list against the opened message through a real dovecot: a row gives the subject, sender
// and attachment mark its detail gives, also where the fetched header fields alone read otherwise (the
// charset a multipart message names only in its text part, a line of blanks that ends the header), and
// listing such a message does not mark it read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "email_commands_fixture.hpp"

namespace quillmere::email {
namespace {

using nlohmann::json;

// The head must end in CRLF, since the Content-Type field is appended straight to it. The last
// argument is more than a type: it carries the text part's type value, the empty line and the
// body, so the caller can name a charset there that the message's own header never mentions. A
// small base64 PDF part always follows.
std::string multipart(const std::string& head, const std::string& type, const std::string& text_bytes) {
  return head + "Content-Type: " + type + "; boundary=b\r\n\r\n--b\r\nContent-Type: " + text_bytes +
         "\r\n--b\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
         "JVBERg==\r\n--b--\r\n";
}

// The from_name is what the list shows, not the raw display name: a sender without a name is
// expected as its address, and a message without From as the placeholder text.
struct RowCase {
  const char* what;
  std::string raw;
  const char* subject;
  const char* from_name;
  bool has_attachments;
};

TEST_F(EmailCommands, ListRowReadsAsTheOpenedMessage) {
  const std::vector<RowCase> cases = {
      {"raw Big5 subject, charset in the text part",
       multipart("Subject: \xbe\x69\xbc\xd6\xa6\x68\xbd\x75\xa4\x57\xad\x71\xc1\xca\r\nFrom: shop@x.test\r\n",
                 "multipart/mixed", "text/plain; charset=big5\r\n\r\n\xa4\xa4\xa4\xe5\r\n"),
       "養樂多線上訂購", "shop@x.test", true},
      {"raw Latin-1 subject and sender, charset in the text part",
       multipart("Subject: Fr\xf6sche\r\nFrom: J\xfcrgen <j@x.test>\r\n", "multipart/alternative",
                 "text/plain; charset=iso-8859-1\r\n\r\nGr\xfc\xdf\x65\r\n"),
       "Frösche", "Jürgen", false},
      {"a line of blanks ends the header before the preamble",
       "Subject: blanks\r\nFrom: c@x.test\r\nContent-Type: multipart/mixed; boundary=b\r\n \r\n"
       "--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
       "--b\r\nContent-Type: image/png; name=x.png\r\n\r\nxx\r\n--b--\r\n",
       "blanks", "c@x.test", true},
      {"a tab line ends the header before a preamble line",
       "Subject: tab\r\nContent-Type: multipart/mixed; boundary=b\r\n\t\r\nThis is a multipart message\r\n"
       "--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
       "--b\r\nContent-Type: image/png; name=x.png\r\n\r\nxx\r\n--b--\r\n",
       "tab", "(未知发件人)", true},
      {"a plain message, read from its header block",
       "Subject: =?UTF-8?B?5L2g5aW9?=\r\nFrom: =?UTF-8?B?5byg5LiJ?= <z@x.test>\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\nbody\r\n",
       "你好", "张三", false},
  };
  // The order of saving matters: the loop below takes UID 1 for the first case, UID 2 for the
  // second and so on, so the mailbox must start empty and a failed save must stop the test.
  for (const auto& c : cases) ASSERT_TRUE(server.save(user, "INBOX", c.raw)) << c.what;
  auto rows = list_rows();
  const std::uint32_t validity = uidvalidity();
  // With the current UIDVALIDITY and a last UID of 0, all the saved messages count as new, so the
  // sync result can be compared row by row with the listing.
  json sync = ok("email_sync_folder", account({{"folder", "INBOX"}, {"knownUidvalidity", validity}, {"lastUid", 0}}));
  ASSERT_EQ(sync["new_messages"].size(), cases.size());
  for (std::uint32_t uid = 1; uid <= cases.size(); ++uid) {
    const RowCase& c = cases[uid - 1];
    const json& row = rows[uid];
    // listing took the whole message without setting \Seen
    EXPECT_EQ(flags(uid).find("\\Seen"), std::string::npos) << c.what;
    json detail = ok("email_fetch_message_peek", account({{"folder", "INBOX"}, {"uid", uid}}));
    const std::string detail_sender =
        !detail["from_name"].get<std::string>().empty()   ? detail["from_name"].get<std::string>()
        : !detail["from_email"].get<std::string>().empty() ? detail["from_email"].get<std::string>()
                                                            : "(未知发件人)";
    EXPECT_EQ(row["subject"], c.subject) << c.what;
    EXPECT_EQ(detail["subject"], c.subject) << c.what;
    EXPECT_EQ(row["from_name"], c.from_name) << c.what;
    EXPECT_EQ(detail_sender, c.from_name) << c.what;
    EXPECT_EQ(row["from_email"], detail["from_email"]) << c.what;
    EXPECT_EQ(row["has_attachments"], c.has_attachments) << c.what;
    if (c.has_attachments) EXPECT_FALSE(detail["attachments"].empty()) << c.what;
    // the row's size is still its header block's
    EXPECT_LT(row["size"].get<std::uint32_t>(), c.raw.size()) << c.what;
    // The entry is looked up by UID, so the test does not depend on the order in which the sync
    // returns messages. The pointer stays null if the UID is missing, and the assertion after the
    // loop stops the test before it is dereferenced.
    const json* synced = nullptr;
    for (const auto& m : sync["new_messages"])
      if (m["uid"] == uid) synced = &m;
    ASSERT_NE(synced, nullptr) << c.what;
    EXPECT_EQ((*synced)["subject"], row["subject"]) << c.what;
    EXPECT_EQ((*synced)["from_name"], row["from_name"]) << c.what;
    EXPECT_EQ((*synced)["has_attachments"], row["has_attachments"]) << c.what;
  }
}

}  // namespace
}  // namespace quillmere::email
