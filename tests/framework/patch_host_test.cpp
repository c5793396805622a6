// The patch host as a real http(s) address: never loaded by any window, in either backend's rule.
#include <gtest/gtest.h>

#include "framework/gtk/url_text.hpp"
#include "framework/origins.hpp"

namespace quillmere::framework {
namespace {

// The first list varies port, path, query, user part, letter case and the trailing dot while the
// host stays the same. In the second list the name is only a prefix of a longer host, or the user
// part before example.com, or it sits behind the app's own scheme.
TEST(RealPatchHost, AnyHttpOrHttpsAddressOnThePatchHost) {
  for (const char* url : {"http://hotpatch.localhost/", "http://hotpatch.localhost:8080/index.html",
                          "https://hotpatch.localhost/index.html?window=main", "HTTP://HotPatch.LocalHost/",
                          "http://user@hotpatch.localhost/", "http://hotpatch.localhost./"})
    EXPECT_TRUE(origins::is_real_patch_host(url)) << url;
  for (const char* url : {"hotpatch://hotpatch.localhost/index.html", "quillmere://localhost/index.html",
                          "http://hotpatch.localhost.example/", "http://hotpatch.localhost@example.com/",
                          "http://localhost:5173/"})
    EXPECT_FALSE(origins::is_real_patch_host(url)) << url;
}

TEST(RealPatchHost, NoWindowKindLoadsIt) {
  using gtk::WindowKind;
  for (auto kind : {WindowKind::App, WindowKind::Session}) {
    EXPECT_FALSE(gtk::main_frame_allowed("http://hotpatch.localhost/index.html", kind, ""));
    EXPECT_FALSE(gtk::main_frame_allowed("https://hotpatch.localhost/index.html", kind, ""));
    // Port 5173 also appears in the third argument, but a matching port must not open the patch
    // host.
    EXPECT_FALSE(gtk::main_frame_allowed("http://hotpatch.localhost:5173/", kind, "http://localhost:5173/"));
  }
  // These two must pass, so that a rule refusing everything could not satisfy the test.
  EXPECT_TRUE(gtk::main_frame_allowed("hotpatch://hotpatch.localhost/index.html", WindowKind::App, ""));
  EXPECT_TRUE(gtk::main_frame_allowed("https://cart.jd.com/", WindowKind::Session, ""));
}

}  // namespace
}  // namespace quillmere::framework
