// MIME rules and record forms: summaries from header blocks, the inline rule, Content-ID normalising,
// cid: link rewriting, the exact JSON text of each record, and the raw-message cache's names and trim.
#include "email/mime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "email/cache.hpp"
#include "db/temp_dir.hpp"
#include "support/linked_folder.hpp"
#include "email/records.hpp"

namespace quillmere::email {
namespace {

namespace fs = std::filesystem;

// Feeds literal header blocks and raw messages to the mail code and compares the resulting
// records, their JSON text and the cache's files with fixed values. Header-only input goes through
// build_summary; whole messages go through parse_message and then build_detail, which brings
// together the body choice, the attachment list and the inline rule. The cache tests lay out small
// directory trees, run a cleanup and check which files are left. Each test makes its own input, so
// their order does not matter.
TEST(EmailSummaryRules, SenderSubjectDateAndMultipartFromTheHeaderBlock) {
  struct Case {
    std::string header;
    // A given internaldate wins over the Date field: the fourth case has both and expects 77.
    // Without it the Date field counts, so 10:00 +0800 is 02:00 UTC, 1709604000; with neither the
    // date is 0.
    std::optional<std::int64_t> internaldate;
    // A Subject field that is present but empty stays empty; only a missing one gives the
    // placeholder.
    const char* subject;
    // The name falls back from the decoded display name to the address and then to the
    // placeholder, while from_email stays empty without an address. Of a group, the first member
    // is the sender.
    const char* from_name;
    const char* from_email;
    std::int64_t date;
    bool attachments;
  } cases[] = {
      {"From: =?UTF-8?B?5byg5LiJ?= <zhang@x.test>\r\nSubject: Hi\r\n\r\n", 5, "Hi", "张三", "zhang@x.test", 5, false},
      {"From: bare@x.test\r\nSubject:\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n", std::nullopt, "",
       "bare@x.test", "bare@x.test", 0, true},
      {"Subject: =?UTF-8?Q?caf=C3=A9?=\r\nDate: Tue, 05 Mar 2024 10:00:00 +0800\r\n"
       "Content-Type: Multipart/Alternative; boundary=b\r\n\r\n",
       std::nullopt, "café", "(未知发件人)", "", 1709604000, false},
      {"Date: Tue, 05 Mar 2024 10:00:00 +0800\r\nContent-Type: text/plain\r\n\r\n", 77, "(无主题)", "(未知发件人)", "", 77,
       false},
      {"To: team: a@x.test;\r\nFrom: g: first@x.test, second@x.test;\r\n\r\n", std::nullopt, "(无主题)", "first@x.test",
       "first@x.test", 0, false},
  };
  for (const auto& c : cases) {
    EmailSummary s = build_summary(c.header, 9, true, c.internaldate);
    EXPECT_EQ(s.subject, c.subject) << c.header;
    EXPECT_EQ(s.from_name, c.from_name) << c.header;
    EXPECT_EQ(s.from_email, c.from_email) << c.header;
    EXPECT_EQ(s.date, c.date) << c.header;
    EXPECT_EQ(s.has_attachments, c.attachments) << c.header;
    EXPECT_EQ(s.size, c.header.size());
    EXPECT_TRUE(s.is_read);
  }
}

TEST(EmailSummaryRules, ContentIdsNormaliseAndLinksRewriteOnlyWhereTheyStand) {
  // Outer blanks, doubled angle brackets and upper case all go, so that a Content-ID and a cid:
  // link can be compared as plain strings.
  EXPECT_EQ(normalize_content_id("  <<Logo.PNG>>  "), "logo.png");
  EXPECT_EQ(normalize_content_id("<>"), "");
  std::map<std::string, std::string> images = {{"logo01", "data:image/png;base64,AA=="}, {"bg", "data:x;base64,"}};
  struct Case {
    // A letter, digit, "-" or "_" right before "cid:" makes it part of a longer word and stops the
    // rewrite; a quote, "(", a space or a Chinese character does not. The ideographic space U+3000
    // ends an id just as a plain space does, and an id missing from the map leaves the text as it
    // was.
    const char* html;
    const char* out;
  } cases[] = {
      {"<img src=\"CID:Logo01\">", "<img src=\"data:image/png;base64,AA==\">"},
      {"url(cid:bg) cid:bg", "url(data:x;base64,) data:x;base64,"},
      {"xcid:bg my-cid:bg _cid:bg 9cid:bg", "xcid:bg my-cid:bg _cid:bg 9cid:bg"},
      {"cid:\"bg\" cid:none", "cid:\"bg\" cid:none"},
      {"图cid:bg\u3000", "图data:x;base64,\u3000"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_cid_links(c.html, images), c.out) << c.html;
  EXPECT_EQ(rewrite_cid_links("cid:bg", {}), "cid:bg");
}

TEST(EmailSummaryRules, InlineRuleOnRealParts) {
  const std::string raw =
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/html\r\n\r\n<img src=\"cid:logo.png\">\r\n"
      "--b\r\nContent-Type: image/png\r\nContent-ID: < Logo.PNG >\r\n\r\nx\r\n"
      "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: inline; filename=a.pdf\r\n\r\nx\r\n"
      "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: inline\r\n\r\nx\r\n"
      "--b\r\nContent-Type: application/pdf; name=\" \"\r\nContent-Disposition: INLINE\r\n\r\nx\r\n"
      "--b\r\nContent-Type: application/pdf\r\n\r\nx\r\n"
      "--b\r\nContent-Type: image/gif\r\nContent-ID: <unused>\r\n\r\nx\r\n"
      "--b--\r\n";
  ParsedMessage message = parse_message(raw);
  ASSERT_TRUE(message);
  MessageParts parts = message_parts(message.get());
  EXPECT_EQ(parts.body_html, "<img src=\"cid:logo.png\">");
  // Seven parts less the one taken as HTML body. This is an ASSERT because fixed indexes are read
  // below.
  ASSERT_EQ(parts.attachments.size(), 6u);
  std::vector<bool> inline_flags;
  for (const auto& a : parts.attachments) inline_flags.push_back(is_inline_part(a.part, parts.body_html));
  // In part order: an image whose normalised Content-ID the HTML links to; an inline PDF with a
  // file name, which is therefore a real attachment; an inline PDF without a name; one whose name
  // is only a blank, which counts as none; a PDF without a disposition; and an image whose
  // Content-ID nothing links to.
  EXPECT_THAT(inline_flags, ::testing::ElementsAre(true, false, true, true, false, false));
  EmailDetail d = build_detail(message.get(), 4);
  // Unlike the summary, the detail leaves a missing sender's name empty instead of filling in the
  // placeholder.
  EXPECT_EQ(d.subject, "(无主题)");
  EXPECT_EQ(d.from_name, "");
  EXPECT_EQ(d.attachments[1].filename, "a.pdf");
  EXPECT_EQ(d.attachments[2].filename, "attachment");
  // message_parts above kept the cid: link as sent; build_detail puts the part's bytes in its
  // place, here "x", which is "eA==" in Base64.
  EXPECT_EQ(d.body_html, "<img src=\"data:image/png;base64,eA==\">");
}

TEST(EmailSummaryRules, TextsThatAreNotUtf8ComeOutUtf8) {
  // bodies: base64 0xFF without a charset, a latin-1 byte without a charset, an unknown charset; then a
  // file name whose RFC 2231 encoding decodes to bad UTF-8
  struct Case {
    const char* raw;
    // Each unreadable byte becomes one U+FFFD and the readable text after it survives: "/2E=" is
    // the bytes FF 61, giving U+FFFD and "a", and C3 28 gives U+FFFD and "(".
    const char* text;
    const char* html;
  } cases[] = {
      {"Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n/2E=\r\n",
       "\xEF\xBF\xBD" "a", ""},
      {"Content-Type: text/html\r\n\r\ncaf\xe9\r\n", "", "caf\xEF\xBF\xBD\r\n"},
      {"Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain; charset=x-none\r\n\r\n"
       "\xc3\x28\r\n--b--\r\n",
       "\xEF\xBF\xBD(", ""},
  };
  for (const auto& c : cases) {
    ParsedMessage message = parse_message(c.raw);
    ASSERT_TRUE(message) << c.raw;
    EmailDetail d = build_detail(message.get(), 1);
    EXPECT_EQ(d.body_text, c.text) << c.raw;
    EXPECT_EQ(d.body_html, c.html) << c.raw;
    // With its default settings nlohmann's dump() throws on a string that is not valid UTF-8, so
    // this covers the record's other strings too.
    EXPECT_NO_THROW((void)to_json(d).dump()) << c.raw;
  }
  ParsedMessage named = parse_message(
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: application/pdf\r\n"
      "Content-Disposition: attachment; filename*=UTF-8''a%FFb.pdf\r\n\r\nx\r\n--b--\r\n");
  ASSERT_TRUE(named);
  EmailDetail d = build_detail(named.get(), 1);
  ASSERT_EQ(d.attachments.size(), 1u);
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xBD escape.
  EXPECT_EQ(d.attachments[0].filename, "a\xEF\xBF\xBD" "b.pdf");
}

TEST(EmailSummaryRules, MailerFormsOfHeadersAndParts) {
  // The blank between two neighbouring encoded words is not text, so "ab" and "cd" join to "abcd".
  // The sender's name is the GB2312 bytes D5 C5 C8 FD.
  EmailSummary s = build_summary(
      "Subject: =?UTF-8?B?YWI=?= =?UTF-8?B?Y2Q=?=\r\nFrom: =?GB2312?B?1cXI/Q==?= <z@x.test>\r\n\r\n", 1, false, 0);
  EXPECT_EQ(s.subject, "abcd");
  EXPECT_EQ(s.from_name, "张三");
  struct Case {
    // A std::string, not a char pointer, so the first case can carry a NUL: its explicit length of
    // 57 keeps the bytes after it. The body is expected without the NUL.
    std::string raw;
    const char* body_text;
    const char* attachments;  // filename/mime_type/size of each
  } cases[] = {
      {std::string("Content-Type: text/plain; charset=utf-8\r\n\r\nbefore\0after\r\n", 57), "beforeafter\r\n", ""},
      {"Content-Type: text\r\n\r\nhello", "hello", ""},
      {"Content-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\nx", "", "inner.eml/message/rfc822/19 "},
      {"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: message/rfc822\r\n\r\n\r\nno headers\r\n--b--\r\n",
       "", "attachment/message/rfc822/12 "},
      {"Content-Type: text/plain; charset=big5\r\n\r\n\xb4\xfa\xb8\xd5", "測試", ""},
      // forwarded the way some mailers do: inline, no name
      {"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: message/rfc822\r\n"
       "Content-Disposition: inline\r\n\r\nSubject: fw\r\n\r\nx\r\n--b\r\nContent-Type: image/png\r\n"
       "Content-Disposition: inline\r\n\r\npng\r\n--b--\r\n",
       "", "fw.eml/message/rfc822/16 attachment/image/png/3 inline "},
      {"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: application/pdf;\r\n"
       " name=\"\xb1\xa8\xb8\xe6.pdf\"\r\n\r\nx\r\n--b--",
       "", "报告.pdf/application/pdf/1 "},
  };
  for (const auto& c : cases) {
    ParsedMessage message = parse_message(c.raw);
    ASSERT_TRUE(message) << c.raw;
    EmailDetail d = build_detail(message.get(), 1);
    EXPECT_EQ(d.body_text, c.body_text) << c.raw;
    // Each entry ends with a blank, also after " inline", so the expected strings do too. The line
    // break before a delimiter is not counted: "Subject: fw", an empty line and "x" make 16 bytes.
    std::string listed;
    for (const auto& a : d.attachments)
      listed += fmt::format("{}/{}/{}{} ", a.filename, a.mime_type, a.size, a.is_inline ? " inline" : "");
    EXPECT_EQ(listed, c.attachments) << c.raw;
  }
}

TEST(EmailRecords, JsonFormsKeepTheirKeyOrder) {
  // The fields are filled by position, so reordering the struct's members breaks this line. The
  // dumped text is compared, not parsed JSON, because only the text shows the key order.
  EmailSummary s{7, "s", "n", "e", -1, true, false, 600, ""};
  EXPECT_EQ(to_json(s).dump(),
            R"({"uid":7,"subject":"s","from_name":"n","from_email":"e","date":-1,"is_read":true,"has_attachments":false,"size":600,"preview":""})");
  EmailDetail d;
  d.uid = 1;
  d.to = {{"", "a@x"}};
  d.attachments = {{0, "f", "image/png", 3, true}};
  EXPECT_EQ(to_json(d).dump(),
            R"({"uid":1,"subject":"","from_name":"","from_email":"","to":[["","a@x"]],"cc":[],"date":0,"body_text":"","body_html":"","attachments":[{"index":0,"filename":"f","mime_type":"image/png","size":3,"is_inline":true}]})");
  SyncResult r{false, 1, 2, 3, {}, {{5, true}}};
  EXPECT_EQ(to_json(r).dump(),
            R"({"rebuilt":false,"uidvalidity":1,"uidnext":2,"exists":3,"new_messages":[],"flag_changes":[{"uid":5,"is_read":true}]})");
  EXPECT_EQ(to_json(MessagePage{}).dump(), R"({"messages":[],"total":0,"has_more":false})");
  EXPECT_EQ(to_json(TestConnectionResult{true, "m", 2}).dump(), R"({"success":true,"message":"m","folder_count":2})");
  EXPECT_EQ(to_json(FolderInfo{"n", "p/n"}).dump(), R"({"name":"n","path":"p/n"})");
}

TEST(RawMessageCache, NamesAreFnvHashesWithLeadingZeros) {
  // Empty input hashes no byte and so returns FNV-1a's 64-bit starting value unchanged.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv_hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(fnv_hex("foobar"), "85944171f73967e8");
  // The account key and the folder name are hashed, so characters such as "|" never reach the
  // path; 17 and 42 stay readable.
  EXPECT_EQ(cache_file_path("/d", "h|993|u", "INBOX", 17, 42).string(),
            fmt::format("/d/email_cache/{}/{}/17/42.eml", fnv_hex("h|993|u"), fnv_hex("INBOX")));
  EXPECT_NE(fnv_hex("INBOX"), fnv_hex("inbox"));
}

TEST(RawMessageCache, TrimDeletesOldestFirstAndNeverLeavesTheTree) {
  fs::path root = fs::temp_directory_path() / fmt::format("quillmere-trim-{}", ::getpid());
  fs::path outside = fs::temp_directory_path() / fmt::format("quillmere-trim-outside-{}", ::getpid());
  fs::create_directories(root / "a");
  fs::create_directories(outside);
  auto file = [](const fs::path& p, std::size_t size, std::int64_t seconds) {
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    // The time is set after the temporary stream has closed the file, since writing would move it
    // to the present again.
    fs::last_write_time(p, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds))));
  };
  file(root / "a" / "new.eml", 400, 3000);
  file(root / "a" / "old.eml", 400, 1000);
  file(root / "a" / "mid.eml", 400, 2000);
  file(outside / "keep.eml", 400, 10);
  fs::create_directory_symlink(outside, root / "link");  // never entered: what it points at is no cache
  // The three files make 1200 bytes, above the bound of 1000, so trimming goes down to 500:
  // without old.eml 800 are left, without mid.eml 400, and new.eml stays. keep.eml is older than
  // them all and would go first if the link were followed.
  trim_cache(root, 1000, 500);
  EXPECT_FALSE(fs::exists(root / "a" / "old.eml"));
  EXPECT_FALSE(fs::exists(root / "a" / "mid.eml"));
  EXPECT_TRUE(fs::exists(root / "a" / "new.eml"));
  EXPECT_TRUE(fs::exists(outside / "keep.eml")) << "a linked folder is not trimmed";
  trim_cache(root, 1000, 500);
  EXPECT_TRUE(fs::exists(root / "a" / "new.eml")) << "under the bound nothing goes";
  // The third value is the time that decides; y and z share it and must come out in this order.
  std::vector<CacheFile> files = {{"x", 1, 10000}, {"y", 1, 5000}, {"z", 1, 5000}};
  sort_cache_files(files);
  EXPECT_EQ(files[0].path, "y");
  EXPECT_EQ(files[1].path, "z");
  fs::remove_all(root);
  fs::remove_all(outside);
}

// A cache root that is a link is not trimmed at all; the folder of the user's files keeps everything.
TEST(RawMessageCache, TrimLeavesALinkedCacheRootAlone) {
  testing::TempDir dir;
  testing::LinkedFolder cache(dir / "data" / "email_cache", dir / "user", {{"a.eml", std::string(400, 'x')}, {"b.eml", "y"}});
  ::testing::internal::CaptureStderr();
  // A bound of 1 and a target of 0 would empty the folder if the link were followed.
  trim_cache(dir / "data" / "email_cache", 1, 0);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("[imap] 目录是符号链接，已拒绝并跳过"));
  EXPECT_EQ(cache.listing(), cache.before());
}

// What a killed cache write leaves ("<uid>.eml.tmp-<pid>-<n>") goes at the next start, anywhere in the
// tree; a write still filling its temporary, other names and a linked folder stay.
TEST(RawMessageCache, StartSweepRemovesKilledWriteTemporaries) {
  EXPECT_TRUE(is_cache_temporary("42.eml.tmp-123-0"));
  // Each name breaks the pattern in one place: no temporary suffix, no second number, a uid that
  // is not a number, a trailing letter, an empty number, or another name altogether.
  for (auto name : {"42.eml", "42.eml.tmp-123", "x.eml.tmp-1-2", "42.eml.tmp-1-2x", "42.eml.tmp--2", "notes.tmp"})
    EXPECT_FALSE(is_cache_temporary(name)) << name;
  testing::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path folder = data / "email_cache" / "aa" / "bb" / "7";
  testing::LinkedFolder::write(folder / "1.eml.tmp-99999-3", "half");
  testing::LinkedFolder::write(folder / "1.eml", "whole");
  testing::LinkedFolder::write(folder / "notes.tmp", "user");
  testing::LinkedFolder linked(data / "email_cache" / "cc", dir / "user", {{"2.eml.tmp-99999-4", "user"}});
  auto open = framework::ContainedDir::open(data, "email_cache/aa/bb/7");
  ASSERT_TRUE(open);
  // This name fits the pattern, so only the open write protects it; filling must stay in scope
  // until the sweep is over.
  auto filling = open->create_temporary("3.eml.tmp-1-1");
  ASSERT_TRUE(filling);
  // Takes the data folder, whereas trim_cache takes the cache folder itself.
  remove_cache_temporaries(data);
  EXPECT_FALSE(fs::exists(folder / "1.eml.tmp-99999-3"));
  for (auto name : {"1.eml", "notes.tmp", "3.eml.tmp-1-1"}) EXPECT_TRUE(fs::exists(folder / name)) << name;
  EXPECT_EQ(linked.listing(), linked.before());
}

}  // namespace
}  // namespace quillmere::email
