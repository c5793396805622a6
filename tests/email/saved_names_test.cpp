// What the e-mail commands answer and write for attachment names, against a real dovecot: names made from
// an attached message's subject keep a "/" in the subject as part of the name, names a sender chose never
// become dot files, and the inline rows of a message with many Content-IDs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <fmt/format.h>

#include "email_commands_fixture.hpp"

namespace quillmere::email {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string multipart(const std::string& parts, const std::string& body = "see below") {
  return "From: a@example.test\r\nSubject: names\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: text/plain\r\n\r\n" + body + "\r\n" + parts + "--b--\r\n";
}

std::vector<std::string> listed_names(const json& detail) {
  std::vector<std::string> out;
  for (const auto& a : detail["attachments"]) out.push_back(a["filename"].get<std::string>());
  return out;
}

std::vector<std::string> file_names(const json& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(fs::path(p.get<std::string>()).filename().string());
  return out;
}

struct NameCase {
  std::string part;    // one attachment's part
  std::string listed;  // the detail's filename
  std::string saved;   // the name "save all" writes and the save dialog suggests
};

class SavedNames : public EmailCommands {
 protected:
  // Stores one message of these parts and checks that its detail lists their names as given; `saved`
  // gets the names "save all" is expected to write.
  template <std::size_t N>
  void store_and_list(const NameCase (&cases)[N], std::vector<std::string>& saved) {
    std::string parts;
    for (const auto& c : cases) parts += "--b\r\n" + c.part;
    ASSERT_TRUE(server.save(user, "INBOX", multipart(parts)));
    json detail = ok("email_fetch_message_peek", account({{"folder", "INBOX"}, {"uid", 1}}));
    std::vector<std::string> listed;
    for (const auto& c : cases) listed.push_back(c.listed), saved.push_back(c.saved);
    EXPECT_EQ(listed_names(detail), listed) << "the list shows the names as the message gives them";
  }
};

TEST_F(SavedNames, NamesMadeFromASubjectKeepItsSlashes) {
  const NameCase cases[] = {
      {"Content-Type: message/rfc822\r\n\r\nSubject: Re: 34Mbit/s Netz\r\n\r\ninner\r\n", "Re: 34Mbit_s Netz.eml",
       "Re_ 34Mbit_s Netz.eml"},
      {"Content-Type: message/rfc822\r\n\r\nSubject: =?UTF-8?B?MjAyNC8yMDI1IOW5tOW6pumihOeulw==?=\r\n\r\ninner\r\n",
       "2024_2025 年度预算.eml", "2024_2025 年度预算.eml"},
      {"Content-Type: message/rfc822\r\n\r\nSubject: C:\\Temp\\notes/\r\n\r\ninner\r\n", "C:_Temp_notes_.eml",
       "C__Temp_notes_.eml"},
      // a name the sender gave is listed as given; saving keeps its last piece
      {"Content-Type: message/rfc822\r\nContent-Disposition: attachment; filename=\"x/y.eml\"\r\n\r\n"
       "Subject: a/b\r\n\r\ninner\r\n",
       "x/y.eml", "y.eml"},
  };
  std::vector<std::string> saved;
  ASSERT_NO_FATAL_FAILURE(store_and_list(cases, saved));

  fs::path target = home.root() / "mail";
  answer_next_dialog({target});
  json written = ok("email_download_all_attachments", account({{"folder", "INBOX"}, {"uid", 1}}));
  EXPECT_EQ(file_names(written), saved);
  for (const auto& p : written) EXPECT_EQ(fs::path(p.get<std::string>()).parent_path(), fs::canonical(target));

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    answer_next_dialog({});
    EXPECT_EQ(ok("email_download_attachment", account({{"folder", "INBOX"}, {"uid", 1}, {"partIndex", i},
                                                       {"attachmentName", cases[i].listed}})),
              nullptr);
    EXPECT_EQ(t.backend->file_dialogs.back().default_path, fs::path(cases[i].saved)) << cases[i].listed;
  }
}

TEST_F(SavedNames, SenderNamesNeverBecomeDotFiles) {
  const NameCase cases[] = {
      {"Content-Disposition: attachment; filename=\".gitconfig\"\r\n\r\n[core]\r\n", ".gitconfig", "_.gitconfig"},
      {"Content-Type: text/x-sh; name=\".bash_profile\"\r\n\r\nexport A=1\r\n", ".bash_profile", "_.bash_profile"},
      {"Content-Disposition: attachment; filename*=UTF-8''%2Exsessionrc\r\n\r\nxterm\r\n", ".xsessionrc",
       "_.xsessionrc"},
      {"Content-Disposition: attachment; filename=\"../../.profile\"\r\n\r\nx\r\n", "../../.profile", "_.profile"},
      {"Content-Disposition: attachment; filename=\" .hidden. \"\r\n\r\nx\r\n", " .hidden. ", "_.hidden"},
      {"Content-Type: message/rfc822\r\n\r\nSubject: .bashrc\r\n\r\ninner\r\n", ".bashrc.eml", "_.bashrc.eml"},
      // the same name again: the clash name is built from the saved name
      {"Content-Disposition: attachment; filename=\".gitconfig\"\r\n\r\n[user]\r\n", ".gitconfig", "_ (1).gitconfig"},
  };
  std::vector<std::string> saved;
  ASSERT_NO_FATAL_FAILURE(store_and_list(cases, saved));

  // A home-like folder that already has the user's own start-up file.
  fs::path target = home.root() / "home";
  fs::create_directories(target);
  std::ofstream(target / ".gitconfig") << "mine";
  answer_next_dialog({target});
  json written = ok("email_download_all_attachments", account({{"folder", "INBOX"}, {"uid", 1}}));
  EXPECT_EQ(file_names(written), saved);
  EXPECT_EQ(read(target / ".gitconfig"), "mine");
  std::set<std::string> dot_files;
  for (const auto& entry : fs::directory_iterator(target))
    if (entry.path().filename().string().starts_with(".")) dot_files.insert(entry.path().filename().string());
  EXPECT_EQ(dot_files, std::set<std::string>{".gitconfig"});
  EXPECT_EQ(read(target / "_ (1).gitconfig"), "[user]");

  auto data = t.app->data_dir();
  ASSERT_TRUE(data);
  json one = ok("email_download_attachment", account({{"folder", "INBOX"}, {"uid", 1}, {"partIndex", 0},
                                                      {"savePath", (*data / "saved" / ".gitconfig").string()}}));
  EXPECT_EQ(one, (fs::canonical(*data) / "saved" / "_.gitconfig").string());
  EXPECT_FALSE(fs::exists(*data / "saved" / ".gitconfig"));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    answer_next_dialog({});
    ok("email_download_attachment",
       account({{"folder", "INBOX"}, {"uid", 1}, {"partIndex", i}, {"attachmentName", cases[i].listed}}));
    const std::string suggested = t.backend->file_dialogs.back().default_path.value_or("").string();
    EXPECT_FALSE(suggested.starts_with(".")) << suggested;
  }
  EXPECT_EQ(t.backend->file_dialogs.back().default_path, fs::path("_.gitconfig"));
}

// Many parts with Content-IDs against one HTML body: which are inline is decided as it always was, a
// mention as the start of a longer reference included, and "save all" writes exactly the others.
TEST_F(EmailCommands, InlineRowsOfAMessageWithManyContentIds) {
  const std::string html =
      "<p><img src=\"CID:Logo01\"><img src=\"cid:img10\"> <span style=\"background:url(cid:bg)\"></span>"
      " my-cid:zz <img src=\"cid:a b\"> cid:acid:ab</p>";
  struct Case {
    std::string headers;
    bool is_inline;
  } cases[] = {
      {"Content-Type: image/png\r\nContent-ID: <logo01>", true},
      {"Content-Type: image/png\r\nContent-ID: <img1>", true},  // "cid:img10" starts with "cid:img1"
      {"Content-Type: image/png\r\nContent-ID: <img10>", true},
      {"Content-Type: image/png\r\nContent-ID: <img100>", false},
      {"Content-Type: image/png\r\nContent-ID: <BG>", true},
      {"Content-Type: image/png\r\nContent-ID: <zz>", true},  // a mention after a hyphen still counts here
      {"Content-Type: image/png\r\nContent-ID: <a b>", true},
      {"Content-Type: image/png\r\nContent-ID: <ab>", true},  // found after a failed "cid:acid:" start
      {"Content-Type: image/png\r\nContent-ID: <unused@x>", false},
      {"Content-Type: image/png\r\nContent-ID: <unused2>\r\nContent-Disposition: inline", true},
      {"Content-Type: image/png\r\nContent-ID: <>\r\nContent-Disposition: inline; filename=n.png", false},
      {"Content-Type: image/png\r\nContent-ID: <>\r\nContent-Disposition: inline", true},
      {"Content-Type: image/png\r\nContent-ID: <img10>", true},  // the same id twice
  };
  std::string parts = "--b\r\nContent-Type: text/html\r\n\r\n" + html + "\r\n";
  for (const auto& c : cases) parts += "--b\r\n" + c.headers + "\r\n\r\nx\r\n";
  ASSERT_TRUE(server.save(user, "INBOX", multipart(parts)));

  json detail = ok("email_fetch_message_peek", account({{"folder", "INBOX"}, {"uid", 1}}));
  ASSERT_EQ(detail["attachments"].size(), std::size(cases));
  std::size_t not_inline = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(detail["attachments"][i]["is_inline"], cases[i].is_inline) << cases[i].headers;
    if (!cases[i].is_inline) ++not_inline;
  }
  EXPECT_THAT(detail["body_html"].get<std::string>(), ::testing::HasSubstr("my-cid:zz")) << "not a link there";
  EXPECT_THAT(detail["body_html"].get<std::string>(), ::testing::Not(::testing::HasSubstr("cid:img10")));

  answer_next_dialog({home.root() / "parts"});
  json written = ok("email_download_all_attachments", account({{"folder", "INBOX"}, {"uid", 1}}));
  EXPECT_EQ(written.size(), not_inline);
}

}  // namespace
}  // namespace quillmere::email
