// The StatusNotifierItem of the GTK backend against a watcher and host of our own on a private session
// bus: registration now and when a watcher appears later, the properties a host reads, clicks with
// their positions, and the signals of a changed picture or tooltip.
#include "framework/gtk/status_notifier_item.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_status_watcher.hpp"
#include "support/notification_server.hpp"

namespace quillmere {
namespace {

using framework::gtk::StatusNotifierItem;
using testing::FakeStatusWatcher;
using ::testing::ElementsAre;

// Puts a tray item and a fake watcher on a private bus and checks what passes between them.
// Everything asynchronous is delivered through one GLib context, which runs when spin() iterates
// it, so a test starts an action and then spins until its effect shows. Clicks travel from watcher
// to item and end up in events; change signals travel the other way and end up in signals. The
// item and the watcher can be created in either order, but properties() and click() address the
// last registered item and need one to exist.
class StatusNotifier : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
    // Pushed before the connection and the item are made, because GDBus delivers callbacks to the
    // context that is the thread default when they are set up. Otherwise spin() would iterate a
    // context that receives nothing.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    // A connection of its own rather than the shared session one, so TearDown can close it without
    // affecting other users.
    connection = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(connection, nullptr) << (error ? error->message : "");
  }
  void TearDown() override {
    // The item goes while its connection is still open, and the context goes last, after
    // everything attached to it. The pop has to match the push in SetUp.
    item.reset();
    watcher.reset();
    if (connection != nullptr) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // Runs the context until `done` holds, waiting for events (not for time) up to a deadline.
  bool spin(const std::function<bool()>& done) {
    bool expired = false;
    // The timer sits in the same context, so it also wakes the blocking iteration below. Without
    // it a missing event would leave that call asleep forever.
    GSource* deadline = g_timeout_source_new_seconds(10);
    g_source_set_callback(deadline, [](gpointer flag) { *static_cast<bool*>(flag) = true; return G_SOURCE_REMOVE; },
                          &expired, nullptr);
    g_source_attach(deadline, context);
    while (!done() && !expired) g_main_context_iteration(context, TRUE);
    // The callback holds the address of a local variable, so the source must be gone before this
    // function returns. Destroying it again after it has fired does no harm.
    g_source_destroy(deadline);
    g_source_unref(deadline);
    return done();
  }

  void make_item(std::optional<framework::RgbaImage> icon = std::nullopt) {
    framework::TrayOptions options{"tray-icon-7", "羽澜 Quillmere", std::move(icon), "羽澜 Quillmere"};
    auto made = StatusNotifierItem::create(connection, options, [this](const framework::TrayEvent& e) { events.push_back(e); });
    ASSERT_TRUE(made) << made.error();
    item = std::move(*made);
  }

  void start_watcher() {
    auto started = FakeStatusWatcher::start(bus.address());
    ASSERT_TRUE(started) << started.error();
    watcher = std::move(*started);
    watcher->on_item_signal = [this](const std::string&, const std::string& member) { signals.push_back(member); };
  }

  // Turns the asynchronous reply into a return value by spinning until it arrives. The caller owns
  // the result and has to unref it; on failure it is null.
  GVariant* properties() {
    std::optional<Result<GVariant*>> got;
    watcher->properties(watcher->items().back(), [&](Result<GVariant*> r) { got = std::move(r); });
    EXPECT_TRUE(spin([&] { return got.has_value(); }));
    EXPECT_TRUE(got && *got) << (got && !*got ? got->error() : "");
    return got && *got ? **got : nullptr;
  }

  // Returns the error text of the call, so an empty string means success. "no answer" marks a
  // reply that didn't come before the deadline.
  std::string click(const std::string& method, int x, int y) {
    std::optional<std::string> answer;
    watcher->click(watcher->items().back(), method, x, y, [&](std::string e) { answer = std::move(e); });
    EXPECT_TRUE(spin([&] { return answer.has_value(); }));
    return answer.value_or("no answer");
  }

  testing::PrivateBus bus;
  GMainContext* context = g_main_context_new();
  GDBusConnection* connection = nullptr;
  std::unique_ptr<StatusNotifierItem> item;
  std::unique_ptr<FakeStatusWatcher> watcher;
  std::vector<framework::TrayEvent> events;
  std::vector<std::string> signals;
};

std::string string_of(GVariant* all, const char* key) {
  const char* value = nullptr;
  // The menu property is an object path and not a string, and GVariant lookups are strict about
  // types, so the second format is tried before the key counts as absent. The value is only
  // borrowed from the variant and is copied on return.
  if (!g_variant_lookup(all, key, "&s", &value)) {
    if (!g_variant_lookup(all, key, "&o", &value)) return "<absent>";
  }
  return value;
}

TEST_F(StatusNotifier, RegistersWithAWatcherThatAppearsLaterAndAgainAfterItRestarts) {
  make_item();  // no watcher on the bus: not an error
  start_watcher();
  ASSERT_TRUE(spin([&] { return watcher->items().size() == 1; }));
  EXPECT_EQ(watcher->items()[0].service, item->bus_name());
  EXPECT_THAT(item->bus_name(), ::testing::StartsWith("org.kde.StatusNotifierItem-"));

  // The new watcher starts with an empty list, so a single entry after the restart proves a second
  // registration and not a remembered one. The item keeps its bus name throughout.
  watcher.reset();
  start_watcher();
  ASSERT_TRUE(spin([&] { return watcher->items().size() == 1; }));
  EXPECT_EQ(watcher->items()[0].service, item->bus_name());
}

TEST_F(StatusNotifier, OffersTitleTooltipAndPicturesWithoutAMenu) {
  // A 64 x 64 picture whose pixels are all (r 10, g 20, b 30, a 255).
  framework::RgbaImage icon{64, 64, {}};
  // One uniform colour means that scaling can't alter a pixel, so the same four bytes are expected
  // at each offered size.
  for (int i = 0; i < 64 * 64; ++i) icon.rgba.insert(icon.rgba.end(), {10, 20, 30, 255});
  start_watcher();
  make_item(icon);
  ASSERT_TRUE(spin([&] { return !watcher->items().empty(); }));
  GVariant* all = properties();
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(string_of(all, "Id"), "tray-icon-7");
  EXPECT_EQ(string_of(all, "Title"), "羽澜 Quillmere");
  EXPECT_EQ(string_of(all, "Status"), "Active");
  EXPECT_EQ(string_of(all, "Category"), "ApplicationStatus");
  gboolean is_menu = TRUE;
  ASSERT_TRUE(g_variant_lookup(all, "ItemIsMenu", "b", &is_menu));
  EXPECT_FALSE(is_menu);
  EXPECT_EQ(string_of(all, "Menu"), "/NO_DBUSMENU");
  GVariant* tooltip = g_variant_lookup_value(all, "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)"));
  ASSERT_NE(tooltip, nullptr);
  const char* title = nullptr;
  // Child 2 is the third member of the tuple, after the icon name and the icon pictures.
  g_variant_get_child(tooltip, 2, "&s", &title);
  EXPECT_STREQ(title, "羽澜 Quillmere");
  g_variant_unref(tooltip);

  GVariant* pixmaps = g_variant_lookup_value(all, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
  ASSERT_NE(pixmaps, nullptr);
  std::vector<int> sizes;
  GVariantIter iter;
  g_variant_iter_init(&iter, pixmaps);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  // The @ay format hands out a new reference on each round, which is why the bytes are released
  // inside the loop.
  while (g_variant_iter_next(&iter, "(ii@ay)", &w, &h, &bytes)) {
    sizes.push_back(w);
    EXPECT_EQ(w, h);
    gsize n = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
    // Four bytes for each pixel and no row padding: the 16 x 16 picture must have exactly 1024
    // bytes.
    EXPECT_EQ(n, static_cast<gsize>(w) * h * 4);
    // ARGB in network byte order.
    EXPECT_EQ(std::vector<std::uint8_t>(data, data + 4), (std::vector<std::uint8_t>{255, 10, 20, 30}));
    g_variant_unref(bytes);
  }
  g_variant_unref(pixmaps);
  g_variant_unref(all);
  // Sizes are offered in ascending order and end at 64, the size of the source picture.
  EXPECT_THAT(sizes, ElementsAre(16, 22, 24, 32, 48, 64));
}

TEST_F(StatusNotifier, ClicksArriveWithTheirButtonAndPosition) {
  start_watcher();
  make_item();
  ASSERT_TRUE(spin([&] { return !watcher->items().empty(); }));
  EXPECT_EQ(click("Activate", 12, 34), "");
  // A negative coordinate must survive as it is, so the position has to stay signed all the way to
  // the event.
  EXPECT_EQ(click("ContextMenu", -5, 1079), "");
  EXPECT_EQ(click("SecondaryActivate", 7, 8), "");
  // Must stop the test on a mismatch, because the loop below indexes three events.
  ASSERT_EQ(events.size(), 3u);
  const framework::TrayButton buttons[] = {framework::TrayButton::Left, framework::TrayButton::Right,
                                           framework::TrayButton::Middle};
  const std::pair<double, double> at[] = {{12, 34}, {-5, 1079}, {7, 8}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].kind, framework::TrayEventKind::Click);
    EXPECT_EQ(events[i].button, buttons[i]);
    EXPECT_EQ(events[i].button_state, framework::TrayButtonState::Up);
    EXPECT_EQ(events[i].x, at[i].first);
    EXPECT_EQ(events[i].y, at[i].second);
    EXPECT_EQ(events[i].id, "tray-icon-7");
  }
}

TEST_F(StatusNotifier, ANewPictureOrTooltipIsSignalled) {
  start_watcher();
  make_item();
  ASSERT_TRUE(spin([&] { return !watcher->items().empty(); }));
  item->set_tooltip("羽澜 Quillmere - 有过期任务");
  item->set_icon(framework::RgbaImage{8, 8, std::vector<std::uint8_t>(8 * 8 * 4, 1)});
  // Spinning for at least two signals lets the exact match below also report a surplus one that
  // has arrived by then. The expected order is that of the two setter calls.
  ASSERT_TRUE(spin([&] { return signals.size() >= 2; }));
  EXPECT_THAT(signals, ElementsAre("NewToolTip", "NewIcon"));
  GVariant* all = properties();
  ASSERT_NE(all, nullptr);
  GVariant* tooltip = g_variant_lookup_value(all, "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)"));
  const char* title = nullptr;
  g_variant_get_child(tooltip, 2, "&s", &title);
  EXPECT_STREQ(title, "羽澜 Quillmere - 有过期任务");
  g_variant_unref(tooltip);
  // A picture smaller than every status-area size is offered as it is.
  GVariant* pixmaps = g_variant_lookup_value(all, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
  // The 8 x 8 picture is below the smallest listed size, 16, so it isn't scaled up and makes the
  // only entry.
  EXPECT_EQ(g_variant_n_children(pixmaps), 1u);
  g_variant_unref(pixmaps);
  g_variant_unref(all);
}

}  // namespace
}  // namespace quillmere
