// The picture files: id rules and paths, the original's size limit (also for a file that grows past
// what its size said), thumbnail data URLs, the save and read-back round trip byte for byte through
// the dispatcher, and links in the picture folders never followed.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>

#include "util/base64.hpp"
#include "island/clipboard_fixture.hpp"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;
namespace ic = quillmere::island::clipboard;
using nlohmann::json;
using ::testing::HasSubstr;

std::string webp(std::size_t size) {
  std::string b(size, '\x07');
  b.replace(0, 4, "RIFF");
  b.replace(8, 4, "WEBP");
  return b;
}

std::string to_base64(std::string_view bytes) {
  std::string url = ic::data_url("x", bytes);
  return url.substr(url.find(',') + 1);
}

TEST(ClipboardFiles, IdRulesAndPaths) {
  const fs::path dir = "/data/island-clipboard";
  EXPECT_EQ(*ic::image_path(dir, std::string(64, 'a')), dir / "images" / (std::string(64, 'a') + ".bmp"));
  EXPECT_EQ(*ic::thumb_path(dir, "A-z_9"), dir / "thumbs" / "A-z_9.webp");
  for (std::string bad : {std::string(), std::string(65, 'a'), std::string("a.b"), std::string("a/b"),
                          std::string(".."), std::string("a b"), std::string("数")}) {
    EXPECT_EQ(ic::image_path(dir, bad).error(), "image_path:非法条目 id") << bad;
    EXPECT_EQ(ic::thumb_path(dir, bad).error(), "thumb_path:非法条目 id") << bad;
  }
}

TEST(ClipboardFiles, ThumbnailChecks) {
  struct Case {
    std::string url;
    std::string error;  // empty: accepted
  } cases[] = {
      {"data:image/webp;base64," + to_base64(webp(12)), ""},
      {"data:image/webp;base64," + to_base64(webp(262144)), ""},
      {"data:image/webp;base64," + to_base64(webp(262145)), "缩略图:超过 256KiB 上限"},
      {"data:image/webp;base64," + to_base64(std::string(11, 'R')), "缩略图:数据过短"},
      {"data:image/webp;base64," + to_base64(std::string(12, 'R')), "缩略图:非 WebP 容器"},
      {"data:image/webp;base64," + std::string(393217, 'A'), "缩略图:超过 256KiB 上限"},
      {"data:image/webp;base64,", "缩略图:仅接受 image/webp 的 base64 data URL"},
      {"data:image/png;base64," + to_base64(webp(12)), "缩略图:仅接受 image/webp 的 base64 data URL"},
      {"DATA:IMAGE/WEBP;BASE64," + to_base64(webp(12)), "缩略图:仅接受 image/webp 的 base64 data URL"},
      {"data:image/webp;base64,UklGRgcHBwdXRUJQ", ""},
      {"data:image/webp;base64,UklGRgcHBwdXRUJQBw", "缩略图:base64 解码失败"},
      {"data:image/webp;base64,UklGRgcHBwdXRUJQBw=\n=", "缩略图:base64 解码失败"},
  };
  for (const auto& c : cases) {
    auto r = ic::decode_thumbnail_data_url(c.url);
    if (c.error.empty())
      EXPECT_TRUE(r) << c.url.substr(0, 40) << ": " << r.error();
    else
      EXPECT_EQ(r ? std::string("accepted") : r.error(), c.error) << c.url.substr(0, 40);
  }
  // 393216 characters pass the length test and are then decoded and judged by size.
  EXPECT_EQ(ic::decode_thumbnail_data_url("data:image/webp;base64," + std::string(393216, 'A')).error(),
            "缩略图:超过 256KiB 上限");
}

TEST(ClipboardFiles, BmpToDib) {
  EXPECT_EQ(ic::bmp_to_dib("BM" + std::string(51, 'x')).error(), "bmp:文件头非法");
  EXPECT_EQ(ic::bmp_to_dib("XM" + std::string(60, 'x')).error(), "bmp:文件头非法");
  std::string bmp = "BM" + std::string(12, 'h') + std::string(40, 'i');
  EXPECT_EQ(*ic::bmp_to_dib(bmp), std::string(40, 'i'));
}

class ClipboardPictures : public ClipboardTest {
 protected:
  void SetUp() override {
    ClipboardTest::SetUp();
    open_database();
  }
};

TEST_F(ClipboardPictures, OriginalSizeLimitAndMissingFiles) {
  const fs::path dir = store();
  write_file(dir / "images" / "exact.bmp", std::string(ic::kMaxOriginalBytes, 'b'));
  write_file(dir / "images" / "over.bmp", std::string(ic::kMaxOriginalBytes + 1, 'b'));
  fs::create_directories(dir / "images" / "folder.bmp");
  EXPECT_EQ(ic::read_original_image(dir, "exact")->size(), ic::kMaxOriginalBytes);
  EXPECT_EQ(ic::read_original_image(dir, "over").error(), "原图体积异常");
  EXPECT_EQ(ic::read_original_image(dir, "missing").error(), "原图不存在或已丢失");
  EXPECT_EQ(ic::read_original_image(dir, "folder").error(), "原图读取失败");
  EXPECT_EQ(ic::read_original_image(dir, "a.b").error(), "image_path:非法条目 id");
}

TEST_F(ClipboardPictures, LinksInThePictureFoldersAreNotFollowed) {
  const fs::path dir = store();
  write_file(home.root() / "secret", "private bytes");
  fs::create_directories(dir / "images");
  fs::create_directories(dir / "thumbs");
  fs::create_symlink(home.root() / "secret", dir / "images" / "ln.bmp");
  fs::create_symlink(home.root() / "secret", dir / "thumbs" / "ln.webp");
  add({.id = "ln", .kind = "image", .file_path = "x", .thumb_path = "y"});
  EXPECT_EQ(ic::read_original_image(dir, "ln").error(), "原图读取失败");
  EXPECT_EQ(error_of("island_clipboard_image_data", {{"id", "ln"}}), "缩略图不存在");
  // Saving replaces the link instead of writing through it.
  EXPECT_EQ(ok("island_clipboard_save_thumbnail", {{"id", "ln"}, {"dataUrl", "data:image/webp;base64," + to_base64(webp(20))}}),
            nullptr);
  EXPECT_EQ(read_file(home.root() / "secret"), "private bytes");
  EXPECT_FALSE(fs::is_symlink(dir / "thumbs" / "ln.webp"));
  // Removing an entry's files leaves a link alone.
  ::testing::internal::CaptureStderr();
  ic::remove_entry_files(dir, {"ln"});
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("清理应用自有图片失败（错误码 -1，留待启动孤儿清理）"));
  EXPECT_TRUE(fs::is_symlink(dir / "images" / "ln.bmp"));
}

TEST_F(ClipboardPictures, SpecialFileInPlaceOfAPictureIsRefusedWithoutBlocking) {
  const fs::path dir = store();
  fs::create_directories(dir / "images");
  fs::create_directories(dir / "thumbs");
  ASSERT_EQ(::mkfifo((dir / "images" / "fifo.bmp").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "thumbs" / "fifo.webp").c_str(), 0600), 0);
  add({.id = "fifo", .kind = "image", .file_path = "x", .thumb_path = "y"});
  EXPECT_EQ(ic::read_original_image(dir, "fifo").error(), "原图读取失败");
  EXPECT_EQ(error_of("island_clipboard_image_data", {{"id", "fifo"}}), "缩略图不存在");
}

TEST_F(ClipboardPictures, SaveAndServeBackByteForByte) {
  std::string original = "BM" + std::string(100, '\0') + "\xff\x01pixels";
  add({.id = "img", .kind = "image", .meta_json = meta(R"("image":{"format":"bmp","width":1,"height":1,"bytes":9,"stored":true})")});
  const std::string thumb = webp(300) + "\x80\xfe";
  EXPECT_EQ(error_of("island_clipboard_image_data", {{"id", "img"}}), "缩略图未生成");
  write_file(store() / "images" / "img.bmp", original);

  // Into a store that does not exist yet: both folders are created.
  ASSERT_FALSE(fs::exists(store() / "thumbs"));
  EXPECT_EQ(ok("island_clipboard_save_thumbnail", {{"id", "img"}, {"dataUrl", "data:image/webp;base64," + to_base64(thumb)}}),
            nullptr);
  const fs::path thumb_file = store() / "thumbs" / "img.webp";
  EXPECT_EQ(read_file(thumb_file), thumb);
  EXPECT_EQ(ok("island_clipboard_get_detail", {{"id", "img"}})["thumb_path"], thumb_file.string());

  auto decode = [](const json& url, std::string_view prefix) {
    std::string text = url.get<std::string>();
    EXPECT_TRUE(text.starts_with(prefix)) << text.substr(0, 40);
    return *util::base64::decode(std::string_view(text).substr(prefix.size()));
  };
  EXPECT_EQ(decode(ok("island_clipboard_image_data", {{"id", "img"}}), "data:image/webp;base64,"), thumb);
  EXPECT_EQ(decode(ok("island_clipboard_image_data", {{"id", "img"}, {"variant", "original"}}), "data:image/bmp;base64,"),
            original);
  // Saving again replaces the file.
  EXPECT_EQ(ok("island_clipboard_save_thumbnail", {{"id", "img"}, {"dataUrl", "data:image/webp;base64," + to_base64(webp(12))}}),
            nullptr);
  EXPECT_EQ(read_file(thumb_file), webp(12));
  fs::remove(thumb_file);
  EXPECT_EQ(error_of("island_clipboard_image_data", {{"id", "img"}}), "缩略图不存在");
}

TEST_F(ClipboardPictures, CommandChecksInOrder) {
  add({.id = "txt", .kind = "text"});
  add({.id = "unsaved", .kind = "image", .file_path = "/p", .meta_json = meta(R"("image":["bmp",1,1,1,false])")});
  add({.id = "nofile", .kind = "image"});
  const std::string good = "data:image/webp;base64," + to_base64(webp(12));
  EXPECT_EQ(error_of("island_clipboard_image_data", {{"id", "missing"}, {"variant", "bad"}}), "条目不存在");
  EXPECT_EQ(error_of("island_clipboard_image_data", {{"id", "txt"}, {"variant", "bad"}}), "该条目不是图片");
  EXPECT_EQ(error_of("island_clipboard_image_data", {{"id", "unsaved"}, {"variant", "THUMB"}}),
            "未知图片变体（仅支持 thumb/original）");
  EXPECT_EQ(error_of("island_clipboard_image_data", {{"id", "unsaved"}, {"variant", "original"}}), "原图未保存");
  EXPECT_EQ(error_of("island_clipboard_image_data", {{"id", "nofile"}, {"variant", "original"}}), "原图未保存");
  EXPECT_EQ(error_of("island_clipboard_save_thumbnail", {{"id", "txt"}, {"dataUrl", good}}), "该条目不是图片");
  EXPECT_EQ(error_of("island_clipboard_save_thumbnail", {{"id", "unsaved"}, {"dataUrl", good}}), "原图未保存，缩略图不可用");
  add({.id = "stored", .kind = "image", .file_path = "/p"});
  EXPECT_EQ(error_of("island_clipboard_save_thumbnail", {{"id", "stored"}, {"dataUrl", "data:image/webp;base64,"}}),
            "缩略图:仅接受 image/webp 的 base64 data URL");
  EXPECT_EQ(error_of("island_clipboard_image_data", {{"id", "stored"}, {"variant", "original"}}), "原图不存在或已丢失");
  EXPECT_THAT(error_of("island_clipboard_save_thumbnail", {{"id", "stored"}}), HasSubstr("dataUrl"));
}

TEST(ClipboardFilesListing, RegularFilesOnly) {
  TempHome home;
  const fs::path dir = home.root() / "d";
  EXPECT_TRUE(ic::list_dir_files(dir).empty());
  fs::create_directories(dir / "sub");
  ClipboardTest::write_file(dir / "a.bmp", "12345");
  ClipboardTest::write_file(dir / std::string("bad\xff.bmp"), "1");
  fs::create_symlink(dir / "a.bmp", dir / "link.bmp");
  auto files = ic::list_dir_files(dir);
  std::map<std::string, std::uint64_t> got;
  for (const auto& f : files) got[f.name] = f.size;
  EXPECT_EQ(got, (std::map<std::string, std::uint64_t>{{"a.bmp", 5}, {"bad\xEF\xBF\xBD.bmp", 1}}));
}

}  // namespace
}  // namespace quillmere::testing
