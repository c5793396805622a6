// The entry actions through the dispatcher: each command's own checks in their order, then this
// platform's fixed answer (open, reveal, mail, copy path, write-back, colour copy).
#include <gmock/gmock.h>

#include <filesystem>

#include "island/clipboard_fixture.hpp"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

constexpr const char* kOpen = "外部打开仅支持 Windows";
constexpr const char* kReveal = "资源管理器定位仅支持 Windows";
constexpr const char* kClipboard = "剪贴板回贴仅支持 Windows";

std::string files_meta(const std::vector<std::string>& paths) {
  std::string list;
  for (const auto& p : paths) {
    if (!list.empty()) list += ',';
    list += json{{"path", p}, {"name", "n"}, {"directory", false}}.dump();
  }
  return meta("\"files\":[" + list + "]");
}

class ClipboardActions : public ClipboardTest {
 protected:
  void SetUp() override {
    ClipboardTest::SetUp();
    open_database();
    folder = home.root() / "folder";
    file = home.root() / "file.txt";
    fs::create_directories(folder);
    write_file(file, "x");
  }
  std::string open(const std::string& id, json action = nullptr) {
    json args{{"id", id}};
    if (!action.is_null()) args["action"] = action;
    return error_of("island_clipboard_open", args);
  }
  fs::path folder, file;
};

TEST_F(ClipboardActions, OpenFileEntries) {
  fs::create_symlink(folder, home.root() / "link-to-folder");
  fs::create_symlink(home.root() / "gone", home.root() / "dangling");
  add({.id = "dir-first", .kind = "file", .meta_json = files_meta({folder.string(), "/missing/second"})});
  add({.id = "link", .kind = "file", .file_path = (home.root() / "link-to-folder").string()});
  add({.id = "dangling", .kind = "file", .file_path = (home.root() / "dangling").string()});
  add({.id = "deleted", .kind = "file", .file_path = (home.root() / "deleted").string()});
  add({.id = "badmeta", .kind = "file", .file_path = file.string(), .meta_json = "{"});
  add({.id = "nothing", .kind = "file"});
  add({.id = "nul", .kind = "file", .file_path = folder.string() + std::string("\0/x", 3)});
  struct Case {
    const char* id;
    json action;
    const char* answer;
  } cases[] = {
      {"dir-first", nullptr, kOpen},
      {"dir-first", "reveal", kReveal},
      {"dir-first", "open", kOpen},
      {"link", "default", kReveal},  // a link to a folder is not a folder
      {"dangling", "default", kReveal},
      {"deleted", "default", "目标不存在或已移动"},
      {"deleted", "reveal", "目标不存在或已移动"},
      {"badmeta", "open", kOpen},
      {"nothing", "open", "该文件条目没有可打开的路径"},
      {"nul", "default", "目标不存在或已移动"},  // not the folder its text starts with
      {"nope", "bogus", "条目不存在"},
      {"badmeta", "Open", "未知动作（仅支持 default/open/reveal）"},
  };
  for (const auto& c : cases) EXPECT_EQ(open(c.id, c.action), c.answer) << c.id << ' ' << c.action.dump();
}

TEST_F(ClipboardActions, OpenImageAndTextEntries) {
  add({.id = "unsaved", .kind = "image", .content_text = "https://x.com", .file_path = file.string(),
       .meta_json = meta(R"("image":["bmp",1,1,1,false])")});
  add({.id = "dir-image", .kind = "image", .file_path = folder.string(), .meta_json = meta()});
  add({.id = "saved", .kind = "image", .file_path = file.string()});
  add({.id = "no-path", .kind = "image"});
  add({.id = "link", .kind = "link", .content_text = "  https://example.com/a \n"});
  add({.id = "mail", .kind = "text", .content_text = "a@example.com"});
  add({.id = "code", .kind = "color", .content_text = "验证码 123456"});
  add({.id = "empty", .kind = "text"});
  struct Case {
    const char* id;
    json action;
    const char* answer;
  } cases[] = {
      {"unsaved", nullptr, "原图未保存，无法打开或定位"},  // never classified as a link
      {"dir-image", nullptr, "应用内原图丢失"},
      {"saved", nullptr, kOpen},
      {"saved", "reveal", kReveal},
      {"no-path", "open", "原图未保存，无法打开或定位"},
      {"link", nullptr, kOpen},
      {"link", "reveal", "链接不支持定位"},
      {"mail", "open", "邮箱请使用写邮件或复制"},
      {"code", "open", "该类型不支持打开"},
      {"empty", "open", "该类型不支持打开"},
  };
  for (const auto& c : cases) EXPECT_EQ(open(c.id, c.action), c.answer) << c.id << ' ' << c.action.dump();
}

TEST_F(ClipboardActions, Mail) {
  add({.id = "padded", .kind = "file", .content_text = " \n a@example.com\t\n"});
  add({.id = "image", .kind = "image"});
  add({.id = "not", .content_text = "a@b"});
  EXPECT_EQ(error_of("island_clipboard_mail", {{"id", "padded"}}), kOpen);
  EXPECT_EQ(error_of("island_clipboard_mail", {{"id", "image"}}), "该类型不支持写邮件");
  EXPECT_EQ(error_of("island_clipboard_mail", {{"id", "not"}}), "该条目不是有效邮箱地址");
  EXPECT_EQ(error_of("island_clipboard_mail", {{"id", "none"}}), "条目不存在");
}

TEST_F(ClipboardActions, CopyPath) {
  add({.id = "three", .kind = "file", .meta_json = files_meta({"/a", "/b", "/c"})});
  add({.id = "none", .kind = "file"});
  add({.id = "text-path", .kind = "text", .file_path = "/p"});
  add({.id = "text", .kind = "text", .content_text = "C:\\x"});
  add({.id = "image", .kind = "image", .file_path = "/p"});
  EXPECT_EQ(error_of("island_clipboard_copy_path", {{"id", "three"}}), kClipboard);
  EXPECT_EQ(error_of("island_clipboard_copy_path", {{"id", "none"}}), "该文件条目没有可复制的路径");
  EXPECT_EQ(error_of("island_clipboard_copy_path", {{"id", "text-path"}}), kClipboard);
  EXPECT_EQ(error_of("island_clipboard_copy_path", {{"id", "text"}}), "该条目没有可复制的文本路径");
  EXPECT_EQ(error_of("island_clipboard_copy_path", {{"id", "image"}}), "该条目没有可复制的路径");
}

TEST_F(ClipboardActions, WriteBackFileLists) {
  std::vector<std::string> many(4097, file.string());
  std::vector<std::string> many_one_missing = many;
  many_one_missing.back() = "/missing";
  std::string chinese;
  for (int i = 0; i < 4096; ++i) chinese += "路";
  add({.id = "two-one-gone", .kind = "file", .meta_json = files_meta({file.string(), "/missing"})});
  add({.id = "one-gone", .kind = "file", .file_path = "/missing"});
  add({.id = "4097", .kind = "file", .meta_json = files_meta(many)});
  add({.id = "4096", .kind = "file", .meta_json = files_meta(std::vector<std::string>(4096, file.string()))});
  add({.id = "4097-gone", .kind = "file", .meta_json = files_meta(many_one_missing)});
  add({.id = "long-ok", .kind = "file", .file_path = chinese});
  add({.id = "too-long", .kind = "file", .file_path = chinese + "a"});
  add({.id = "empty-path", .kind = "file", .meta_json = files_meta({""})});
  add({.id = "no-paths", .kind = "file"});
  struct Case {
    const char* id;
    const char* answer;
  } cases[] = {
      {"two-one-gone", "有 1 个文件已不存在，整组复制已取消"},
      {"one-gone", kClipboard},
      {"4097", "hdrop:文件数超限"},
      {"4096", kClipboard},
      {"4097-gone", "有 1 个文件已不存在，整组复制已取消"},
      {"long-ok", kClipboard},
      {"too-long", "hdrop:路径为空或超长"},
      {"empty-path", "hdrop:路径为空或超长"},
      {"no-paths", "该文件条目没有可复制的路径"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of("island_clipboard_write_back", {{"id", c.id}}), c.answer) << c.id;
}

TEST_F(ClipboardActions, WriteBackImagesAndTexts) {
  add({.id = "unsaved", .kind = "image", .file_path = "/p", .meta_json = meta(R"("image":["bmp",1,1,1,false])")});
  add({.id = "missing", .kind = "image", .meta_json = meta(R"("image":["bmp",1,1,1,true])")});
  add({.id = "bmp54", .kind = "image", .file_path = "/p"});
  add({.id = "bmp53", .kind = "image", .file_path = "/p"});
  add({.id = "notbmp", .kind = "image", .file_path = "/p"});
  add({.id = "text", .kind = "text", .content_text = "hello"});
  add({.id = "link", .kind = "link", .content_text = "https://x"});
  add({.id = "empty", .kind = "text"});
  write_file(store() / "images" / "bmp54.bmp", "BM" + std::string(52, 'x'));
  write_file(store() / "images" / "bmp53.bmp", "BM" + std::string(51, 'x'));
  write_file(store() / "images" / "notbmp.bmp", std::string(80, 'x'));
  struct Case {
    const char* id;
    const char* answer;
  } cases[] = {
      {"unsaved", "原图未保存，无法复制图片"}, {"missing", "原图不存在或已丢失"}, {"bmp54", kClipboard},
      {"bmp53", "bmp:文件头非法"},             {"notbmp", "bmp:文件头非法"},      {"text", kClipboard},
      {"link", kClipboard},                    {"empty", "该条目无文本内容"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of("island_clipboard_write_back", {{"id", c.id}}), c.answer) << c.id;
}

TEST_F(ClipboardActions, CopyColor) {
  const std::string colour =
      meta(R"~("color":{"css":"#fff","hex":"#ffffff","rgb":"rgb(255, 255, 255)","hsl":"hsl(0, 0%, 100%)"})~");
  add({.id = "colour", .kind = "text", .meta_json = colour});
  add({.id = "link", .kind = "link", .meta_json = meta(R"("url":{"href":"https://x"})")});
  add({.id = "null", .kind = "text"});
  EXPECT_EQ(error_of("island_clipboard_copy_color", {{"id", "none"}, {"format", "bad"}}), "条目不存在");
  for (const char* bad : {"HEX", "hsla", ""})
    EXPECT_EQ(error_of("island_clipboard_copy_color", {{"id", "colour"}, {"format", bad}}), "非法颜色格式（仅支持 hex/rgb/hsl）");
  EXPECT_EQ(error_of("island_clipboard_copy_color", {{"id", "null"}, {"format", "hex"}}), "该条目没有有效的颜色元数据");
  EXPECT_EQ(error_of("island_clipboard_copy_color", {{"id", "link"}, {"format", "hex"}}), "该条目不是颜色");
  for (const char* format : {"hex", "rgb", "hsl"})
    EXPECT_EQ(error_of("island_clipboard_copy_color", {{"id", "colour"}, {"format", format}}), kClipboard);
}

}  // namespace
}  // namespace quillmere::testing
