// The e-mail commands through the dispatcher against a real dovecot: argument errors, connection test
// and folders, paging a 120-message folder, folder sync after new mail and after an expunge, message
// detail with inline images, the raw-message cache and the read flag as a second client sees it, 8-bit
// header texts in details, list rows and saved names, and attachment downloads with dialogs, name
// clashes and links in the target folder.
#include "email/commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>

#include "email/cache.hpp"
#include "email_commands_fixture.hpp"
#include "email/charset_messages.hpp"
#include "support/linked_folder.hpp"
#include "email/session.hpp"
#include "dispatch/invoke.hpp"
#include "support/dovecot.hpp"
#include "support/test_app.hpp"

namespace quillmere::email {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Dovecot;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The parts nest as mixed{related{alternative{text, HTML}, image}, PDF, PDF}, which gives the
// image index 0 and the PDFs 1 and 2. The HTML names the image as "CID:Logo01" against a
// Content-ID of "logo01", and the contents of the two PDFs differ, so a test can tell which one
// was saved.
constexpr const char* kRichMessage =
    "From: =?UTF-8?B?5byg5LiJ?= <zhang@example.test>\r\n"
    "To: team: a@x.test, \"B\" <b@x.test>;, c@x.test\r\n"
    "Cc: Dan <dan@example.test>\r\n"
    "Subject: =?UTF-8?B?5pyI5oql?=\r\n"
    "Date: Tue, 05 Mar 2024 10:00:00 +0800\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
    "--outer\r\nContent-Type: multipart/related; boundary=\"rel\"\r\n\r\n"
    "--rel\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
    "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nplain body\r\n"
    "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
    "<p><img src=\"CID:Logo01\"> <span style=\"background:url(cid:bg)\">x</span> xcid:logo01</p>\r\n"
    "--alt--\r\n"
    "--rel\r\nContent-Type: image/png\r\nContent-ID: <logo01>\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    "iVBORw0KGgo=\r\n--rel--\r\n"
    "--outer\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n"
    "Content-Disposition: attachment; filename=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    "JVBERi0xLjQ=\r\n"
    "--outer\r\nContent-Type: application/pdf\r\n"
    "Content-Disposition: attachment; filename=\"../report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    "JVBERi0xLjU=\r\n--outer--\r\n";

// Keys are read in the command's own order and the first that fails is reported: the
// email_mark_read case has a bad host and a bad uid, and host is the one named. 4294967296 is
// 2^32, one more than 32 bits hold, and 65536 is one past the last port.
TEST_F(EmailCommands, ArgumentsAreDecodedInOrderAndTheFirstBadKeyIsNamed) {
  struct Case {
    const char* command;
    json args;
    const char* key;
  } cases[] = {
      {"email_fetch_messages", account({{"folder", "INBOX"}, {"pageSize", 5}}), "page"},
      {"email_fetch_message", account({{"folder", "INBOX"}, {"uid", -1}}), "uid"},
      {"email_fetch_message", account({{"folder", "INBOX"}, {"uid", 4294967296LL}}), "uid"},
      {"email_fetch_message", account({{"folder", "INBOX"}, {"uid", "5"}}), "uid"},
      {"email_mark_read", account({{"host", 5}, {"folder", "INBOX"}, {"uid", -1}, {"read", true}}), "host"},
      {"email_test_connection", account({{"port", 65536}}), "port"},
      {"email_test_connection", account({{"useSsl", "yes"}}), "useSsl"},
  };
  for (const auto& c : cases) {
    std::string e = error_of(c.command, c.args);
    EXPECT_THAT(e, StartsWith(fmt::format("invalid args `{}` for command `{}`: ", c.key, c.command))) << c.args.dump();
  }
  // A missing key has a text of its own after the shared opening; it is compared in full here
  // because the loop checks just the opening.
  EXPECT_EQ(error_of("email_fetch_messages", account({{"folder", "INBOX"}, {"pageSize", 5}})),
            "invalid args `page` for command `email_fetch_messages`: command email_fetch_messages missing required key page");
}

TEST_F(EmailCommands, ConnectionTestAndFoldersOverPlainAndDefaultTls) {
  // INBOX is there without being created, so one more mailbox makes the two folders counted below.
  ASSERT_TRUE(server.create_mailbox(user, "Sent Items"));
  json plain = ok("email_test_connection", account());
  // nlohmann::json keeps object keys sorted, so the dumped text does not depend on the order in
  // which the command fills its fields.
  EXPECT_EQ(plain.dump(), R"({"folder_count":2,"message":"连接成功，共 2 个文件夹","success":true})");
  json tls = account({{"host", "localhost"}, {"port", server.tls_port()}});
  tls.erase("useSsl");  // not given means implicit TLS
  json folders = ok("email_fetch_folders", tls);
  ASSERT_TRUE(folders.is_array());
  EXPECT_EQ(folders.size(), 2u);
  EXPECT_THAT(folders, ::testing::UnorderedElementsAre(json({{"name", "INBOX"}, {"path", "INBOX"}}),
                                                      json({{"name", "Sent Items"}, {"path", "Sent Items"}})));
  EXPECT_THAT(error_of("email_test_connection", account({{"password", "wrong-one"}})), StartsWith("IMAP 登录失败: "));
}

TEST_F(EmailCommands, FolderNamesAreShownDecodedAndSelectAsSent) {
  ASSERT_TRUE(server.save(user, "归档 Ärchiv", testing::simple_message("filed")));
  ASSERT_TRUE(server.create_mailbox(user, "已发送"));
  json folders = ok("email_fetch_folders", account());
  // "name" is the decoded text for display, "path" the modified UTF-7 form the server uses. The
  // path has to be sent back unchanged to select the folder, as the fetch below does.
  EXPECT_THAT(folders, ::testing::UnorderedElementsAre(json({{"name", "INBOX"}, {"path", "INBOX"}}),
                                                      json({{"name", "归档 Ärchiv"}, {"path", "&X1JoYw- &AMQ-rchiv"}}),
                                                      json({{"name", "已发送"}, {"path", "&XfJT0ZAB-"}})));
  json page = ok("email_fetch_messages", account({{"folder", "&X1JoYw- &AMQ-rchiv"}, {"page", 1}, {"pageSize", 10}}));
  EXPECT_EQ(page["total"], 1);
  EXPECT_EQ(page["messages"][0]["subject"], "filed");
}

TEST_F(EmailCommands, PagesOfA120MessageFolderNewestFirst) {
  // Message i is dated the start time plus i: message 120 has 1700000120. Dates and numbers rise
  // together, so newest first means falling numbers.
  server.bulk_fill_inbox(user, 120, 1700000000);
  auto subjects = [](const json& page) {
    std::vector<std::string> out;
    for (const auto& m : page["messages"]) out.push_back(m["subject"].get<std::string>());
    return out;
  };
  json first = ok("email_fetch_messages", account({{"folder", "INBOX"}, {"page", 1}, {"pageSize", 50}}));
  ASSERT_EQ(first["messages"].size(), 50u);
  // Page 1 of 50 runs from 120 down to 120 - 50 + 1 = 71.
  EXPECT_EQ(subjects(first).front(), "Message 120");
  EXPECT_EQ(subjects(first).back(), "Message 71");
  EXPECT_EQ(first["total"], 120);
  EXPECT_EQ(first["has_more"], true);
  EXPECT_EQ(first["messages"][0]["date"], 1700000120);
  EXPECT_EQ(first["messages"][0]["from_name"], "Alice");
  EXPECT_EQ(first["messages"][0]["from_email"], "alice@example.test");
  EXPECT_EQ(first["messages"][0]["is_read"], false);

  // After two full pages 120 - 2 × 50 = 20 messages are left, 20 down to 1, and nothing follows
  // them.
  json third = ok("email_fetch_messages", account({{"folder", "INBOX"}, {"page", 3}, {"pageSize", 50}}));
  EXPECT_EQ(third["messages"].size(), 20u);
  EXPECT_EQ(subjects(third).back(), "Message 1");
  EXPECT_EQ(third["has_more"], false);
  // A page past the end is no error: the list is empty and total still gives the size of the
  // folder.
  json fourth = ok("email_fetch_messages", account({{"folder", "INBOX"}, {"page", 4}, {"pageSize", 50}}));
  EXPECT_EQ(fourth, json({{"messages", json::array()}, {"total", 120}, {"has_more", false}}));
  // Zero as page and as page size falls back to the first page and 50 rows.
  json zero = ok("email_fetch_messages", account({{"folder", "INBOX"}, {"page", 0}, {"pageSize", 0}}));
  EXPECT_EQ(subjects(zero), subjects(first));
  // A page size of 1000 is cut to 50. Page 2 then starts at 120 - 50 = 70; without the cut it
  // would lie past the end of the folder and be empty.
  json big = ok("email_fetch_messages", account({{"folder", "INBOX"}, {"page", 2}, {"pageSize", 1000}}));
  EXPECT_EQ(subjects(big).front(), "Message 70");

  // A refused SELECT on the pooled session is an error, not an empty page.
  EXPECT_THAT(error_of("email_fetch_messages", account({{"folder", "Nowhere"}, {"page", 1}, {"pageSize", 5}})),
              StartsWith("选择文件夹失败（Nowhere）: "));
  // The refusal neither empties the pool nor adds a second session for the same account.
  EXPECT_EQ(pool_size(), 1u);
  ASSERT_TRUE(server.create_mailbox(user, "Empty"));
  EXPECT_EQ(ok("email_fetch_messages", account({{"folder", "Empty"}, {"page", 1}, {"pageSize", 5}})),
            json({{"messages", json::array()}, {"total", 0}, {"has_more", false}}));
}

TEST_F(EmailCommands, FolderSyncAfterNewMailAndAfterAnExpunge) {
  // Saved one by one into a fresh mailbox, the messages get UIDs 1 to 10, which the checks on
  // uidnext, lastUid and the flag positions rely on.
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(server.save(user, "INBOX", testing::simple_message(fmt::format("m{}", i))));
  // Without knownUidvalidity there is nothing to compare the folder with, so the answer is a
  // rebuild: it carries the folder's current numbers and no messages.
  json rebuilt = ok("email_sync_folder", account({{"folder", "INBOX"}}));
  EXPECT_EQ(rebuilt["rebuilt"], true);
  EXPECT_EQ(rebuilt["exists"], 10);
  EXPECT_EQ(rebuilt["uidnext"], 11);
  EXPECT_TRUE(rebuilt["new_messages"].empty());
  const auto validity = rebuilt["uidvalidity"].get<std::uint32_t>();
  // UIDs name the same messages only while UIDVALIDITY stays the same, so a different value also
  // ends in a rebuild.
  EXPECT_EQ(ok("email_sync_folder", account({{"folder", "INBOX"}, {"knownUidvalidity", validity + 1}}))["rebuilt"], true);

  ASSERT_TRUE(server.doveadm(fmt::format("flags add -u {} '\\Seen' mailbox INBOX uid 3", user)));
  json same = ok("email_sync_folder", account({{"folder", "INBOX"}, {"knownUidvalidity", validity}, {"lastUid", 10}}));
  EXPECT_EQ(same["rebuilt"], false);
  EXPECT_TRUE(same["new_messages"].empty());
  // flag_changes holds the read state of all ten known messages, not just the one that changed, in
  // UID order: position 2 is UID 3.
  ASSERT_EQ(same["flag_changes"].size(), 10u);
  EXPECT_EQ(same["flag_changes"][2], json({{"uid", 3}, {"is_read", true}}));
  EXPECT_EQ(same["flag_changes"][3], json({{"uid", 4}, {"is_read", false}}));

  ASSERT_TRUE(server.save(user, "INBOX", testing::simple_message("m11")));
  ASSERT_TRUE(server.save(user, "INBOX", testing::simple_message("m12")));
  json fresh = ok("email_sync_folder", account({{"folder", "INBOX"}, {"knownUidvalidity", validity}, {"lastUid", 10}}));
  ASSERT_EQ(fresh["new_messages"].size(), 2u);
  EXPECT_EQ(fresh["new_messages"][0]["uid"], 12);  // equal dates: the larger UID first
  EXPECT_EQ(fresh["new_messages"][1]["uid"], 11);

  // The newest messages expunged: "11:*" answers UID 10, which is not new.
  ASSERT_TRUE(server.doveadm(fmt::format("expunge -u {} mailbox INBOX uid 11:12", user)));
  // In IMAP the ends of a range may stand in either order and "*" is the highest UID present, so
  // "11:*" over a folder that ends at 10 means 10:11. UID 10 comes back and has to be dropped by
  // comparing it with lastUid.
  json after = ok("email_sync_folder", account({{"folder", "INBOX"}, {"knownUidvalidity", validity}, {"lastUid", 10}}));
  // The UIDs of expunged messages are not given out again, so the next one stays 13 although the
  // folder ends at 10.
  EXPECT_EQ(after["uidnext"], 13);
  EXPECT_TRUE(after["new_messages"].empty()) << after["new_messages"].dump();
  EXPECT_EQ(after["flag_changes"].size(), 10u);
}

TEST_F(EmailCommands, MessageDetailInlineImagesCacheAndReadFlag) {
  ASSERT_TRUE(server.save(user, "INBOX", kRichMessage));
  const std::uint32_t validity = uidvalidity();
  // Peeking has to come before the plain fetch below, which sets the flag. Its result is kept as
  // the reference for the answer from the cache.
  json peek = ok("email_fetch_message_peek", account({{"folder", "INBOX"}, {"uid", 1}}));
  EXPECT_THAT(flags(1), ::testing::Not(HasSubstr("\\Seen"))) << "peeking leaves the flag";
  EXPECT_EQ(peek["subject"], "月报");
  EXPECT_EQ(peek["from_name"], "张三");
  EXPECT_EQ(peek["from_email"], "zhang@example.test");
  // The group "team: ...;" is opened up into its members and its name dropped, and the address
  // after the group is kept. An address without a display name has an empty first element.
  EXPECT_EQ(peek["to"], json::parse(R"([["","a@x.test"],["B","b@x.test"],["","c@x.test"]])"));
  EXPECT_EQ(peek["cc"], json::parse(R"([["Dan","dan@example.test"]])"));
  // 10:00 at +0800 is 02:00 UTC on the same day.
  EXPECT_EQ(peek["date"], 1709604000);
  EXPECT_THAT(peek["body_text"].get<std::string>(), HasSubstr("plain body"));
  // "CID:Logo01" matches the Content-ID "logo01" in spite of the case, and the reference is
  // replaced by the image data itself.
  EXPECT_THAT(peek["body_html"].get<std::string>(), StartsWith("<p><img src=\"data:image/png;base64,iVBORw0KGgo=\"> "));
  // This reference stays as it is because no part has the Content-ID "bg".
  EXPECT_THAT(peek["body_html"].get<std::string>(), HasSubstr("url(cid:bg)"));
  // Here "cid:" is the tail of a longer word, so it is not taken as a reference although "logo01"
  // exists.
  EXPECT_THAT(peek["body_html"].get<std::string>(), HasSubstr("xcid:logo01"));
  // The list gives names as the mail has them, "../" included; cleaning happens when a file is
  // saved. The image has no name and is listed as "attachment". Sizes count decoded bytes: 12
  // base64 characters with one "=" are 8 bytes.
  EXPECT_EQ(peek["attachments"], json::parse(R"([
      {"index":0,"filename":"attachment","mime_type":"image/png","size":8,"is_inline":true},
      {"index":1,"filename":"report.pdf","mime_type":"application/pdf","size":8,"is_inline":false},
      {"index":2,"filename":"../report.pdf","mime_type":"application/pdf","size":8,"is_inline":false}])"));

  // Without a known UIDVALIDITY the server is asked and marks the message read; the copy is cached.
  ok("email_fetch_message", account({{"folder", "INBOX"}, {"uid", 1}}));
  EXPECT_THAT(flags(1), HasSubstr("\\Seen"));
  auto data = t.app->data_dir();
  ASSERT_TRUE(data);
  // The copy is found by account, folder, UIDVALIDITY and UID together, since a UID says nothing
  // outside its own folder and validity.
  fs::path cached = cache_file_path(*data, account_key("127.0.0.1", server.plain_port(), user), "INBOX", validity, 1);
  ASSERT_TRUE(fs::exists(cached));
  struct stat st {};
  ASSERT_EQ(::stat(cached.c_str(), &st), 0);
  // The cache holds whole private messages, so the file is open to its owner alone, and so is the
  // folder around it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(cached.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Served from the cache: no fetch, so clearing the flag sticks.
  ok("email_mark_read", account({{"folder", "INBOX"}, {"uid", 1}, {"read", false}}));
  EXPECT_THAT(flags(1), ::testing::Not(HasSubstr("\\Seen")));
  json hit = ok("email_fetch_message", account({{"folder", "INBOX"}, {"uid", 1}, {"knownUidvalidity", validity}}));
  EXPECT_EQ(hit, peek);
  EXPECT_THAT(flags(1), ::testing::Not(HasSubstr("\\Seen")));
  EXPECT_EQ(ok("email_mark_read", account({{"folder", "INBOX"}, {"uid", 1}, {"read", true}})), nullptr);
  EXPECT_THAT(flags(1), HasSubstr("\\Seen")) << "a second client sees the flag";
  EXPECT_EQ(error_of("email_fetch_message", account({{"folder", "INBOX"}, {"uid", 99}})), "未找到邮件（UID:99）");
}

// "email_cache" replaced by a link to a folder of the user's old files (over the trim bound): a fetch
// neither writes the message there nor trims anything, and still answers.
TEST_F(EmailCommands, LinkedCacheFolderIsNeitherWrittenNorTrimmed) {
  ASSERT_TRUE(server.save(user, "INBOX", testing::simple_message("linked")));
  const std::uint32_t validity = uidvalidity();
  auto data = t.app->data_dir();
  ASSERT_TRUE(data);
  testing::LinkedFolder cache(*data / "email_cache", home.root() / "user-mail", {{"a.eml", "user mail"}, {"old.eml", ""}});
  // The file is cut to nothing and then grown to 210 × 2^20 = 220,200,960 bytes. The growth is a
  // hole, so the length costs hardly any disk space.
  fs::resize_file(home.root() / "user-mail" / "target" / "old.eml", 0);
  fs::resize_file(home.root() / "user-mail" / "target" / "old.eml", 210u << 20);  // sparse
  const auto before = cache.listing();
  ::testing::internal::CaptureStderr();
  json message = ok("email_fetch_message", account({{"folder", "INBOX"}, {"uid", 1}}));
  // The UIDVALIDITY lets this call look for a cached copy, but the first fetch could store none,
  // so the message has to come from the server again.
  json again = ok("email_fetch_message", account({{"folder", "INBOX"}, {"uid", 1}, {"knownUidvalidity", validity}}));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("目录是符号链接，已拒绝并跳过"));
  EXPECT_EQ(message["subject"], again["subject"]);
  EXPECT_EQ(cache.listing(), before);
  // Trimming is also called directly with the link as its folder, so that the refusal is checked
  // without a fetch around it.
  trim_cache(*data / "email_cache", 1, 0);
  EXPECT_EQ(cache.listing(), before);
}

// Real-world mail, one small message per fault: Chinese encoded words split anywhere, attached
// messages (a forwarded message and a bounce), 8-bit text under wrong or missing labels, folded names,
// a message that ends right after its closing delimiter, and a Content-Type without subtype.
constexpr const char* kSplitWords =
    "From: =?GB2312?B?1cXI/Q==?= <zhang@example.test>\r\n"
    "To: =?UTF-8?Q?Doe=2C_John?= <j@x.test>, \"=?UTF-8?B?5byg?= =?UTF-8?B?5LiJ?=\" <z@x.test>\r\n"
    "Subject: =?GB2312?B?udjT2rU=?= =?GB2312?B?2sj9vL62?=\r\n =?GB2312?B?yNSky+O1?= =?GB2312?B?xM2o1qo=?=\r\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
    "--b\r\nContent-Type: text/plain; charset=gb2312\r\nContent-Transfer-Encoding: base64\r\n\r\nx+uy6crVuL28/qGj\r\n"
    "--b\r\nContent-Type: application/pdf; name=\"=?UTF-8?B?5a2j5bqm?= =?UTF-8?B?5oql5ZGK?= =?UTF-8?B?LnBkZg==?=\"\r\n"
    "Content-Disposition: attachment;\r\n filename=\"=?UTF-8?B?5a2j5bqm?= =?UTF-8?B?5oql5ZGK?= =?UTF-8?B?LnBkZg==?=\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQ=\r\n--b--\r\n";

// There is no line break after the closing delimiter: the break before the next outer boundary
// belongs to that boundary, so the size and the saved file are exactly this string. The PDF inside
// must not count among the outer message's attachments.
constexpr const char* kEmbedded =
    "From: b@x.test\r\nSubject: =?UTF-8?B?6K6h5YiS?=\r\nContent-Type: multipart/mixed; boundary=\"inner\"\r\n\r\n"
    "--inner\r\nContent-Type: text/plain\r\n\r\ninner body\r\n"
    "--inner\r\nContent-Type: application/pdf; name=\"inner.pdf\"\r\n\r\nxyz\r\n--inner--";

// The image behind the attached message shows that numbering goes on past it: the message is 0 and
// after.png is 1, while inner.pdf gets no index of its own.
std::string forwarded() {
  return std::string("From: a@x.test\r\nSubject: Fwd: plan\r\nContent-Type: multipart/mixed; boundary=\"f\"\r\n\r\n"
                     "--f\r\nContent-Type: text/plain\r\n\r\nsee below\r\n"
                     "--f\r\nContent-Type: message/rfc822\r\n\r\n") +
         kEmbedded +
         "\r\n--f\r\nContent-Type: image/png; name=\"after.png\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
         "iVBORw0KGgo=\r\n--f--\r\n";
}

constexpr const char* kBounced = "From: me@x.test\r\nSubject: hello\r\n\r\noriginal body";

// The delivery-status part has no name, and its size is 30 + 40 + 16 + 13 = 99 bytes: four lines
// with their breaks and one empty line, less the last break, which belongs to the next boundary.
std::string bounce() {
  return std::string(
             "From: MAILER-DAEMON@x.test\r\nSubject: Undelivered Mail Returned to Sender\r\n"
             "Content-Type: multipart/report; report-type=delivery-status; boundary=\"r\"\r\n\r\n"
             "--r\r\nContent-Type: text/plain\r\n\r\nThis is the mail system.\r\n"
             "--r\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; x.test\r\n\r\n"
             "Final-Recipient: rfc822; nobody@x.test\r\nAction: failed\r\nStatus: 5.1.1\r\n"
             "--r\r\nContent-Type: message/rfc822; name=\"original.eml\"\r\n\r\n") +
         kBounced + "\r\n--r--\r\n";
}

// One message with three encodings: unlabelled GBK in the headers, UTF-8 under a us-ascii label,
// and Big5 in a part whose label is right.
constexpr const char* kLabels =
    "Subject: \xd3\xca\xbc\xfe\xb4\xab\xca\xe4\xca\xa7\xb0\xdc\xa3\xa1\r\n"
    "From: \xcd\xf5\xce\xe5 <wang@x.test>\r\n"
    "Content-Type: multipart/alternative; boundary=c\r\n\r\n"
    "--c\r\nContent-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: 8bit\r\n\r\nEnvoy\xc3\xa9 par moi\r\n"
    "--c\r\nContent-Type: text/html; charset=big5\r\n\r\n<p>\xb4\xfa\xb8\xd5\xb6\x6c\xa5\xf3\xa4\xba\xae\x65</p>\r\n--c--\r\n";

// The folds fall inside a quoted name, inside a bare name continued with a tab, and in the
// subject; each has to come back as one blank.
constexpr const char* kFolded =
    "From: \"Quoted Mailing List\r\n One\" <list@x.test>\r\nCc: First\r\n\tSecond <fs@x.test>\r\n"
    "Subject: folded\r\n long subject\r\n\r\nbody\r\n";

// The message stops at "--e--". The CR LF before that delimiter is not content, so "abc" has to
// come out as 3 bytes.
constexpr const char* kNoFinalBreak =
    "Subject: bare end\r\nContent-Type: multipart/mixed; boundary=e\r\n\r\n"
    "--e\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
    "--e\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
    "abc\r\n--e--";

// "text" alone still counts as text and becomes the body, read by its gbk label. "image" alone is
// an attachment whose type is shown as "image/", with nothing after the slash.
constexpr const char* kNoSubtype =
    "Subject: no subtype\r\nContent-Type: multipart/mixed; boundary=n\r\n\r\n"
    "--n\r\nContent-Type: text; charset=gbk\r\n\r\n\xc4\xe3\xba\xc3\r\n"
    "--n\r\nContent-Type: image; name=\"pic\"\r\n\r\nxx\r\n--n--\r\n";
// A webmail message whose first line is blanks; a console mailer's header block ended by blanks.
constexpr const char* kWebmail =
    "  \r\nFrom: =?UTF-8?B?5byg5LiJ?= <z@x.test>\r\nSubject: =?UTF-8?B?572R6aG1?=\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n\r\n正文\r\n";
// The line of three blanks must not be read as a folded continuation of the subject: it ends the
// header.
constexpr const char* kConsole = "From: c@x.test\r\nSubject: console\r\n   \r\nthe body\r\nline two\r\n";
const std::string kDigestEntry = "Subject: entry one\r\n\r\nbody one\r\n";
// In a multipart/digest a part without a Content-Type is message/rfc822 rather than text/plain.
// The entry ends in a line break of its own, followed by the one that belongs to the delimiter, so
// its own has to survive saving. kDigestEntry must stay defined above this line, since strings in
// one file are initialized in order.
const std::string kDigest = "Subject: digest\r\nContent-Type: multipart/digest; boundary=d\r\n\r\n--d\r\n\r\n" + kDigestEntry +
                            "\r\n--d\r\nContent-Type: image/gif\r\n\r\nGIF\r\n--d--\r\n";
// base64 without its "=" fill, as some mailers write it
constexpr const char* kUnfilled =
    "Subject: unfilled\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
    "--b\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n5L2g5aW9IOS4lueVjA\r\n"
    "--b\r\nContent-Type: image/png; name=sig.png\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw0KGg\r\n--b--\r\n";

TEST_F(EmailCommands, RealWorldMailReadsAsItWasSent) {
  // A case's position, counted from 1, is its row number below: rows[4] is the fourth case, "8-bit
  // text". A case inserted before the end shifts those numbers.
  const std::vector<DetailCase> cases = {
      {"split encoded words", kSplitWords,
       {{"subject", "关于第三季度预算的通知"},
        {"from_name", "张三"},
        {"to", json::parse(R"([["Doe, John","j@x.test"],["张三","z@x.test"]])")},
        {"body_text", "请查收附件。"},
        {"attachments", json::parse(
             R"([{"index":0,"filename":"季度报告.pdf","mime_type":"application/pdf","size":8,"is_inline":false}])")}}},
      {"forwarded message", forwarded(),
       {{"body_text", "see below"},
        {"attachments",
         json::array({{{"index", 0}, {"filename", "计划.eml"}, {"mime_type", "message/rfc822"},
                       {"size", std::string(kEmbedded).size()}, {"is_inline", false}},
                      {{"index", 1}, {"filename", "after.png"}, {"mime_type", "image/png"}, {"size", 8}, {"is_inline", false}}})}}},
      {"bounce", bounce(),
       {{"body_text", "This is the mail system."},
        {"attachments",
         json::array({{{"index", 0}, {"filename", "attachment"}, {"mime_type", "message/delivery-status"},
                       {"size", 99}, {"is_inline", false}},
                      {{"index", 1}, {"filename", "original.eml"}, {"mime_type", "message/rfc822"},
                       {"size", std::string(kBounced).size()}, {"is_inline", false}}})}}},
      {"8-bit text", kLabels,
       {{"subject", "邮件传输失败！"},
        {"from_name", "王五"},
        {"body_text", "Envoyé par moi"},
        {"body_html", "<p>測試郵件內容</p>"}}},
      {"folded names", kFolded,
       {{"from_name", "Quoted Mailing List One"},
        {"cc", json::parse(R"([["First Second","fs@x.test"]])")},
        {"subject", "folded long subject"}}},
      {"no final line break", kNoFinalBreak,
       {{"body_text", "body"},
        {"attachments",
         json::parse(R"([{"index":0,"filename":"data.bin","mime_type":"application/octet-stream","size":3,"is_inline":false}])")}}},
      {"no subtype", kNoSubtype,
       {{"body_text", "你好"},
        {"attachments", json::parse(R"([{"index":0,"filename":"pic","mime_type":"image/","size":2,"is_inline":false}])")}}},
      {"first line blanks", kWebmail, {{"subject", "网页"}, {"from_name", "张三"}, {"body_text", "正文"}}},
      {"blanks end the header", kConsole, {{"subject", "console"}, {"body_text", "the body\r\nline two"}}},
      {"digest", kDigest,
       {{"attachments",
         json::array({{{"index", 0}, {"filename", "entry one.eml"}, {"mime_type", "message/rfc822"},
                       {"size", kDigestEntry.size()}, {"is_inline", false}},
                      {{"index", 1}, {"filename", "attachment"}, {"mime_type", "image/gif"}, {"size", 3}, {"is_inline", false}}})}}},
      {"base64 without fill", kUnfilled,
       {{"body_text", "你好 世界"},
        {"attachments", json::parse(R"([{"index":0,"filename":"sig.png","mime_type":"image/png","size":7,"is_inline":false}])")}}},
  };
  expect_details(cases);
  // The list rows read the fetched header blocks the same way.
  auto rows = list_rows();
  EXPECT_EQ(rows[1]["subject"], "关于第三季度预算的通知");
  EXPECT_EQ(rows[1]["from_name"], "张三");
  EXPECT_EQ(rows[4]["subject"], "邮件传输失败！");
  EXPECT_EQ(rows[4]["from_name"], "王五");
  EXPECT_EQ(rows[5]["from_name"], "Quoted Mailing List One");
}

// 8-bit header text: bytes inside a word read by its charset, raw text by the charset the message
// declares for its text, a body that lost its last byte read as what it is.
TEST_F(EmailCommands, EightBitHeadersReadByTheirWordsAndTheMessagesCharset) {
  using namespace charset_messages;
  // The positions matter here too: UID 3, downloaded at the end, is the third case with the raw
  // Latin-1 file name.
  const std::vector<DetailCase> cases = {
      {"raw bytes inside Q words", kEightBitWords,
       {{"subject", "Die Hasen und die Frösche"}, {"to", json::parse(R"([["Jürgen","j@x.test"]])")}}},
      {"raw Big5 headers, Big5 text", kBig5Headers,
       {{"subject", "養樂多線上訂購"}, {"from_name", "王五"}, {"body_text", "測試內容"}}},
      {"raw Latin-1 headers and name, Latin-1 text part", kLatin1Headers,
       {{"subject", "Die Frösche"},
        {"from_name", "Frédéric"},
        {"body_text", "Grüße"},
        {"body_html", "<p>Grüße</p>"},
        {"attachments", json::parse(
             R"([{"index":0,"filename":"Frösche.pdf","mime_type":"application/pdf","size":4,"is_inline":false}])")}}},
      {"unlabelled GBK body cut in its last character", kTruncatedGbk,
       {{"subject", "TEST"}, {"body_text", "石室诗士施\uFFFD"}}},
  };
  expect_details(cases);
  // A list row sees only the header block: a single-part message's charset is in it.
  auto rows = list_rows();
  // Row 3 is left out because its message is multipart: the charset stands in the header of a
  // part, which a row does not see.
  EXPECT_EQ(rows[1]["subject"], "Die Hasen und die Frösche");
  EXPECT_EQ(rows[2]["subject"], "養樂多線上訂購");
  EXPECT_EQ(rows[2]["from_name"], "王五");
  EXPECT_EQ(rows[4]["subject"], "TEST");

  fs::path target = home.root() / "latin1";
  answer_next_dialog({target});
  json written = ok("email_download_all_attachments", account({{"folder", "INBOX"}, {"uid", 3}}));
  // canonical() needs a path that exists, so it is called after the save. The command answers with
  // resolved paths, which differ from target if a folder above it is a link.
  EXPECT_EQ(written, json::array({(fs::canonical(target) / "Frösche.pdf").string()}));
  EXPECT_TRUE(fs::exists(fs::canonical(target) / "Frösche.pdf"));
}

TEST_F(EmailCommands, AttachedMessagesAndNamesAreSavedAsSent) {
  // The order of these four saves gives the UIDs 1 to 4 that the commands below use.
  ASSERT_TRUE(server.save(user, "INBOX", kSplitWords));
  ASSERT_TRUE(server.save(user, "INBOX", forwarded()));
  ASSERT_TRUE(server.save(user, "INBOX", bounce()));
  ASSERT_TRUE(server.save(user, "INBOX", kNoFinalBreak));
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  fs::path target = home.root() / "saved";
  answer_next_dialog({target});
  json names = ok("email_download_all_attachments", account({{"folder", "INBOX"}, {"uid", 1}}));
  fs::path real = fs::canonical(target);
  EXPECT_EQ(names, json::array({(real / "季度报告.pdf").string()})) << "the extension stays";
  answer_next_dialog({target});
  json bounced = ok("email_download_all_attachments", account({{"folder", "INBOX"}, {"uid", 3}}));
  EXPECT_EQ(bounced, json::array({(real / "attachment").string(), (real / "original.eml").string()}));
  EXPECT_EQ(read(real / "original.eml"), kBounced);

  auto data = t.app->data_dir();
  ASSERT_TRUE(data);
  // The save path lies in the data directory because a savePath outside it is refused.
  json eml = ok("email_download_attachment", account({{"folder", "INBOX"}, {"uid", 2}, {"partIndex", 0},
                                                      {"savePath", (*data / "fwd.eml").string()}}));
  EXPECT_EQ(read(eml.get<std::string>()), kEmbedded) << "the embedded message as sent";
  json png = ok("email_download_attachment", account({{"folder", "INBOX"}, {"uid", 2}, {"partIndex", 1},
                                                      {"savePath", (*data / "after.png").string()}}));
  EXPECT_EQ(fs::file_size(png.get<std::string>()), 8u) << "later indexes still find their parts";

  const std::uint32_t validity = uidvalidity();
  json bin = ok("email_download_attachment", account({{"folder", "INBOX"}, {"uid", 4}, {"partIndex", 0},
                                                      {"savePath", (*data / "data.bin").string()}}));
  EXPECT_EQ(read(bin.get<std::string>()), "abc") << "no stray CR";
  fs::path cached = cache_file_path(*data, account_key("127.0.0.1", server.plain_port(), user), "INBOX", validity, 4);
  EXPECT_EQ(read(cached), kNoFinalBreak) << "the cached copy is byte for byte as fetched";
}

// 2,000 attached messages: every other one in a multipart of its own that is never closed (nor is the
// message's), the others in parts without an empty line after their header. Each file holds its own
// message only, and all of them together stay well within the message's size; a digest's entry is
// saved as it came.
TEST_F(EmailCommands, SaveAllWritesEachAttachedMessageItsOwnBytes) {
  std::string raw = "Subject: many\r\nContent-Type: multipart/mixed; boundary=o\r\n\r\n"
                    "--o\r\nContent-Type: text/plain\r\n\r\nsee below\r\n";
  // An even i opens a multipart that is never closed and holds one message; an odd i has a header
  // and no body, cut off by the next boundary. Each step adds one attachment, so written[i]
  // belongs to step i.
  for (int i = 0; i < 2000; ++i)
    raw += i % 2 == 0 ? fmt::format("--o\r\nContent-Type: multipart/mixed; boundary=i{0}\r\n\r\n--i{0}\r\n"
                                    "Content-Type: message/rfc822\r\n\r\nSubject: m{0}\r\n\r\nbody {0}\r\n",
                                    i)
                      : fmt::format("--o\r\nContent-Type: message/rfc822; name=p{}.eml\r\n", i);
  ASSERT_TRUE(server.save(user, "INBOX", raw));
  ASSERT_TRUE(server.save(user, "INBOX", kDigest));
  auto read = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const fs::path target = home.root() / "saved";
  answer_next_dialog({target});
  json written = ok("email_download_all_attachments", account({{"folder", "INBOX"}, {"uid", 1}}));
  ASSERT_EQ(written.size(), 2000u);
  std::uintmax_t total = 0;
  // file_size throws for a missing file, so this loop also shows that the files exist. The check
  // for an empty p1999.eml needs that, since read gives "" for a missing file too.
  for (const auto& p : written) total += fs::file_size(p.get<std::string>());
  std::printf("message of %zu bytes: save all wrote %ju bytes in %zu files\n", raw.size(), total, written.size());
  // If each unclosed part ran on to the end of the message, a thousand files would hold about half
  // of it on average, some 500 times its size in all. The factor of 4 is far below that.
  EXPECT_LE(total, 4 * raw.size());
  const fs::path real = fs::canonical(target);
  // The part gives no name, so the file is named after the subject of the attached message; the
  // odd parts take theirs from the name parameter.
  EXPECT_EQ(written[0], (real / "m0.eml").string());
  EXPECT_EQ(read(written[0]), "Subject: m0\r\n\r\nbody 0");
  EXPECT_EQ(read(written[1998]), "Subject: m1998\r\n\r\nbody 1998");
  EXPECT_EQ(written[1999], (real / "p1999.eml").string());
  EXPECT_EQ(read(written[1999]), "") << "a part that ends with its header holds no message";

  answer_next_dialog({target});
  json entries = ok("email_download_all_attachments", account({{"folder", "INBOX"}, {"uid", 2}}));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (real / "entry one.eml").string());
  EXPECT_EQ(read(entries[0]), kDigestEntry) << "CR LF kept";
}

TEST_F(EmailCommands, DownloadAllPicksFreeNamesAndNeverFollowsALink) {
  ASSERT_TRUE(server.save(user, "INBOX", kRichMessage));
  ASSERT_TRUE(server.save(user, "INBOX", testing::simple_message("no attachments")));
  fs::path target = home.root() / "saved" / "deep";
  fs::create_directories(target);
  fs::path outside = home.root() / "outside.pdf";
  fs::create_symlink(outside, target / "report.pdf");  // dangling
  answer_next_dialog({target});
  json written = ok("email_download_all_attachments", account({{"folder", "INBOX"}, {"uid", 1}}));
  fs::path real = fs::canonical(target);
  // Both PDFs clean to "report.pdf", a name the link already takes, so they become (1) and (2).
  // The inline image is not saved: there are two paths for three entries in the attachment list.
  EXPECT_EQ(written, json::array({(real / "report (1).pdf").string(), (real / "report (2).pdf").string()}));
  EXPECT_FALSE(fs::exists(outside)) << "the link's target was written";
  std::ifstream in(real / "report (2).pdf", std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // This is the content of the second PDF, so the counters follow the order of the parts.
  EXPECT_EQ(content, "%PDF-1.5");

  answer_next_dialog({target});
  EXPECT_EQ(error_of("email_download_all_attachments", account({{"folder", "INBOX"}, {"uid", 2}})), "邮件没有可下载的附件");
  // An empty answer stands for a cancelled dialog. Saving all reports that as an error, whereas
  // downloading one attachment answers null.
  answer_next_dialog({});
  EXPECT_EQ(error_of("email_download_all_attachments", account({{"folder", "INBOX"}, {"uid", 1}})), "已取消选择保存目录");
}

// A name of 120 Chinese characters is 360 bytes, more than Linux holds in one name.
TEST_F(EmailCommands, NamesOverTheFileSystemLimitAreCutWithTheirExtension) {
  std::string long_name, encoded;
  for (int i = 0; i < 120; ++i) long_name += "季";
  // unsigned char keeps bytes above 127 positive, so each gives exactly two hex digits after its
  // "%", the form filename*=UTF-8'' calls for. The 360 bytes become 1080 characters.
  for (unsigned char c : long_name) encoded += fmt::format("%{:02X}", c);
  const std::string message =
      "From: a@example.test\r\nSubject: long\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
      "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename*=UTF-8''" + encoded +
      ".pdf\r\n\r\nfirst\r\n"
      "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=\"after.txt\"\r\n\r\nsecond\r\n"
      "--b--\r\n";
  ASSERT_TRUE(server.save(user, "INBOX", message));
  std::string cut;
  for (int i = 0; i < 83; ++i) cut += "季";
  cut += ".pdf";
  // 83 × 3 + 4 = 253; an 84th character would make 256, one byte over the limit.
  ASSERT_EQ(cut.size(), 253u);

  fs::path target = home.root() / "all";
  answer_next_dialog({target});
  json written = ok("email_download_all_attachments", account({{"folder", "INBOX"}, {"uid", 1}}));
  fs::path real = fs::canonical(target);
  EXPECT_EQ(written, json::array({(real / cut).string(), (real / "after.txt").string()}));
  answer_next_dialog({target});  // again: the clash name gives way in its stem
  json again = ok("email_download_all_attachments", account({{"folder", "INBOX"}, {"uid", 1}}));
  // 82 characters are 246 bytes, and " (1).pdf" adds 8 to make 254; keeping the 83rd would make
  // 257.
  EXPECT_EQ(again[0], (real / (cut.substr(0, 82 * 3) + " (1).pdf")).string());

  auto data = t.app->data_dir();
  ASSERT_TRUE(data);
  // The file name inside savePath is over the limit as well and is cut in the same way, so the
  // answer differs from the path asked for.
  json one = ok("email_download_attachment", account({{"folder", "INBOX"}, {"uid", 1}, {"partIndex", 0},
                                                      {"savePath", (*data / (long_name + ".pdf")).string()}}));
  EXPECT_EQ(one, (fs::canonical(*data) / cut).string());
  EXPECT_EQ(fs::file_size(one.get<std::string>()), 5u);
  answer_next_dialog({});
  // The dialog is cancelled because only its proposed name matters here: the name has to be cut
  // before the dialog opens.
  ok("email_download_attachment", account({{"folder", "INBOX"}, {"uid", 1}, {"partIndex", 0},
                                           {"attachmentName", long_name + ".pdf"}}));
  EXPECT_EQ(t.backend->file_dialogs.back().default_path, fs::path(cut));
}

TEST_F(EmailCommands, DownloadOneAttachmentToTheFrontEndPathOrTheDialogPath) {
  ASSERT_TRUE(server.save(user, "INBOX", kRichMessage));
  auto data = t.app->data_dir();
  ASSERT_TRUE(data);
  // "new/dir" does not exist yet and is created on the way. The ":" in the file name becomes "_",
  // so the caller has to use the returned path and not the one it sent.
  json inside = ok("email_download_attachment",
                   account({{"folder", "INBOX"}, {"uid", 1}, {"partIndex", 0},
                            {"savePath", (*data / "new" / "dir" / "lo:go.png").string()}}));
  EXPECT_EQ(inside, (fs::canonical(*data) / "new" / "dir" / "lo_go.png").string());
  EXPECT_EQ(fs::file_size(inside.get<std::string>()), 8u);

  std::string outside = error_of("email_download_attachment", account({{"folder", "INBOX"}, {"uid", 1}, {"partIndex", 1},
                                                                       {"savePath", "/tmp/elsewhere.pdf"}}));
  EXPECT_THAT(outside, StartsWith("路径越界：/tmp/elsewhere.pdf 不在允许的目录 "));
  // The "/" of fs::path keeps ".." as written, so the command receives it and refuses it with an
  // error of its own, apart from the one for paths outside the directory.
  std::string dots = error_of("email_download_attachment",
                              account({{"folder", "INBOX"}, {"uid", 1}, {"partIndex", 1},
                                       {"savePath", (*data / ".." / "x.pdf").string()}}));
  EXPECT_THAT(dots, StartsWith("路径包含非法的上级目录成分（..）: "));
  // A folder inside the data directory that links out of it.
  fs::create_symlink(home.root(), *data / "escape");
  // By its spelling this path lies in the data directory; resolving "escape" shows that it does
  // not. That has to happen before folders are made, or "made" would appear behind the link.
  std::string linked = error_of("email_download_attachment", account({{"folder", "INBOX"}, {"uid", 1}, {"partIndex", 1},
                                                                      {"savePath", (*data / "escape" / "made" / "x.pdf").string()}}));
  EXPECT_THAT(linked, StartsWith("路径越界："));
  EXPECT_FALSE(fs::exists(home.root() / "made")) << "nothing is created outside";

  // Index 3 is one past the last: indexes run as in the detail list, with the inline image as 0
  // and the PDFs as 1 and 2.
  EXPECT_EQ(error_of("email_download_attachment", account({{"folder", "INBOX"}, {"uid", 1}, {"partIndex", 3},
                                                           {"savePath", (*data / "x.pdf").string()}})),
            "未找到附件（索引:3）");

  // A path picked in the dialog is not held to the data directory as savePath is.
  fs::path chosen = home.root() / "picked" / "mine.pdf";
  answer_next_dialog({chosen});
  json picked = ok("email_download_attachment",
                   account({{"folder", "INBOX"}, {"uid", 1}, {"partIndex", 2}, {"mimeType", "Application/PDF; name=x"}}));
  EXPECT_EQ(picked, chosen.string());
  ASSERT_FALSE(t.backend->file_dialogs.empty());
  // The proposal comes from the call's arguments: no attachmentName was sent, so the MIME type
  // gives "attachment.pdf" although the part itself is called "../report.pdf".
  EXPECT_EQ(t.backend->file_dialogs.back().default_path, fs::path("attachment.pdf"));
  EXPECT_EQ(fs::file_size(chosen), 8u);

  answer_next_dialog({});
  EXPECT_EQ(ok("email_download_attachment", account({{"folder", "INBOX"}, {"uid", 1}, {"partIndex", 2},
                                                     {"attachmentName", "report"}})),
            nullptr);
  EXPECT_EQ(t.backend->file_dialogs.back().default_path, fs::path("report"));
}

}  // namespace
}  // namespace quillmere::email
