// "cid:" mentions of many Content-IDs found in one pass: the same answers as searching the HTML for each
// id on its own, where ids overlap, repeat, contain the prefix themselves or run past the HTML.
#include "email/cid_mentions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillmere::email {
namespace {

TEST(CidMentions, FoundExactlyWhereAPlainSearchFindsThem) {
  struct Case {
    std::string html;
    std::vector<std::string> ids;
    std::vector<std::string> mentioned;
  } cases[] = {
      {"<img src=\"cid:logo01\">", {"logo01", "logo", "logo012", "ogo01"}, {"logo01", "logo"}},
      {"url(cid:bg) xcid:fg my-cid:hg", {"bg", "fg", "hg", "cid:bg"}, {"bg", "fg", "hg"}},
      // a failed start inside a longer id: the match resumes at the inner "cid:"
      {"cid:acid:ab", {"ab", "acid:ab", "acid:b", "a"}, {"ab", "acid:ab", "a"}},
      {"cid:cicid:x", {"x", "cicid:x", "ci"}, {"x", "cicid:x", "ci"}},
      {"cid:a b\" cid:c)", {"a b", "a b\"", "c)", "a  b"}, {"a b", "a b\"", "c)"}},
      {"cid:报告.png", {"报告.png", "报", "告"}, {"报告.png", "报"}},
      {"cid:x", {"x", "x", "xx"}, {"x"}},
      {"cid:", {"", "a"}, {""}},
      {"no links here", {"links", "here"}, {}},
      {"", {"a"}, {}},
      {"cid:img1", {}, {}},
  };
  for (const auto& c : cases) {
    CidMentions mentions(c.html, c.ids);
    std::vector<std::string> got;
    for (const auto& id : c.ids)
      if (mentions.mentioned(id) && (got.empty() || got.back() != id)) got.push_back(id);
    EXPECT_EQ(got, c.mentioned) << c.html;
  }
}

TEST(CidMentions, ThousandsOfIdsOverOneBody) {
  std::string html;
  std::vector<std::string> ids;
  for (int i = 0; i < 4000; ++i) {
    ids.push_back("part" + std::to_string(i) + "@example.test");
    if (i % 3 == 0) html += "<img src=\"cid:" + ids.back() + "\">";
  }
  CidMentions mentions(html, ids);
  for (int i = 0; i < 4000; ++i) EXPECT_EQ(mentions.mentioned(ids[i]), i % 3 == 0) << ids[i];
}

}  // namespace
}  // namespace quillmere::email
