// The text classifier on the examples its rules were written from, class by class in test order, with
// the derived values (code digits, link target, backslash path, the colour's four notations); the
// helpers whose edges matter; and the open action's answer per class and action.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "island/clipboard_classify.hpp"
#include "support/test_app.hpp"

namespace quillmere::island::clipboard::classify {
namespace {

// "otp:4821", "link:https://…", "email", "phone", "path:C:\…", "color:css|hex|rgb|hsl", "code", "text".
std::string describe(const TextClass& c) {
  struct {
    std::string operator()(const OneTimeCode& v) { return "otp:" + v.code; }
    std::string operator()(const Link& v) { return "link:" + v.href; }
    std::string operator()(const Email&) { return "email"; }
    std::string operator()(const Phone&) { return "phone"; }
    std::string operator()(const Path& v) { return "path:" + v.path; }
    std::string operator()(const Color& v) {
      return "color:" + v.meta.css + "|" + v.meta.hex + "|" + v.meta.rgb + "|" + v.meta.hsl;
    }
    std::string operator()(const Code&) { return "code"; }
    std::string operator()(const PlainText&) { return "text"; }
  } visit;
  return std::visit(visit, c);
}

TEST(ClipboardClassify, TableOfExamples) {
  const std::string long_text(1048577, 'a');
  const std::pair<std::string, std::string> cases[] = {
      // one-time codes
      {"您的验证码是 123456，5分钟内有效", "otp:123456"},
      {"OTP: 4821", "otp:4821"},
      {"otp4821", "text"},
      {"订单号：12345678，验证码 4321", "otp:4321"},
      {"验证码 1234 验证码 5678", "text"},
      {"验证码 123456789", "text"},
      {"Your verification code: 9087", "otp:9087"},
      {"https://x.com/otp?code=123456", "otp:123456"},
      // links
      {"https://example.com/a/b?q=1", "link:https://example.com/a/b?q=1"},
      {"HTTPS://Example.com/X", "link:HTTPS://Example.com/X"},
      {"http://", "text"},
      {"http://---", "text"},
      {"www.example.com/x", "link:https://www.example.com/x"},
      {"www.example", "text"},
      {"https://exa mple.com", "text"},
      // e-mail addresses
      {"first.last+tag@example.com", "email"},
      {".first@example.com", "text"},
      {"a..b@example.com", "text"},
      {"a@localhost", "text"},
      {"a@b@example.com", "text"},
      // phones
      {"13812345678", "phone"},
      {"12812345678", "text"},
      {"400-123-4567", "phone"},
      {"010-12345678", "phone"},
      {"0755-1234567", "phone"},
      {"0755-12345678", "text"},
      // paths
      {"C:/Users/a.txt", "path:C:\\Users\\a.txt"},
      {"\"C:\\Users\\a b.txt\"", "path:C:\\Users\\a b.txt"},
      {"file:///C:/Program%20Files/x", "path:C:\\Program Files\\x"},
      {"file://server/share/x", "path:\\\\server\\share\\x"},
      {"file:///home/u/f", "path:\\\\home\\u\\f"},
      {"\\\\server\\share", "path:\\\\server\\share"},
      {"C:\\a?b", "text"},
      {"100%", "text"},
      {"file:///C:/a%2", "text"},
      // colours
      {"#fff", "color:#fff|#ffffff|rgb(255, 255, 255)|hsl(0, 0%, 100%)"},
      {"#FF000080", "color:#FF000080|#ff000080|rgba(255, 0, 0, 0.502)|hsla(0, 100%, 50%, 0.502)"},
      {"rgba(0, 0, 0, 0.5)", "color:rgba(0, 0, 0, 0.5)|#00000080|rgba(0, 0, 0, 0.5)|hsla(0, 0%, 0%, 0.5)"},
      {"hsl(120, 100%, 50%)", "color:hsl(120, 100%, 50%)|#00ff00|rgb(0, 255, 0)|hsl(120, 100%, 50%)"},
      {"hsl(210, 50, 40)", "color:hsl(210, 50, 40)|#336699|rgb(51, 102, 153)|hsl(210, 50%, 40%)"},
      {"#0000", "color:#0000|#00000000|rgba(0, 0, 0, 0)|hsla(0, 0%, 0%, 0)"},
      {"rgb(256, 0, 0)", "text"},
      {"#12345", "text"},
      {"rgba(1, 2, 3, 50%)", "text"},
      // code
      {"{\"a\": 1}", "code"},
      {"[1, 2]", "code"},
      {"{a}", "text"},
      {"<br/>", "code"},
      {"<div>x</div>", "code"},
      {"<div>x</span>", "text"},
      {"<Div>x</div>", "text"},
      {"<?xml version=\"1.0\"?><a/>", "code"},
      {"SELECT id FROM users", "code"},
      {"select from", "text"},
      {"drop   table", "text"},
      {"DROP TABLE t", "code"},
      {"/ab+c/gi", "code"},
      {"/abc/", "text"},
      {"/a(b/", "text"},
      {"/a+/x", "text"},
      // plain
      {"", "text"},
      {"   ", "text"},
      {"just words", "text"},
      {long_text, "text"},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(describe(classify_text(input)), expected) << input.substr(0, 60);
}

TEST(ClipboardClassify, JsonNestingLimit) {
  EXPECT_TRUE(is_json_container(std::string(128, '[') + std::string(128, ']')));
  EXPECT_FALSE(is_json_container(std::string(129, '[') + std::string(129, ']')));
  EXPECT_FALSE(is_json_container("{\"a\":1} x"));
  EXPECT_FALSE(is_json_container(std::string_view("{\"a\":1}\0 x", 10)));
}

TEST(ClipboardClassify, Helpers) {
  EXPECT_EQ(parse_color_byte(" 007 "), 7);
  EXPECT_FALSE(parse_color_byte("1000"));
  EXPECT_EQ(parse_color_number(".5", false, 1), 0.5);
  EXPECT_EQ(parse_color_number("5.", false, 360), 5.0);
  EXPECT_FALSE(parse_color_number(".", false, 1));
  EXPECT_FALSE(parse_color_number("1.2.3", false, 360));
  EXPECT_EQ(parse_color_number("50 %", true, 100), 50.0);
  EXPECT_FALSE(parse_color_number("101%", true, 100));
  EXPECT_EQ(build_color_meta("x", 0, 0, 0, 0.9999).rgb, "rgba(0, 0, 0, 1)");
  EXPECT_TRUE(path_chars_valid("C:\\x", true));
  EXPECT_FALSE(path_chars_valid("数:\\x", false));
  EXPECT_FALSE(path_chars_valid("C:\\a:b", true));
  EXPECT_FALSE(is_domain("a.-b.c"));
  EXPECT_TRUE(is_domain("192.168.0.1"));
  auto hit = find_keyword("xselect select", 0, {"select"});
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->first, 8u);
  EXPECT_TRUE(has_keyword_pair("select from t", {"select"}, {"from"}));
  // The first pair has nothing around its second word; a later first word pairs with text after.
  EXPECT_TRUE(has_keyword_pair("select from select x from", {"select"}, {"from"}));
  EXPECT_FALSE(has_keyword_pair("fromselect from", {"select"}, {"from"}));
}

TEST(ClipboardClassify, OpenActionByClass) {
  testing::TempHome home;
  namespace fs = std::filesystem;
  // A drive-like relative name that exists in the working directory.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(home.root());
  fs::create_directories("C:\\folder");
  std::ofstream("C:\\file.txt") << "x";
  struct Case {
    std::string text, action, answer;
  } cases[] = {
      {"https://example.com", "default", "外部打开仅支持 Windows"},
      {"https://example.com", "open", "外部打开仅支持 Windows"},
      {"https://example.com", "reveal", "链接不支持定位"},
      {"a@example.com", "open", "邮箱请使用写邮件或复制"},
      {"a@example.com", "reveal", "邮箱请使用写邮件或复制"},
      {"C:\\nothing\\here", "open", "目标不存在或已移动"},
      {"C:\\nothing\\here", "default", "目标不存在或已移动"},
      {"C:/folder", "default", "外部打开仅支持 Windows"},
      {"C:/file.txt", "default", "资源管理器定位仅支持 Windows"},
      {"C:/file.txt", "open", "外部打开仅支持 Windows"},
      {"C:/folder", "reveal", "资源管理器定位仅支持 Windows"},
      {"验证码 123456", "open", "该类型不支持打开"},
      {"13812345678", "open", "该类型不支持打开"},
      {"#fff", "default", "该类型不支持打开"},
      {"{\"a\":1}", "default", "该类型不支持打开"},
      {"a plain sentence", "default", "该类型不支持打开"},
      {"https://" + std::string(1048576, 'a'), "open", "该类型不支持打开"},
  };
  for (const auto& c : cases) {
    auto r = classify_and_open_text(c.text, c.action);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.answer) << c.text.substr(0, 40) << " / " << c.action;
  }
  fs::current_path(old_cwd);

  EXPECT_EQ(parse_open_action("t", "reveal")->kind, OpenAction::Kind::Reveal);
  EXPECT_EQ(parse_open_action("t", "reveal")->target, "t");
  for (auto bad : {"Open", "default", ""})
    EXPECT_EQ(parse_open_action("t", bad).error(), "未知动作（仅支持 default/open/reveal）");
}

}  // namespace
}  // namespace quillmere::island::clipboard::classify
