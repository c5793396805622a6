// Attachment names and save paths: cleaning, the guarded join, the dialog's default name, clash names and
// the two file writes (a new file that appears only whole, and replacing through a temporary without
// following a link), and the sweep of the temporaries a kill left.
#include "email/attachments.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <set>

#include <fmt/format.h>

namespace quillmere::email {
namespace {

namespace fs = std::filesystem;

// n counts copies of the unit, not bytes: repeat("报", 85) is 85 × 3 = 255 bytes in UTF-8. A zero
// or negative n gives an empty string.
std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(AttachmentNames, CleaningTable) {
  // The cut lengths in the table follow from three bytes per character. 85 × 3 = 255 fills a name
  // exactly; with ".pdf" 83 × 3 + 4 = 253 fits while an 84th character would make 256; "_." and 84
  // characters come to 254.
  const std::string chinese = repeat("报", 250);
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "attachment"},
      {"   ", "attachment"},
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\x\\report.pdf", "report.pdf"},
      {"dir/", "dir"},
      {"a:b*c?.txt", "a_b_c_.txt"},
      {"a\tb\nc\x7f" "d\xc2\x85" "e", "a_b_c_d_e"},
      {"report.pdf...", "report.pdf"},
      {"...", "attachment"},
      {".", "attachment"},
      {"résumé.pdf", "résumé.pdf"},
      {"报告.xlsx", "报告.xlsx"},
      {"\"q\"<x>|y", "_q__x__y"},
      // a dot name would be some program's start-up file
      {".gitconfig", "_.gitconfig"},
      {" ../.ssh/.bash_profile ", "_.bash_profile"},
      {"..xsessionrc.", "_..xsessionrc"},
      {"." + chinese, "_." + repeat("报", 84)},
      // Linux holds at most 255 bytes in a name: whole characters, the extension kept.
      {chinese, repeat("报", 85)},
      {chinese + ".pdf", repeat("报", 83) + ".pdf"},
      {repeat("a", 150) + chinese + ".tar.gz", repeat("a", 150) + repeat("报", 34) + ".gz"},
      {repeat("a", 250) + ".pdf", repeat("a", 200)},  // 200 characters fit: the plain cut
      {chinese + "." + repeat("长", 60), repeat("报", 85)},  // an extension longer than half a name is not kept
      {repeat("é", 127) + "xy", repeat("é", 127) + "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_filename(c.in), c.out) << c.in;
}

TEST(AttachmentNames, GuardedJoinAndDialogDefaults) {
  EXPECT_EQ(*attachment_target_path("/save/here", "report.pdf"), "/save/here/report.pdf");
  EXPECT_EQ(*attachment_target_path("/save/./here/", "report.pdf"), "/save/here/report.pdf");
  // "/save/../x" would resolve to a plain "/x", yet the ".." itself is refused, while the "."
  // component above is just dropped. The error text repeats the path as it was given.
  auto dots = attachment_target_path("/save/../x", "a.pdf");
  ASSERT_FALSE(dots);
  EXPECT_EQ(dots.error(), "附件保存路径非法: 基目录路径包含非法的上级目录成分: /save/../x");
  struct Case {
    const char* name;
    const char* mime;
    const char* suggestion;
  } cases[] = {
      {"", "Application/PDF; name=x", "attachment.pdf"},
      {"", "image/svg+xml", "attachment.bin"},
      {"", "", "attachment.bin"},
      {"attachment", " IMAGE/JPG ", "attachment.jpg"},
      {"report", "application/pdf", "report"},
      {"attachment.docx", "", "attachment.docx"},
      {".gitconfig", "text/plain", "_.gitconfig"},
      {"../x.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "x.xlsx"},
  };
  // An empty name and the bare "attachment" give way to a name made from the MIME type, which is
  // compared without case, outer blanks or parameters; a type with no known extension gives
  // ".bin". A name such as "report" is cleaned but gets no extension from the type.
  for (const auto& c : cases) EXPECT_EQ(suggested_file_name(c.name, c.mime), c.suggestion) << c.name << " " << c.mime;
}

TEST(AttachmentNames, ClashNames) {
  EXPECT_EQ(clash_name("report.pdf", 1), "report (1).pdf");
  EXPECT_EQ(clash_name("README", 1), "README (1)");
  EXPECT_EQ(clash_name("archive.tar.gz", 2), "archive.tar (2).gz");
  // The leading dot does not start an extension here; if it did, the counter would come before it
  // and give " (1).profile".
  EXPECT_EQ(clash_name(".profile", 1), ".profile (1)");
  // A name that just fits gives way in its stem for the counter.
  EXPECT_EQ(clash_name(repeat("报", 83) + ".pdf", 1), repeat("报", 82) + " (1).pdf");
  // " (12)" takes 5 bytes, so 83 × 3 + 5 = 254 fits and an 84th character would make 257. A longer
  // counter costs more of the stem.
  EXPECT_EQ(clash_name(repeat("报", 85), 12), repeat("报", 83) + " (12)");
  EXPECT_EQ(clash_name("a." + repeat("长", 84), 1), "a." + repeat("长", 83) + " (1)");  // no extension kept
}

TEST(AttachmentFiles, ExclusiveCreationAndReplacingRefuseLinks) {
  fs::path dir = fs::temp_directory_path() / fmt::format("quillmere-att-{}", ::getpid());
  fs::create_directories(dir);
  fs::path victim = dir / "victim";
  // The stream is a temporary object, so it is closed at the end of the statement and the text is
  // in the file before the links are tried.
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  bool existed = false;
  EXPECT_TRUE(write_new_file(dir / "fresh", "data", existed));
  EXPECT_FALSE(write_new_file(dir / "fresh", "again", existed));
  EXPECT_TRUE(existed);
  // A check that follows links would call this name free, because the link's target is missing,
  // and the write would then create "nowhere". The link itself has to count as an existing entry.
  EXPECT_FALSE(write_new_file(dir / "dangling", "x", existed));
  EXPECT_TRUE(existed);
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_FALSE(write_replacing(dir / "link", "overwritten"));
  std::ifstream in(victim);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
  EXPECT_TRUE(write_replacing(dir / "fresh", "new"));
  EXPECT_EQ(fs::file_size(dir / "fresh"), 3u);
  fs::remove_all(dir);
}

// A file that cannot be opened reads as an empty string, so an expected "" does not show by itself
// that the file exists.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Takes in folders and dot names as well as files, so a temporary left behind shows up in the
// comparisons. The set removes the directory order, which is not fixed.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(AttachmentFiles, ReplacingRenamesANewFileOverTheOldKeepingItsMode) {
  fs::path dir = fs::temp_directory_path() / fmt::format("quillmere-att-mode-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path target = dir / "report.pdf";
  std::ofstream(target) << "the user's earlier file";
  // chmod is not subject to the umask. Ordinary creation would not give 0604: 0666 under a umask
  // of 022 is 0644, so a replacement that kept its creation mode would fail the check below.
  ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  ASSERT_TRUE(write_replacing(target, "new content"));
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(read(target), "new content");
  EXPECT_EQ(after.st_mode & 07777, 0604u);  // kept exactly, whatever the umask
  EXPECT_NE(after.st_ino, before.st_ino);   // a new file renamed into place, not the old one cut
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"report.pdf"}));
  // a folder under the name stays a folder
  fs::create_directories(dir / "sub");
  EXPECT_FALSE(write_replacing(dir / "sub", "x"));
  EXPECT_TRUE(fs::is_directory(dir / "sub"));
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"report.pdf", "sub"}));
  fs::remove_all(dir);
}

TEST(AttachmentFiles, TemporariesAKillLeftGoWithTheNextSaveAndUserFilesStay) {
  const struct {
    const char* name;
    bool ours;
  } names[] = {
      {".quillmere-save-4242-7.tmp", true},
      {".quillmere-save-1-0.tmp", true},
      {".quillmere-save-4242.tmp", false},
      {".quillmere-save-x-7.tmp", false},
      {".quillmere-save-4242-7.tmp.bak", false},
      {"quillmere-save-4242-7.tmp", false},
      {"report.pdf.tmp", false},
      {".quillmere-save--7.tmp", false},
  };
  // The whole name has to match: the prefix, digits, a dash, digits and ".tmp", with nothing
  // before or after. "-save--7" fails for want of the first number.
  for (const auto& n : names) EXPECT_EQ(is_save_temporary(n.name), n.ours) << n.name;
  fs::path dir = fs::temp_directory_path() / fmt::format("quillmere-att-sweep-{}", ::getpid());
  // The first pass saves through write_replacing and the second through save_new_files, on a
  // folder rebuilt from nothing, since each of the two has to sweep by itself.
  for (int save = 0; save < 2; ++save) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::set<std::string> users;
    for (const auto& n : names) {
      std::ofstream(dir / n.name) << "left";
      if (!n.ours) users.insert(n.name);
    }
    fs::create_directories(dir / ".quillmere-save-5-5.tmp");  // not a file: not ours
    users.insert(".quillmere-save-5-5.tmp");
    std::ofstream(dir / "a.txt") << "earlier";
    users.insert("a.txt");
    if (save == 0) {
      ASSERT_TRUE(write_replacing(dir / "b.txt", "one"));
      users.insert("b.txt");
    } else {
      // "a.txt" is taken, so the new text goes to "a (1).txt"; "../c.txt" loses its folder part
      // and lands in dir. The paths come back in the order of the input.
      auto written = save_new_files(dir, {{"a.txt", "new a"}, {"../c.txt", "new c"}});
      ASSERT_TRUE(written) << written.error();
      EXPECT_EQ(*written, (std::vector<std::string>{(dir / "a (1).txt").string(), (dir / "c.txt").string()}));
      EXPECT_EQ(read(dir / "a.txt"), "earlier");
      EXPECT_EQ(read(dir / "a (1).txt"), "new a");
      users.insert("a (1).txt");
      users.insert("c.txt");
    }
    EXPECT_EQ(names_in(dir), users) << "save " << save;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillmere::email
