// The metadata reader: both forms of the document and of each nested record, the strictness that
// makes a document unusable (a repeated key at any depth, a wrong type, an integer with a fraction or
// out of range, an array of the wrong length), and the accessors' fallbacks to the row's file_path.
#include <gtest/gtest.h>

#include "island/clipboard_meta.hpp"

namespace quillmere::island::clipboard {
namespace {

std::string doc(const std::string& extra) { return R"({"v":1,"subtype":"file","dedupe_key":"k",)" + extra + "}"; }

TEST(ClipboardMeta, UsableOrNot) {
  struct Case {
    std::string text;
    bool usable;
  } cases[] = {
      {R"({"v":1,"subtype":"otp","dedupe_key":"a","expires_at":5})", true},
      {R"(  {"v":1,"subtype":"otp","dedupe_key":"a"} )", true},
      {R"({"v":2,"subtype":"otp","dedupe_key":"a"})", false},
      {R"({"v":1,"subtype":"otp","dedupe_key":""})", false},
      {R"({"v":1,"dedupe_key":"a"})", false},
      {R"({"v":1,"subtype":null,"dedupe_key":"a"})", false},
      {R"({"v":1,"subtype":"otp","subtype":"otp","dedupe_key":"a"})", false},
      {R"({"v":1,"subtype":"otp","dedupe_key":"a","other":{"x":[1,{"y":2}]}})", true},
      {R"({"v":1,"subtype":"otp","dedupe_key":"a","other":{"x":1,"x":2}})", false},  // repeated at depth 2
      {R"({"v":1,"subtype":"otp","dedupe_key":"a","expires_at":null})", true},
      {R"({"v":1,"subtype":"otp","dedupe_key":"a","expires_at":1.5})", false},
      {R"({"v":1,"subtype":"otp","dedupe_key":"a","expires_at":1e3})", false},
      {R"({"v":256,"subtype":"otp","dedupe_key":"a"})", false},
      {R"({"v":1,"subtype":"otp","dedupe_key":"a"} x)", false},
      {R"([1,"otp",null,"a",5,null,null,null,null,null])", true},
      {R"([1,"otp",null,"a",5,null,null,null,null])", false},
      {R"([1,"otp",[],"a",5,null,null,null,null,null])", true},
      {R"([1,"otp",["a","b"],"a",5,null,null,null,null,null])", false},
      {"null", false},
      {"", false},
      {R"("{}")", false},
      {doc(R"("files":{"path":"a"})"), false},
      {doc(R"~("color":{"css":"#fff","hex":"#ffffff","rgb":"rgb(255, 255, 255)"})~"), false},
      {doc(R"("url":{"href":"a","href":"b"})"), false},
      {doc(R"("code":{"language":"c++","extra":[{"a":1}]})"), true},
      {doc(R"("image":{"format":"bmp","width":4294967296,"height":1,"bytes":1,"stored":true})"), false},
      {doc(R"("image":{"format":"bmp","width":1,"height":1,"bytes":4294967296,"stored":true})"), true},
      {doc(R"("image":{"format":"bmp","width":1,"height":1,"bytes":1,"stored":1})"), false},
      {doc(R"("image":{"format":"bmp","width":1,"height":1,"bytes":1})"), false},
      {doc(R"("image":["bmp",1,2,3,true])"), true},
      {doc(R"("image":[1,2,"bmp",3,true])"), false},
      {doc(R"("files":[{"path":"p","name":"n","directory":false}])"), true},
      {doc(R"("files":[{"path":"p","name":"n","size":null,"directory":false}])"), true},
      {doc(R"("files":[{"path":"p","name":"n","size":-1,"directory":false}])"), false},
      {doc(R"("files":[{"path":"p","name":"n","size":1.5,"directory":false}])"), false},
      {doc(R"("files":[{"path":"p","name":"n","size":"1","directory":false}])"), false},
      {doc(R"("files":[["p","n",null,true]])"), true},
      {doc(R"("files":[["p","n",true]])"), false},
      {doc(R"("files":[null])"), false},
      {doc(R"("files":[])"), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(deserialize_entry_meta(c.text).has_value(), c.usable) << c.text;
  EXPECT_FALSE(deserialize_entry_meta(std::nullopt));
}

TEST(ClipboardMeta, RecordsReadInBothForms) {
  auto m = deserialize_entry_meta(
      R"({"files":[["/a","a",null,true],{"directory":false,"size":18446744073709551615,"name":"b","path":"/b"}],)"
      R"~("image":["webp",640,480,9,false],"color":["#fff","#ffffff","rgb(255, 255, 255)","hsl(0, 0%, 100%)"],)~"
      R"("source":{"process":"Code.exe"},"v":1,"subtype":"mix","dedupe_key":"k","expires_at":-7})");
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->files);
  ASSERT_EQ(m->files->size(), 2u);
  EXPECT_TRUE((*m->files)[0].directory);
  EXPECT_FALSE((*m->files)[0].size);
  EXPECT_EQ((*m->files)[1].size, 18446744073709551615ull);
  EXPECT_EQ(m->image->format, "webp");
  EXPECT_EQ(m->image->height, 480u);
  EXPECT_FALSE(m->image->stored);
  EXPECT_EQ(m->color->hsl, "hsl(0, 0%, 100%)");
  EXPECT_EQ(m->source->process, "Code.exe");
  EXPECT_EQ(m->expires_at, -7);
}

TEST(ClipboardMeta, AccessorsFallBackToFilePath) {
  IslandClipboardEntry e;
  e.file_path = "/row/path";
  struct Case {
    std::optional<std::string> meta;
    bool stored;
    std::vector<std::string> paths;
  } cases[] = {
      {std::nullopt, true, {"/row/path"}},
      {"garbage", true, {"/row/path"}},
      {doc(R"("image":{"format":"bmp","width":1,"height":1,"bytes":1,"stored":false})"), false, {"/row/path"}},
      // An image record without "stored" spoils the document: back to file_path.
      {doc(R"("image":{"format":"bmp","width":1,"height":1,"bytes":1})"), true, {"/row/path"}},
      {doc(R"("files":[])"), true, {"/row/path"}},
      {doc(R"("files":[{"path":"/x","name":"x","directory":false},{"path":"","name":"y","directory":true}])"), true,
       {"/x", ""}},
  };
  for (const auto& c : cases) {
    e.meta_json = c.meta;
    EXPECT_EQ(image_stored(e), c.stored) << c.meta.value_or("null");
    EXPECT_EQ(entry_file_paths(e), c.paths) << c.meta.value_or("null");
  }
  e.file_path.reset();
  e.meta_json.reset();
  EXPECT_FALSE(image_stored(e));
  EXPECT_TRUE(entry_file_paths(e).empty());
  EXPECT_EQ(stored_image_path(e).error(), "原图未保存，无法打开或定位");
}

}  // namespace
}  // namespace quillmere::island::clipboard
