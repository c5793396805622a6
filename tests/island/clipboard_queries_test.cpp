// The history queries through the dispatcher: orderings with their rowid tie-break, the search over
// text, path and the source process, the list's 1024-character cut, the page limits, and the errors
// of a database that is not open, an unknown id and mistyped arguments.
#include <gmock/gmock.h>

#include "island/clipboard_fixture.hpp"

namespace quillmere::testing {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> ids_of(const json& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.at("id").get<std::string>());
  return out;
}

class ClipboardQueries : public ClipboardTest {
 protected:
  void SetUp() override {
    ClipboardTest::SetUp();
    open_database();
  }
  // a (oldest, pinned), b and c share a time (c inserted later: larger rowid), d newest.
  void add_ordering_rows() {
    add({.id = "a", .content_text = "oldest", .pinned = 1, .created_at = 100});
    add({.id = "b", .content_text = "same time, first", .created_at = 200});
    add({.id = "c", .content_text = "same time, second", .created_at = 200});
    add({.id = "d", .content_text = "newest", .created_at = 300});
  }
};

TEST_F(ClipboardQueries, OrderingsPinnedFirstOnlyInTheList) {
  add_ordering_rows();
  EXPECT_THAT(ids_of(ok("island_clipboard_list")), ElementsAre("a", "d", "c", "b"));
  EXPECT_THAT(ids_of(ok("island_clipboard_get_page")), ElementsAre("d", "c", "b", "a"));
  EXPECT_THAT(ids_of(ok("island_clipboard_get_recent", {{"limit", nullptr}})), ElementsAre("d", "c", "b", "a"));
  // Same pinned and same time in the list: the larger rowid first.
  add({.id = "e", .pinned = 1, .created_at = 100});
  EXPECT_THAT(ids_of(ok("island_clipboard_list")), ElementsAre("e", "a", "d", "c", "b"));
}

TEST_F(ClipboardQueries, EntryRecordCarriesEveryKeyAndTheStoredPinnedNumber) {
  add({.id = "x", .kind = "file", .file_path = "/tmp/f", .meta_json = "not json", .pinned = 7, .created_at = 5});
  json detail = ok("island_clipboard_get_detail", {{"id", "x"}});
  EXPECT_EQ(detail, (json{{"id", "x"},
                          {"kind", "file"},
                          {"content_text", nullptr},
                          {"file_path", "/tmp/f"},
                          {"thumb_path", nullptr},
                          {"meta_json", "not json"},
                          {"pinned", 7},
                          {"created_at", 5}}));
  json item = ok("island_clipboard_list").at(0);
  EXPECT_EQ(item.at("content_truncated"), false);
  EXPECT_EQ(item.at("content_text"), nullptr);

  // The page receives the keys in the record's order.
  auto keys = [&](const std::string& command, json args) {
    auto r = t.backend->call_ordered("dynamic-island", command, std::move(args), {}, std::chrono::seconds(60));
    EXPECT_TRUE(r) << r.error();
    nlohmann::ordered_json v = r ? *r : nlohmann::ordered_json();
    if (v.is_array()) v = v.at(0);
    std::vector<std::string> out;
    for (const auto& [k, _] : v.items()) out.push_back(k);
    return out;
  };
  const std::vector<std::string> entry_keys = {"id",        "kind",      "content_text", "file_path",
                                               "thumb_path", "meta_json", "pinned",       "created_at"};
  EXPECT_EQ(keys("island_clipboard_get_detail", {{"id", "x"}}), entry_keys);
  EXPECT_EQ(keys("island_clipboard_get_page", json::object()), entry_keys);
  std::vector<std::string> item_keys = entry_keys;
  item_keys.insert(item_keys.begin() + 3, "content_truncated");
  EXPECT_EQ(keys("island_clipboard_list", json::object()), item_keys);
}

TEST_F(ClipboardQueries, SearchTextPathAndSourceProcess) {
  add({.id = "text", .content_text = "xxABCxx", .created_at = 1});
  add({.id = "path", .kind = "file", .file_path = "/home/u/Ärger.txt", .created_at = 2});
  add({.id = "proc", .content_text = "nothing", .meta_json = meta(R"("source":{"process":"WeChat.exe"})"), .created_at = 3});
  add({.id = "badmeta", .content_text = "nothing", .meta_json = R"({"v":1,"subtype":"t","dedupe_key":"k","source":{"process":"WeChat.exe"},"v":1})", .created_at = 4});
  add({.id = "other", .content_text = "unrelated", .file_path = "thumb-abc", .thumb_path = "abc", .created_at = 5});

  struct Case {
    json search;
    std::vector<std::string> ids;
  } cases[] = {
      {"   ", {"other", "badmeta", "proc", "path", "text"}},
      {nullptr, {"other", "badmeta", "proc", "path", "text"}},
      {"abc", {"other", "text"}},  // "other" through its file_path, never through thumb_path
      {" ÄRGER ", {"path"}},       // trimmed, lower-cased beyond ASCII
      {"wechat", {"proc"}},        // a repeated key makes the other row's metadata unreadable
      {"text", {}},                // kind and id are not searched
  };
  for (const auto& c : cases) {
    json args = json::object();
    if (!c.search.is_null()) args["search"] = c.search;
    EXPECT_EQ(ids_of(ok("island_clipboard_list", args)), c.ids) << c.search.dump();
  }
}

TEST_F(ClipboardQueries, ListCutsAt1024CharactersNeverInsideOne) {
  const std::string exact(1024, 'a');
  std::string chinese;
  for (int i = 0; i < 1024; ++i) chinese += "数";
  add({.id = "exact", .content_text = exact, .created_at = 3});
  add({.id = "over", .content_text = exact + "bc", .created_at = 2});
  add({.id = "chinese", .content_text = chinese + "据", .created_at = 1});
  json list = ok("island_clipboard_list");
  EXPECT_EQ(list[0]["content_text"], exact);
  EXPECT_EQ(list[0]["content_truncated"], false);
  EXPECT_EQ(list[1]["content_text"], exact);
  EXPECT_EQ(list[1]["content_truncated"], true);
  EXPECT_EQ(list[2]["content_text"], chinese);  // 3072 bytes, cut after the 1024th character
  EXPECT_EQ(list[2]["content_truncated"], true);
  json detail = ok("island_clipboard_get_detail", {{"id", "over"}});
  EXPECT_EQ(detail["content_text"], exact + "bc");
  EXPECT_FALSE(detail.contains("content_truncated"));
}

TEST_F(ClipboardQueries, PageAndRecentLimits) {
  ASSERT_TRUE(pool->execute(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1205) "
      "INSERT INTO island_clipboard (id, kind, content_text, created_at) SELECT 'r' || x, 'text', 't', x FROM c"));
  struct Case {
    const char* command;
    json args;
    std::size_t size;
    const char* first;
  } cases[] = {
      {"island_clipboard_get_page", json::object(), 200, "r1205"},
      {"island_clipboard_get_page", {{"limit", 0}}, 1, "r1205"},
      {"island_clipboard_get_page", {{"limit", -5}}, 1, "r1205"},
      {"island_clipboard_get_page", {{"limit", 5000}}, 1000, "r1205"},
      {"island_clipboard_get_page", {{"offset", -3}, {"limit", 2}}, 2, "r1205"},
      {"island_clipboard_get_page", {{"offset", 10}, {"limit", 2}}, 2, "r1195"},
      {"island_clipboard_get_page", {{"offset", 1205}}, 0, nullptr},
      {"island_clipboard_get_recent", {{"limit", nullptr}}, 200, "r1205"},
      {"island_clipboard_get_recent", {{"limit", 3}}, 3, "r1205"},
  };
  for (const auto& c : cases) {
    json page = ok(c.command, c.args);
    EXPECT_EQ(page.size(), c.size) << c.command << ' ' << c.args.dump();
    if (c.first && !page.empty()) EXPECT_EQ(page[0]["id"], c.first) << c.args.dump();
  }
}

TEST_F(ClipboardQueries, ArgumentAndLookupErrors) {
  EXPECT_THAT(error_of("island_clipboard_get_page", {{"limit", 2.5}}), HasSubstr("invalid args `limit`"));
  EXPECT_THAT(error_of("island_clipboard_get_recent", {{"limit", "5"}}), HasSubstr("invalid args `limit`"));
  EXPECT_THAT(error_of("island_clipboard_get_detail"), HasSubstr("missing required key id"));
  EXPECT_EQ(error_of("island_clipboard_get_detail", {{"id", "nope"}}), "条目不存在");
}

TEST_F(ClipboardQueries, RowThatCannotBeDecodedFailsTheQuery) {
  add({.id = "ok", .created_at = 1});
  ASSERT_TRUE(pool->execute("INSERT INTO island_clipboard (id, kind, pinned, created_at) VALUES ('bad', 'text', 1.5, 2)"));
  EXPECT_THAT(error_of("island_clipboard_list"), HasSubstr("pinned"));
  EXPECT_THAT(error_of("island_clipboard_get_detail", {{"id", "bad"}}), HasSubstr("REAL"));
}

using ClipboardNoDatabase = ClipboardTest;

TEST_F(ClipboardNoDatabase, EveryCommandAnswersNotReady) {
  const std::pair<const char*, json> calls[] = {
      {"island_clipboard_list", json::object()},
      {"island_clipboard_get_page", json::object()},
      {"island_clipboard_get_recent", json::object()},
      {"island_clipboard_get_detail", {{"id", "a"}}},
      {"island_clipboard_delete", {{"id", "a"}}},
      {"island_clipboard_clear", json::object()},
      {"island_clipboard_set_pinned", {{"id", "a"}, {"pinned", true}}},
      {"island_clipboard_delete_many", {{"ids", json::array({"a"})}}},
      {"island_clipboard_open", {{"id", "a"}, {"action", "bogus"}}},
      {"island_clipboard_mail", {{"id", "a"}}},
      {"island_clipboard_copy_path", {{"id", "a"}}},
      {"island_clipboard_write_back", {{"id", "a"}}},
      {"island_clipboard_copy_color", {{"id", "a"}, {"format", "bogus"}}},
      {"island_clipboard_save_thumbnail", {{"id", "a"}, {"dataUrl", "x"}}},
      {"island_clipboard_image_data", {{"id", "a"}}},
  };
  for (const auto& [command, args] : calls) EXPECT_EQ(error_of(command, args), "数据库未就绪") << command;
  // Pausing needs no database: the reload finds no pool and the flag is still stored.
  EXPECT_EQ(ok("island_clipboard_set_paused", {{"paused", true}}), nullptr);
  EXPECT_TRUE(t.app->state<island::clipboard::IslandClipboardState>()->paused.load());
}

}  // namespace
}  // namespace quillmere::testing
