// Shapes of one real message each, through a real dovecot, in the detail and the list row: an RFC 2231
// name without its language quote, a Content-Type without a type, a Date on a 12-hour clock, and a From
// whose angle address holds two words.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "email_commands_fixture.hpp"

namespace quillmere::email {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds raw messages from short literals and checks how they read in three places: the detail,
// the list row and the names of saved attachments. with_parts wraps extra parts in a multipart
// message and attachment() gives the JSON expected for one of them. The table goes through
// expect_details first; the list rows and the downloads then use the same messages, addressed by
// their position in the table.
std::string with_parts(const std::string& head, const std::string& parts) {
  // The head must end its last line but not the header block, because Content-Type is added to it.
  // The fixed text part takes the body's place, so that a text/plain part in parts is listed as an
  // attachment.
  return head + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n" +
         parts + "--b--\r\n";
}

json attachment(const char* name, const char* type, std::size_t size) {
  // The index is fixed at 0, so this describes only a message's first attachment. The size counts
  // decoded bytes: "/9j/" in Base64 is 3.
  return {{"index", 0}, {"filename", name}, {"mime_type", type}, {"size", size}, {"is_inline", false}};
}

TEST_F(EmailCommands, ShapesOfOneRealMessageEachReadAsACarefulReaderReadsThem) {
  // A message's place in this list, counted from 1, is the number used for rows and uids below, so
  // new cases belong at the end. Each expectation names only the fields its case is about. For the
  // dates, 06:09:22 PM EDT is 18:09:22 -0400, or 22:09:22 UTC, the same second as in the 24-hour
  // case.
  const std::vector<DetailCase> cases = {
      {"RFC 2231 name without its language quote",
       with_parts("Subject: emoji\r\n",
                  "--b\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "Content-Disposition: attachment; filename*=utf-8'%F0%9F%98%81%F0%9F%98%82.txt\r\n\r\nx\r\n"),
       {{"attachments", json::array({attachment("😁😂.txt", "text/plain", 1)})}}},
      {"the quote-less name in its own charset, on the Content-Type",
       with_parts("Subject: gb\r\n",
                  "--b\r\nContent-Type: application/octet-stream; name*=gb2312'%C4%E3%BA%C3.bin\r\n\r\nxy\r\n"),
       {{"attachments", json::array({attachment("你好.bin", "application/octet-stream", 2)})}}},
      {"the full RFC 2231 form as before",
       with_parts("Subject: full\r\n",
                  "--b\r\nContent-Type: application/octet-stream\r\n"
                  "Content-Disposition: attachment; filename*=utf-8''%E4%BD%A0.bin\r\n\r\nxy\r\n"),
       {{"attachments", json::array({attachment("你.bin", "application/octet-stream", 2)})}}},
      {"a Content-Type without a type: text/plain, its name kept",
       with_parts("Subject: typeless\r\n",
                  "--b\r\nContent-Type: ; name=\"x.jpg\"\r\nContent-Transfer-Encoding: base64\r\n\r\n/9j/\r\n"),
       {{"body_text", "body"}, {"attachments", json::array({attachment("x.jpg", "text/plain", 3)})}}},
      {"a Content-Type of only a slash",
       with_parts("Subject: slash\r\n", "--b\r\nContent-Type: /\r\nContent-Disposition: attachment\r\n\r\nab\r\n"),
       {{"attachments", json::array({attachment("attachment", "text/plain", 2)})}}},
      {"a type without subtype keeps its slash as before",
       with_parts("Subject: image\r\n", "--b\r\nContent-Type: image; name=\"pic\"\r\n\r\nxx\r\n"),
       {{"attachments", json::array({attachment("pic", "image/", 2)})}}},
      {"6 PM", "Subject: pm\r\nDate: Wed 29 May 2019 06:09:22 PM EDT\r\n\r\nx\r\n", {{"date", 1559167762}}},
      {"12 AM is midnight", "Subject: am\r\nDate: Wed, 29 May 2019 12:09:22 AM -0400\r\n\r\nx\r\n", {{"date", 1559102962}}},
      {"12 PM is noon", "Subject: noon\r\nDate: Wed, 29 May 2019 12:09:22 PM -0400\r\n\r\nx\r\n", {{"date", 1559146162}}},
      {"a 24-hour clock as before", "Subject: plain\r\nDate: Wed, 29 May 2019 18:09:22 -0400\r\n\r\nx\r\n",
       {{"date", 1559167762}}},
      {"an angle address of two words",
       "Subject: bounce\r\nFrom: \"postmaster@\" <sending_domain.tld postmaster@sending_domain.tld>\r\n"
       "To: A <x y@z.test>, b@z.test\r\n\r\nx\r\n",
       {{"from_name", "postmaster@"},
        {"from_email", "postmaster@sending_domain.tld"},
        {"to", json::parse(R"([["A","y@z.test"],["","b@z.test"]])")}}},
      {"a From without any address stays empty", "Subject: none\r\nFrom: \"someone\" <nothing here>\r\n\r\nx\r\n",
       {{"from_email", ""}}},
  };
  // Must come first: nothing else in this test puts the messages into the mailbox.
  expect_details(cases);
  auto rows = list_rows();
  EXPECT_EQ(rows[11]["from_name"], "postmaster@");
  EXPECT_EQ(rows[11]["from_email"], "postmaster@sending_domain.tld");
  // The display name "someone" is not shown in the list when the field yields no address.
  EXPECT_EQ(rows[12]["from_name"], "(未知发件人)");
  // The lenient name is the saved file's name too.
  const fs::path target = home.root() / "saved";
  answer_next_dialog({target});
  json written = ok("email_download_all_attachments", account({{"folder", "INBOX"}, {"uid", 1}}));
  // fs::canonical throws on a path that does not exist, so the expected path is built only after
  // the command has run. The single entry also shows that the text body is not saved.
  EXPECT_EQ(written, json::array({(fs::canonical(target) / "😁😂.txt").string()}));
  answer_next_dialog({target});
  written = ok("email_download_all_attachments", account({{"folder", "INBOX"}, {"uid", 4}}));
  // The name keeps its .jpg ending although the part is listed as text/plain.
  EXPECT_EQ(written, json::array({(fs::canonical(target) / "x.jpg").string()}));
}

}  // namespace
}  // namespace quillmere::email
