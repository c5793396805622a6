// The stash menu window on the headless backend, through the dispatcher: the window's properties and
// URL, its place in physical pixels, the old menu replaced by a new one, close and is-open, and the
// checks that keep page text out of the URL.
#include "island/stash_menu.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "taskdata/db_app.hpp"

namespace st = quillmere::island::stash;
namespace qf = quillmere::framework;
using nlohmann::json;

namespace {

// Time stands still and a sleep returns at once, reporting true, so a test can count the waits
// without spending them.
class CountingClock final : public qf::Clock {
 public:
  std::int64_t now_ms() override { return 0; }
  bool sleep_for(std::chrono::milliseconds, std::stop_token) override { return ++sleeps, true; }
  int sleeps = 0;
};

class StashMenu : public quillmere::testing::dbapp::DbAppTest {
 protected:
  // Looks the window up by label on each call and gives null when there is none, so a pointer kept
  // from before a reopen or close may be stale.
  qf::headless::HeadlessWindow* menu() { return t.backend->find("stash-menu"); }
  // Takes raw json so that a test can also send values of the wrong type through the argument
  // decoding.
  quillmere::Result<json> open(json kind, json id, json x, json y) {
    return call("stash_menu_open", {{"kind", kind}, {"entryId", id}, {"x", x}, {"y", y}});
  }
  // A failed call or an answer that is not a boolean is recorded as a failure and then counts as
  // not open.
  bool is_open() {
    auto r = call("stash_menu_is_open");
    EXPECT_TRUE(r && r->is_boolean());
    return r && *r == json(true);
  }
};

TEST_F(StashMenu, AFileMenuIsBuiltHiddenThenPlacedAndShown) {
  EXPECT_FALSE(is_open());
  // The blank and the tab around the id are trimmed before the URL is built. The half coordinates
  // show the rounding on both sides of zero.
  auto r = open("file", " 1714528800123-000042\t", 10.5, -10.5);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json(nullptr));
  auto* w = menu();
  ASSERT_NE(w, nullptr);
  const auto& o = w->options;
  EXPECT_EQ(o.url, "index.html?window=stash-menu&kind=file&entryId=1714528800123-000042");
  EXPECT_EQ(o.title, "羽澜暂存菜单");
  EXPECT_EQ(o.width, 160);
  EXPECT_EQ(o.height, 124);
  EXPECT_FALSE(o.resizable);
  EXPECT_FALSE(o.decorations);
  EXPECT_TRUE(o.always_on_top);
  EXPECT_TRUE(o.skip_taskbar);
  // These are the options the window was built with. They stay hidden even though the window is
  // shown later, which is how the test sees that it was not visible before being placed.
  EXPECT_FALSE(o.visible);
  EXPECT_TRUE(o.focus);
  EXPECT_TRUE(o.transparent);
  EXPECT_EQ(w->x, 11);  // halves away from zero
  EXPECT_EQ(w->y, -11);
  // The whole list is compared, so showing must come before focusing and no other recorded call
  // may slip in.
  EXPECT_EQ(w->calls, (std::vector<std::string>{"show", "set_focus"}));
  EXPECT_TRUE(is_open());
}

TEST_F(StashMenu, OpeningAgainReplacesTheMenuAndCloseRemovesIt) {
  ASSERT_TRUE(open("file", "1-1", 5, 6));
  auto* first = menu();
  ASSERT_NE(first, nullptr);
  // Both coordinates lie far outside 32 bits and must be clamped to the nearest limit, not
  // wrapped: 1e12 becomes 2147483647 and -1e12 becomes -2147483648.
  ASSERT_TRUE(open("folder", "----", 1e12, -1e12));  // hyphens only are an id too
  auto* second = menu();
  ASSERT_NE(second, nullptr);
  // `first` is only compared as an address here; its window has been replaced and must not be
  // read.
  EXPECT_NE(second, first);
  EXPECT_EQ(second->options.url, "index.html?window=stash-menu&kind=folder&entryId=----");
  EXPECT_EQ(second->options.height, 96);
  EXPECT_EQ(second->x, std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(second->y, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(t.backend->window_labels(), std::vector<std::string>{"stash-menu"});

  EXPECT_EQ(*call("stash_menu_close"), json(nullptr));
  EXPECT_EQ(menu(), nullptr);
  EXPECT_FALSE(is_open());
  EXPECT_EQ(*call("stash_menu_close"), json(nullptr));  // nothing to close
}

// The window still exists after hide(), so is-open has to ask for visibility and not just for the
// label.
TEST_F(StashMenu, AHiddenMenuIsNotOpen) {
  ASSERT_TRUE(open("file", "7", 0, 0));
  menu()->hide();
  EXPECT_FALSE(is_open());
}

TEST_F(StashMenu, RefusedArgumentsLeaveAnOpenMenuAlone) {
  ASSERT_TRUE(open("file", "1", 1, 2));
  auto* shown = menu();
  // Kind is matched exactly, so " file" fails, while an id is trimmed first and a lone ideographic
  // space counts as empty. The "&" and "#" cases would otherwise add a second kind parameter or
  // start a fragment in the menu's URL.
  struct Case {
    json kind, id;
    std::string error;
  } cases[] = {
      {"File", "1", "stash:menu:kind 仅支持 file|folder"},
      {" file", "1", "stash:menu:kind 仅支持 file|folder"},
      {"dir", "bad id", "stash:menu:kind 仅支持 file|folder"},  // kind is checked first
      {"file", "", "stash:menu:entryId 非法"},
      {"file", " \u3000 ", "stash:menu:entryId 非法"},
      {"file", "12a", "stash:menu:entryId 非法"},
      {"file", "1 2", "stash:menu:entryId 非法"},
      {"folder", "1&kind=file", "stash:menu:entryId 非法"},
      {"folder", "1#x", "stash:menu:entryId 非法"},
      {"folder", "\uff11", "stash:menu:entryId 非法"},  // a full-width digit
  };
  for (const auto& c : cases) {
    auto r = open(c.kind, c.id, 3, 4);
    ASSERT_FALSE(r) << c.id.dump();
    EXPECT_EQ(r.error(), c.error) << c.kind.dump() << " " << c.id.dump();
  }
  // The same window at its old x of 1, not the requested 3, shows that the arguments are checked
  // before the old menu is closed.
  EXPECT_EQ(menu(), shown);
  EXPECT_EQ(shown->x, 1);
  EXPECT_TRUE(is_open());
}

TEST_F(StashMenu, CoordinatesMustBeFiniteNumbers) {
  CountingClock clock;
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    // Called directly because JSON text has no form for NaN or infinity. Each bad value is tried
    // as x and then as y, with the other coordinate valid.
    auto r = st::stash_menu_open(*t.app, "file", "1", bad, 0, clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "stash:menu:坐标非法");
    r = st::stash_menu_open(*t.app, "file", "1", 0, bad, clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "stash:menu:坐标非法");
  }
  EXPECT_EQ(menu(), nullptr);
  // An integer is a number; a text is not.
  EXPECT_TRUE(open("file", "1", 3, 4));
  // The text "3" is not converted to a number; it fails in the decoding, before the command's own
  // coordinate check.
  auto r = open("file", "1", "3", 4);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), ::testing::StartsWith("invalid args `x` for command `stash_menu_open`"));
  EXPECT_EQ(clock.sleeps, 0);  // a window that goes at once is not waited for
}

}  // namespace
