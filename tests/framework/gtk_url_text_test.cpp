// The address texts of the GTK backend: scheme request paths and the top-frame navigation rule.
#include <gtest/gtest.h>

#include "framework/gtk/url_text.hpp"
#include "util/percent.hpp"

namespace quillmere::framework::gtk {
namespace {

TEST(RequestPath, StripsQueryAndFragmentAndDecodes) {
  struct Case {
    const char* uri;
    const char* path;
  } cases[] = {
      {"quillmere://localhost/index.html?window=main", "/index.html"},
      {"quillmere://localhost/assets/app.js#top", "/assets/app.js"},
      {"quillmere://localhost", "/"},
      {"quillmere://localhost?x=1", "/"},
      {"quillmere://localhost/", "/"},
      {"hotpatch://hotpatch.localhost/a%20b/%E7%BE%BD.js?v=%2F", "/a b/\xE7\xBE\xBD.js"},
      // An encoded '?' or '#' is part of the path, not its end.
      {"quillmere://localhost/a%3Fb%23c", "/a?b#c"},
      {"quillmere://localhost/a%2Fb", "/a/b"},
      // Broken escapes stay as they are.
      {"quillmere://localhost/100%", "/100%"},
      {"quillmere://localhost/%zz%4", "/%zz%4"},
      {"quillmere://localhost/%41%6a", "/Aj"},
      // The authority ends where the origin's parser ends it: a backslash is a slash in http.
      {"http:\\/\xff\xff:42+", "/"},
      {"http:\\\\h\\a\\b?q", "/a/b"},
      {"quillmere:\\\\h\\a", "\\\\h\\a"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_path(c.uri), c.path) << c.uri;
}

TEST(PercentDecode, KeepsEveryByte) {
  EXPECT_EQ(util::percent_decode("%00%ff%FF"), std::string("\0\xff\xff", 3));
  EXPECT_EQ(util::percent_decode("%"), "%");
  EXPECT_EQ(util::percent_decode("%4"), "%4");
  EXPECT_EQ(util::percent_decode("+"), "+");
}

TEST(MainFrameRule, AppWindowsStayOnOurOwnContent) {
  const std::string dev = "http://localhost:5173/";
  struct Case {
    const char* url;
    bool allowed;
    bool allowed_in_dev;
  } cases[] = {
      {"quillmere://localhost/index.html?window=main", true, true},
      {"QUILLMERE://LOCALHOST/index.html", true, true},
      {"hotpatch://hotpatch.localhost/index.html?window=main", true, true},
      {"about:blank", true, true},
      {"about:blank#x", true, true},
      {"http://localhost:5173/index.html?window=main", false, true},
      {"http://localhost:5174/index.html", false, false},
      {"http://127.0.0.1:5173/index.html", false, false},
      {"https://example.com/", false, false},
      {"file:///etc/passwd", false, false},
      {"quillmere://evil/index.html", false, false},
      {"hotpatch://localhost/index.html", false, false},
      {"http://hotpatch.localhost/index.html", false, false},
      {"data:text/html,<p>x</p>", false, false},
      {"about:blankx", false, false},
      {"about:srcdoc", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(main_frame_allowed(c.url, WindowKind::App, ""), c.allowed) << c.url;
    EXPECT_EQ(main_frame_allowed(c.url, WindowKind::App, dev), c.allowed_in_dev) << c.url << " (dev)";
  }
}

TEST(MainFrameRule, SessionWindowsGoAnywhereOnTheWeb) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://shop.example/item/1", true},
      {"http://shop.example:8080/", true},
      {"HTTPS://SHOP.EXAMPLE/", true},
      {"about:blank", true},
      {"http://hotpatch.localhost/index.html", false},
      {"http://user@hotpatch.localhost:80/index.html", false},
      {"quillmere://localhost/index.html", false},
      {"hotpatch://hotpatch.localhost/index.html", false},
      {"file:///home/user/.ssh/id_ed25519", false},
      {"data:text/html,x", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(main_frame_allowed(c.url, WindowKind::Session, ""), c.allowed) << c.url;
    EXPECT_EQ(main_frame_allowed(c.url, WindowKind::Session, "http://localhost:5173/"), c.allowed) << c.url;
  }
}

}  // namespace
}  // namespace quillmere::framework::gtk
