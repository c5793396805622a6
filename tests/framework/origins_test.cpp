// Our own content by origin, and the translation between the program's patch address and the engine's.
#include <gtest/gtest.h>

#include "framework/origins.hpp"

namespace qo = quillmere::framework::origins;

namespace {

constexpr const char* kApp = "quillmere://localhost/";
constexpr const char* kDev = "http://localhost:5173/";

TEST(OriginOwnContent, ComparesSchemeHostAndPortOnly) {
  struct Case {
    const char* url;
    const char* dev;
    bool own;
  };
  const std::vector<Case> cases = {
      {"quillmere://localhost/index.html?window=main", "", true},
      {"quillmere://localhost", "", true},
      {"QUILLMERE://LocalHost/x", "", true},
      {"hotpatch://hotpatch.localhost/index.html", "", true},
      {"http://hotpatch.localhost/index.html?window=main", "", true},
      {"http://hotpatch.localhost:80/index.html", "", true},
      {"http://localhost:5173/index.html?window=main", kDev, true},
      {"http://localhost:5173/index.html", "", false},  // the development origin only in development builds
      {"http://localhost:5174/index.html", kDev, false},
      {"http://localhost/index.html", kDev, false},
      {"quillmere://localhost:8080/", "", false},
      {"quillmere://evil.example/", "", false},
      {"hotpatch://localhost/index.html", "", false},
      {"https://hotpatch.localhost/", "", false},
      {"http://hotpatch.localhost:8080/", "", false},
      {"http://hotpatch.localhost@evil.example/", "", false},  // user info, host is evil.example
      {"http://hotpatch.localhost.evil.example/", "", false},
      {"https://item.shop.example/123", kDev, false},
      {"about:blank", "", false},
      {"file:///index.html", "", false},
      {"index.html?window=main", "", false},
      {"", kDev, false},
  };
  for (const auto& c : cases) EXPECT_EQ(qo::is_own_content(c.url, c.dev), c.own) << c.url << " dev=" << c.dev;
}

// The quick answer for an address that begins with the origin never differs from taking it apart.
TEST(OriginHas, AgreesWithTheOriginOfTheAddress) {
  const char* origins[] = {"http://localhost:5173", "quillmere://localhost", "http://hotpatch.localhost"};
  const char* urls[] = {
      "http://localhost:5173/index.html?window=main", "http://localhost:5173", "http://localhost:5173?x",
      "http://localhost:5173#f", "http://localhost:51730/", "http://localhost:5173@evil.example/",
      "http://localhost:5173\\@evil.example/", "http://localhost:5173.evil.example/", "HTTP://LOCALHOST:5173/",
      "http://localhost:80/", "quillmere://localhost/x", "quillmere://localhost:1/", "quillmere://localhostx/",
      "http://hotpatch.localhost:80/a", "http://hotpatch.localhost/", "http://user@hotpatch.localhost/", "",
  };
  for (const char* origin : origins)
    for (const char* url : urls)
      EXPECT_EQ(qo::has_origin(url, origin), qo::origin_of(url) == origin) << url << " of " << origin;
  EXPECT_FALSE(qo::has_origin("about:blank", ""));
}

TEST(OriginOf, NormalisesCaseAndDefaultPorts) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"HTTP://LocalHost:5173/a?b#c", "http://localhost:5173"},
      {"https://example.com:443/", "https://example.com"},
      {"http://example.com:80", "http://example.com"},
      {"http://user:pw@example.com:81/x", "http://example.com:81"},
      {"http://[::1]:8080/x", "http://[::1]:8080"},
      {"http://example.com\\@evil.example/", "http://example.com"},  // '\' ends the host in http URLs
      {"quillmere://localhost/", "quillmere://localhost"},
      {"about:blank", ""},
      {"/index.html", ""},
      {"file:///etc/passwd", ""},
      // Ports that are not a number: no origin.
      {"http://h:80:/", ""},
      {"http://h:1:", ""},
      {"http://h:8a/", ""},
      {"http://h:/", "http://h"},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(qo::origin_of(url), origin) << url;
}

TEST(OriginTranslation, ResolvesAgainstTheBaseAndMapsThePatchOrigin) {
  struct Case {
    const char* url;
    const char* base;
    const char* engine;
  };
  const std::vector<Case> cases = {
      {"index.html?window=main", kApp, "quillmere://localhost/index.html?window=main"},
      {"/index.html?window=tray-menu", kApp, "quillmere://localhost/index.html?window=tray-menu"},
      {"./index.html#x", kApp, "quillmere://localhost/index.html#x"},
      {"../../index.html", kApp, "quillmere://localhost/index.html"},
      {"index.html?window=main", kDev, "http://localhost:5173/index.html?window=main"},
      {"assets/app.js", "quillmere://localhost/index.html?window=main", "quillmere://localhost/assets/app.js"},
      {"?window=users", "quillmere://localhost/index.html?window=main", "quillmere://localhost/index.html?window=users"},
      {"http://hotpatch.localhost/index.html?window=main", kApp,
       "hotpatch://hotpatch.localhost/index.html?window=main"},
      {"HTTP://HotPatch.Localhost:80/a/../index.html", kApp, "hotpatch://hotpatch.localhost/index.html"},
      {"http://hotpatch.localhost", kApp, "hotpatch://hotpatch.localhost"},
      {"index.html?window=main", "http://hotpatch.localhost/", "hotpatch://hotpatch.localhost/index.html?window=main"},
      // Not the patch origin: left as given.
      {"http://hotpatch.localhost:8080/index.html", kApp, "http://hotpatch.localhost:8080/index.html"},
      {"http://user@hotpatch.localhost/", kApp, "http://user@hotpatch.localhost/"},
      {"https://hotpatch.localhost/", kApp, "https://hotpatch.localhost/"},
      {"https://item.shop.example/123?a=b", kApp, "https://item.shop.example/123?a=b"},
      {"about:blank", kApp, "about:blank"},
  };
  for (const auto& c : cases) EXPECT_EQ(qo::to_engine_url(c.url, c.base), c.engine) << c.url << " on " << c.base;
}

TEST(OriginTranslation, EngineAddressesReadBackInTheProgramsSpelling) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"hotpatch://hotpatch.localhost/index.html?window=main", "http://hotpatch.localhost/index.html?window=main"},
      {"hotpatch://hotpatch.localhost", "http://hotpatch.localhost"},
      {"quillmere://localhost/index.html?window=main", "quillmere://localhost/index.html?window=main"},
      {"hotpatch://localhost/index.html", "hotpatch://localhost/index.html"},
      {"https://item.shop.example/123", "https://item.shop.example/123"},
      {"about:blank", "about:blank"},
  };
  for (const auto& [engine, program] : cases) {
    EXPECT_EQ(qo::from_engine_url(engine), program) << engine;
    // And the program's address loads the same page again.
    EXPECT_EQ(qo::to_engine_url(qo::from_engine_url(engine), kApp), engine) << engine;
  }
}

}  // namespace
