/*
 * Checks which window may call which command, from which page and with which paths or addresses.
 * The expected rights are written out by hand and compared with the resolved table; then calls are
 * sent through a test app with the gate installed, so that refusals are seen as a page would see
 * them. The last part covers scopes, which a command handler checks for itself once the gate has
 * let the call through. Fixtures build a fresh app under a temporary home for each test, and the
 * scope tests read and write real files there.
 */
#include "config/permissions.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "framework/origins.hpp"
#include "support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
namespace perm = quillmere::config::permissions;
using json = nlohmann::json;
using quillmere::testing::app_window;
using quillmere::testing::make_test_app;
using quillmere::testing::minimal_context;

// The pages the calls claim to come from. The first two count as the program's own content, the
// other two are remote shop pages that match a granted pattern.
constexpr const char* kOwnPage = "quillmere://localhost/index.html?window=main";
constexpr const char* kPatchPage = "http://hotpatch.localhost/index.html?window=main";
constexpr const char* kJdCart = "https://cart.jd.com/cart_index";
constexpr const char* kTbCart = "https://cart.taobao.com/cart.htm";

// ---- the rights per window, written out from the requirement -----------------------------------

std::set<std::string> keys(std::string_view family, const std::vector<std::string>& commands) {
  // Builds keys in the form the table uses: family "fs" and command "open" give "plugin:fs|open".
  std::set<std::string> out;
  for (const auto& c : commands) out.insert(fmt::format("plugin:{}|{}", family, c));
  return out;
}

// A key that is already there is dropped by the set, so overlapping groups don't change the counts
// tested below.
void merge(std::set<std::string>& into, const std::set<std::string>& from) { into.insert(from.begin(), from.end()); }

// The 28 window commands that the app, island and pet windows share. Each of those window kinds
// adds its own commands to them.
const std::vector<std::string> kWindowDefaults = {
    "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
    "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
    "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title",
    "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
    "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"};

// Takes the first list by value, so kWindowDefaults stays as it is while the extra commands are
// appended to the copy.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// app, event, image, menu, path, resources and tray: the same for the app, island and pet windows.
std::set<std::string> common_core() {
  // Comes to 64 keys: 8 app, 4 event, 5 image, 22 menu, 8 path, 1 resources, 12 tray and 4
  // webview. A command added here raises the expected count of the app, island and pet windows
  // alike.
  std::set<std::string> out;
  merge(out, keys("app", {"version", "name", "framework_version", "identifier", "bundle_type", "register_listener",
                          "remove_listener", "supports_multiple_windows"}));
  merge(out, keys("event", {"emit", "emit_to", "listen", "unlisten"}));
  merge(out, keys("image", {"new", "from_bytes", "from_path", "rgba", "size"}));
  merge(out, keys("menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                           "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text",
                           "is_enabled", "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
                           "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}));
  merge(out, keys("path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                           "is_absolute"}));
  merge(out, keys("resources", {"close"}));
  merge(out, keys("tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                           "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
                           "set_show_menu_on_left_click"}));
  merge(out, keys("webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}));
  return out;
}

std::set<std::string> app_window_rights() {
  // The core's 64, 1 to create webview windows, 28 defaults and 14 more window commands make 107.
  // The 61 keys of the other families bring it to 168.
  auto out = common_core();
  merge(out, keys("webview", {"create_webview_window"}));
  merge(out, keys("window", with(kWindowDefaults, {"create", "center", "close", "hide", "show", "maximize", "minimize",
                                                   "toggle_maximize", "set_always_on_top", "set_focus",
                                                   "set_position", "set_resizable", "set_size", "start_dragging"})));
  merge(out, keys("fs", {"copy_file", "create", "exists", "fstat", "ftruncate", "lstat", "mkdir", "open", "read",
                         "read_dir", "read_file", "read_text_file", "read_text_file_lines",
                         "read_text_file_lines_next", "remove", "rename", "seek", "stat", "truncate", "unwatch",
                         "watch", "write", "write_file", "write_text_file"}));
  merge(out, keys("http", {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"}));
  merge(out, keys("sql", {"load", "execute", "select", "close"}));
  merge(out, keys("dialog", {"message", "open", "save"}));
  merge(out, keys("notification", {"is_permission_granted", "request_permission", "notify", "register_action_types",
                                   "register_listener", "cancel", "get_pending", "remove_active", "get_active",
                                   "check_permissions", "show", "batch", "list_channels", "delete_channel",
                                   "create_channel", "permission_state"}));
  merge(out, keys("process", {"exit", "restart"}));
  merge(out, keys("updater", {"check", "download", "install", "download_and_install"}));
  merge(out, keys("autostart", {"enable", "disable", "is_enabled"}));
  return out;
}

std::set<std::string> pet_rights() {
  // The core's 64, the 28 window defaults and 8 more make 100. set_ignore_cursor_events is the one
  // key here that the app windows lack.
  auto out = common_core();
  merge(out, keys("window", with(kWindowDefaults, {"close", "hide", "show", "set_always_on_top",
                                                   "set_ignore_cursor_events", "set_position", "set_size",
                                                   "start_dragging"})));
  return out;
}

std::set<std::string> island_rights() {
  // The pet's 100 keys plus set_focus and the four SQL commands, 105 in all. It has no file, HTTP
  // or window-creating commands.
  auto out = pet_rights();
  merge(out, keys("window", {"set_focus"}));
  merge(out, keys("sql", {"load", "execute", "select", "close"}));
  return out;
}

std::set<std::string> event_rights() { return keys("event", {"emit", "emit_to", "listen", "unlisten"}); }

// Every key the table knows plus the framework commands nobody may call.
std::set<std::string> all_candidate_keys() {
  // Starting from the table's own keys means that a grant too many shows up in the comparison. The
  // keys merged in afterwards must be refused to all windows, and they would go unasked if the
  // table alone were used.
  std::set<std::string> out;
  for (const auto& [key, grants] : perm::table().grants) out.insert(key);
  merge(out, keys("global-shortcut", {"register", "register_all", "unregister", "unregister_all", "is_registered"}));
  merge(out, keys("window", {"set_decorations", "set_title"}));
  merge(out, keys("fs", {"size"}));
  return out;
}

// Asks the permission check about each candidate and collects the keys it allows. The caller says
// whether the page is the program's own content; this helper doesn't derive that from the address.
std::set<std::string> rights_of(std::string_view label, std::string_view url, bool own) {
  std::set<std::string> out;
  for (const auto& key : all_candidate_keys())
    if (perm::allowed({label, url, own}, key)) out.insert(key);
  return out;
}

TEST(PermissionTable, EachWindowHasExactlyItsRights) {
  // The count stands beside the set as a second check on the hand-written lists: a command dropped
  // by mistake from both a helper and the table would still match as a set, but not as a number.
  const struct {
    const char* label;
    std::set<std::string> rights;
    std::size_t count;
  } cases[] = {
      {"main", app_window_rights(), 168},         {"ops", app_window_rights(), 168},
      {"report-preview", app_window_rights(), 168}, {"settings", app_window_rights(), 168},
      {"users", app_window_rights(), 168},        {"dynamic-island", island_rights(), 105},
      {"agent-pet", pet_rights(), 100},           {"price-session-jd", event_rights(), 4},
      {"price-session-tb", event_rights(), 4},    {"stash-menu", event_rights(), 4},
      {"tray-menu", event_rights(), 4},           {"some-other-window", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = rights_of(c.label, kOwnPage, true);
    EXPECT_EQ(c.rights.size(), c.count);
    EXPECT_EQ(got, c.rights);
  }
  // A matching shop page reaches the four event commands in the session windows only.
  EXPECT_EQ(rights_of("price-session-jd", kJdCart, false), event_rights());
  EXPECT_EQ(rights_of("price-session-tb", kTbCart, false), event_rights());
  // The address alone gives nothing: the same shop page has no rights in a window that is not a
  // shop session, even where the window's own content has many.
  EXPECT_TRUE(rights_of("main", kJdCart, false).empty());
  EXPECT_TRUE(rights_of("tray-menu", kJdCart, false).empty());
}

TEST(PermissionTable, ResolvedShape) {
  const auto& t = perm::table();
  std::size_t grants = 0, remote = 0;
  for (const auto& [key, list] : t.grants) {
    EXPECT_TRUE(key.starts_with("plugin:")) << key;
    grants += list.size();
    // A grant with a remote pattern is one that a page from outside can use, so this number grows
    // when remote pages gain a right.
    for (const auto& g : list) remote += g.remote_pattern ? 1 : 0;
  }
  // The 168 keys of the app windows plus set_ignore_cursor_events, which only the island and pet
  // windows have.
  EXPECT_EQ(t.grants.size(), 169u);
  EXPECT_EQ(grants, 600u);
  EXPECT_EQ(remote, 20u);
  ASSERT_EQ(t.command_scopes.size(), 13u);
  std::size_t fs_scopes = 0, http_scopes = 0;
  for (const auto& s : t.command_scopes) {
    EXPECT_TRUE(s.deny.empty());
    // The lists are compared as vectors, so order matters too. The eight and five found here add
    // up to the 13 scopes above, which leaves no room for a scope with other contents.
    if (s.allow == std::vector<std::string>{"$APPLOCALDATA/**", "$APPCONFIG/**"}) ++fs_scopes;
    if (s.allow == std::vector<std::string>{"https://*", "https://*:*", "http://localhost:*", "http://127.0.0.1:*",
                                            "http://*:*"})
      ++http_scopes;
  }
  EXPECT_EQ(fs_scopes, 8u);
  EXPECT_EQ(http_scopes, 5u);

  ASSERT_EQ(t.facility_scopes.size(), 1u);
  const auto& f = t.facility_scopes.at("fs");
  // Entries that occur more than once are expected as they stand, as is their order. A change that
  // removes duplicates from the list has to change this text as well.
  EXPECT_EQ(f.allow, (std::vector<std::string>{
                         "$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG", "$APPCONFIG",
                         "$APPCONFIG/**", "$APPDATA", "$APPDATA/**", "$APPLOCALDATA", "$APPLOCALDATA/**", "$APPCACHE",
                         "$APPCACHE/**", "$APPLOG", "$APPLOG/**", "$APPDATA", "$APPDATA/*", "$APPDATA", "$APPDATA/*"}));
  EXPECT_EQ(f.deny, (std::vector<std::string>{
                        "$APPLOCALDATA/CacheStorage/**", "$APPLOCALDATA/cookies", "$APPLOCALDATA/hsts-storage.sqlite",
                        "$APPLOCALDATA/serviceworkers/**", "$APPLOCALDATA/WebKitCache/**",
                        "$APPLOCALDATA/databases/**", "$APPLOCALDATA/localstorage/**", "$APPLOCALDATA/mediakeys/**",
                        "$APPLOCALDATA/storage/**", "$APPDATA/price-monitor/jd-profile/**",
                        "$APPDATA/price-monitor/tb-profile/**"}));

  // The per-command file-system scope sits on exactly these ten commands.
  std::set<std::string> scoped;
  // Fourteen of the app windows' 24 file commands, read_text_file and rename among them, are not
  // in this set and rely on the facility scope checked above.
  for (const auto& [key, list] : t.grants)
    for (const auto& g : list)
      if (g.scope && key.starts_with("plugin:fs|")) scoped.insert(key);
  EXPECT_EQ(scoped, keys("fs", {"write_text_file", "write_file", "open", "write", "read_file", "copy_file", "mkdir",
                                "remove", "stat", "exists"}));
}

// ---- the gate through the app ----------------------------------------------------------------------

struct GateCase {
  // The label is the calling window and the url is the page that makes the call. The gate needs
  // both, since a window may show either the program's own content or a remote page.
  const char* label;
  const char* key;
  const char* url;
  bool allowed;
};

// GoogleTest uses this to print the parameter of a failing case; the fields are pointers and would
// otherwise be shown as raw bytes.
std::ostream& operator<<(std::ostream& os, const GateCase& c) {
  return os << c.label << " " << c.key << " @ " << c.url << (c.allowed ? " allowed" : " refused");
}

class PermissionGate : public ::testing::TestWithParam<GateCase> {
 protected:
  void SetUp() override {
    t = make_test_app(minimal_context());
    ASSERT_TRUE(t.app);
    perm::install(*t.app);
    // Stand-ins for the facilities: they answer only when the gate let the call through.
    for (const auto& key : all_candidate_keys()) {
      if (key.starts_with("plugin:event|")) continue;
      t.app->register_plugin_command(key, [](const quillmere::framework::Invocation& call) {
        call.resolve("ran");
        return true;
      });
    }
  }
  // Declared before the app, so the temporary home is there first and is removed only after the
  // app has been destroyed.
  quillmere::testing::TempHome home;
  quillmere::testing::TestApp t;
};

TEST_P(PermissionGate, AllowsOrRefusesWithTheAclText) {
  const auto& c = GetParam();
  // An event call needs real arguments to succeed. The event name is one that shop pages may send;
  // with any other name the rows that allow a shop page to emit would be refused because of the
  // name and not the window.
  json args = std::string_view(c.key).starts_with("plugin:event|")
                  ? json{{"event", "price-monitor://snapshot"}, {"target", "main"}, {"handler", 1}}
                  : json::object();
  auto r = t.backend->call(c.label, c.key, args, c.url);
  if (c.allowed) {
    EXPECT_TRUE(r) << r.error();
  } else {
    // Stops here if the call went through, because a successful result has no error to read.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("Command {} not allowed by ACL", c.key));
  }
}

// The shop rows probe how the address is read. Case and an explicit :443 make no difference to an
// https host, while plain http, port 8443 or the bare domain don't match. Text before an @ is not
// the host, a backslash ends the host as a slash does, and a pattern in the query counts for
// nothing. The host evilxjd.com shows that the dot in the pattern is a literal dot. Keys that no
// window holds, such as an unknown plugin, are refused with the same text as the others.
INSTANTIATE_TEST_SUITE_P(
    PermissionByWindow, PermissionGate,
    ::testing::Values(
        GateCase{"agent-pet", "plugin:window|set_focus", kOwnPage, false},
        GateCase{"dynamic-island", "plugin:window|set_focus", kOwnPage, true},
        GateCase{"main", "plugin:window|set_focus", kOwnPage, true},
        GateCase{"dynamic-island", "plugin:sql|select", kOwnPage, true},
        GateCase{"agent-pet", "plugin:sql|select", kOwnPage, false},
        GateCase{"tray-menu", "plugin:sql|select", kOwnPage, false},
        GateCase{"stash-menu", "plugin:sql|select", kOwnPage, false},
        GateCase{"dynamic-island", "plugin:window|set_ignore_cursor_events", kOwnPage, true},
        GateCase{"agent-pet", "plugin:window|set_ignore_cursor_events", kOwnPage, true},
        GateCase{"main", "plugin:window|set_ignore_cursor_events", kOwnPage, false},
        GateCase{"users", "plugin:window|create", kOwnPage, true},
        GateCase{"report-preview", "plugin:webview|create_webview_window", kOwnPage, true},
        GateCase{"dynamic-island", "plugin:window|create", kOwnPage, false},
        GateCase{"dynamic-island", "plugin:webview|create_webview_window", kOwnPage, false},
        GateCase{"tray-menu", "plugin:window|hide", kOwnPage, false},
        GateCase{"stash-menu", "plugin:window|hide", kOwnPage, false},
        GateCase{"tray-menu", "plugin:event|listen", kOwnPage, true},
        GateCase{"stash-menu", "plugin:event|emit_to", kOwnPage, true},
        GateCase{"main", "plugin:global-shortcut|register", kOwnPage, false},
        GateCase{"dynamic-island", "plugin:global-shortcut|unregister_all", kOwnPage, false},
        GateCase{"main", "plugin:window|set_decorations", kOwnPage, false},
        GateCase{"main", "plugin:window|set_title", kOwnPage, false},
        GateCase{"main", "plugin:fs|size", kOwnPage, false},
        GateCase{"main", "plugin:fs|read_text_file", kOwnPage, true},
        GateCase{"dynamic-island", "plugin:fs|read_text_file", kOwnPage, false},
        GateCase{"main", "plugin:http|fetch", kOwnPage, true},
        GateCase{"dynamic-island", "plugin:http|fetch", kOwnPage, false},
        GateCase{"settings", "plugin:updater|check", kOwnPage, true},
        GateCase{"agent-pet", "plugin:autostart|enable", kOwnPage, false},
        GateCase{"main", "plugin:no-such|thing", kOwnPage, false},
        GateCase{"some-other-window", "plugin:event|listen", kOwnPage, false},
        // Our own content: the patch origin counts, a file or a remote page does not.
        GateCase{"main", "plugin:window|hide", kPatchPage, true},
        GateCase{"main", "plugin:window|hide", "hotpatch://hotpatch.localhost/index.html", true},
        GateCase{"main", "plugin:window|hide", "file:///home/u/index.html", false},
        GateCase{"main", "plugin:event|listen", kJdCart, false},
        GateCase{"main", "plugin:window|hide", "quillmere://localhost.evil/index.html", false},
        // Shop windows: local content and the four remote patterns get the event commands, nothing else.
        GateCase{"price-session-jd", "plugin:event|emit", kOwnPage, true},
        GateCase{"price-session-jd", "plugin:window|hide", kOwnPage, false},
        GateCase{"price-session-jd", "plugin:event|emit", kJdCart, true},
        GateCase{"price-session-jd", "plugin:event|listen", kJdCart, true},
        GateCase{"price-session-jd", "plugin:event|emit_to", "https://passport.jd.com/new/login.aspx", true},
        GateCase{"price-session-tb", "plugin:event|emit", kTbCart, true},
        GateCase{"price-session-tb", "plugin:event|emit", "https://buy.tmall.com/x", true},
        GateCase{"price-session-tb", "plugin:event|emit", "https://g.alicdn.com/frame.html", true},
        GateCase{"price-session-jd", "plugin:event|emit", "https://CART.JD.COM:443/", true},
        GateCase{"price-session-jd", "plugin:window|hide", kJdCart, false},
        GateCase{"price-session-jd", "plugin:sql|select", kJdCart, false},
        GateCase{"price-session-jd", "plugin:event|emit", "https://jd.com/", false},
        GateCase{"price-session-jd", "plugin:event|emit", "http://cart.jd.com/", false},
        GateCase{"price-session-jd", "plugin:event|emit", "https://cart.jd.com:8443/", false},
        GateCase{"price-session-jd", "plugin:event|emit", "https://cart.jd.com.evil.example/", false},
        GateCase{"price-session-jd", "plugin:event|emit", "https://cart.jd.com@evil.example/", false},
        GateCase{"price-session-jd", "plugin:event|emit", "https://evil.example/?h=x.jd.com", false},
        GateCase{"price-session-jd", "plugin:event|emit", "https://evil.example\\@x.jd.com/", false},
        GateCase{"price-session-jd", "plugin:event|emit", "https://evilxjd.com/", false},
        GateCase{"price-session-jd", "plugin:event|listen", "https://evil.example/", false},
        GateCase{"stash-menu", "plugin:event|emit", kJdCart, false},
        GateCase{"tray-menu", "plugin:event|listen", "https://example.test/", false}));

TEST(PermissionGateTestOrigin, TheTestShopOriginMayOnlyEmitFromSessionWindows) {
  // A test origin has to match in scheme, host and port: 8123 is given, so 8124 is refused, and so
  // is https on the same host and port. Even on a match a page may emit but not listen or use
  // emit_to, which is less than a real shop page may do.
  const struct {
    const char* label;
    const char* key;
    const char* url;
    bool allowed;
  } cases[] = {
      {"price-session-jd", "plugin:event|emit", "http://127.0.0.1:8123/cart.html", true},
      {"price-session-tb", "plugin:event|emit", "http://127.0.0.1:8123/tb-cart.html?x=1", true},
      {"price-session-jd", "plugin:event|listen", "http://127.0.0.1:8123/cart.html", false},
      {"price-session-jd", "plugin:event|emit_to", "http://127.0.0.1:8123/cart.html", false},
      {"price-session-jd", "plugin:window|hide", "http://127.0.0.1:8123/cart.html", false},
      {"price-session-jd", "plugin:event|emit", "http://127.0.0.1:8124/cart.html", false},
      {"price-session-jd", "plugin:event|emit", "http://127.0.0.1.evil.example:8123/", false},
      {"main", "plugin:event|emit", "http://127.0.0.1:8123/cart.html", false},
      {"dynamic-island", "plugin:event|emit", "http://127.0.0.1:8123/cart.html", false},
      // Taobao's test pages on an origin of their own.
      {"price-session-tb", "plugin:event|emit", "http://cart.taobao.com.localhost:8123/tb-cart.html", true},
      {"price-session-tb", "plugin:event|listen", "http://cart.taobao.com.localhost:8123/tb-cart.html", false},
      {"price-session-tb", "plugin:event|emit", "http://cart.taobao.com.localhost:8124/tb-cart.html", false},
      {"price-session-tb", "plugin:event|emit", "https://cart.taobao.com.localhost:8123/tb-cart.html", false},
      {"main", "plugin:event|emit", "http://cart.taobao.com.localhost:8123/tb-cart.html", false},
  };
  // Given with a trailing slash, as the environment may hold it.
  auto gate = perm::make_gate("", {quillmere::framework::origins::origin_of("http://127.0.0.1:8123/"),
                                   quillmere::framework::origins::origin_of("http://cart.taobao.com.localhost:8123")});
  // The same gate without test origins. It must refuse the rows that are allowed above as well,
  // which proves that their permission comes from the origins passed in and not from the table.
  auto without = perm::make_gate("");
  for (const auto& c : cases) {
    // The gate answers with a refusal or with nothing, so an empty answer means allowed; hence the
    // negation.
    EXPECT_EQ(!gate(c.label, c.url, c.key, json::object()).has_value(), c.allowed) << c.label << " " << c.url;
    EXPECT_TRUE(without(c.label, c.url, c.key, json::object()).has_value()) << c.label << " " << c.url;
  }
}

TEST(PermissionEvents, ShopPagesSendOnlyTheirReportsAndReceiveNothing) {
  quillmere::testing::TempHome home;
  // Declared before the app because the listeners keep a reference to it; it is destroyed after
  // the app that holds them.
  std::vector<json> native;
  quillmere::framework::Builder builder;
  builder.invoke_handler([](const quillmere::framework::Invocation& call) {
    // Answering false says the command is not this handler's, so other names are not taken by it.
    if (call.command() != "echo") return false;
    call.resolve("echoed");
    return true;
  });
  auto t = make_test_app(std::move(builder), minimal_context({app_window("main")}));
  ASSERT_TRUE(t.app);
  perm::install(*t.app);
  t.backend->fire_ready();
  auto shop = app_window("price-session-jd", false);
  // Puts the window on a shop page. The calls below that pass no address are judged as coming from
  // this page, and those that pass kOwnPage as coming from the program's content.
  shop.url = kJdCart;
  ASSERT_TRUE(t.app->create_window(shop));
  // The name is captured by value since the loop variable is gone by the time an event arrives;
  // the list is captured by reference.
  for (const char* name : {"price-monitor://snapshot", "reminder-fired"})
    t.app->listen(name, [&, name](const json& p) { native.push_back({{"event", name}, {"payload", p}}); });
  ASSERT_TRUE(t.backend->call("main", "plugin:event|listen", {{"event", "reminder-fired"}, {"handler", 1}}));
  // Subscribing is allowed and succeeds. That matters for the end of the test: the page stays
  // without events although it has a listener.
  ASSERT_TRUE(t.backend->call("price-session-jd", "plugin:event|listen", {{"event", "reminder-fired"}, {"handler", 2}}));

  // The capture script's reports go through, to native listeners too.
  for (const char* event : {"price-monitor://snapshot", "price-monitor://page", "price-monitor://captcha-cleared"}) {
    auto r = t.backend->call("price-session-jd", "plugin:event|emit", {{"event", event}, {"payload", {{"n", 1}}}});
    EXPECT_TRUE(r) << event << ": " << r.error();
  }
  // Three reports were sent, but a native listener exists only for the snapshot, so one entry is
  // expected and not three.
  ASSERT_EQ(native.size(), 1u);
  EXPECT_EQ(native[0]["event"], "price-monitor://snapshot");

  // Any other name is refused and reaches nobody.
  auto spoof = t.backend->call("price-session-jd", "plugin:event|emit", {{"event", "reminder-fired"}, {"payload", 1}});
  ASSERT_FALSE(spoof);
  EXPECT_EQ(spoof.error(), "Command plugin:event|emit not allowed by ACL");
  auto spoof_to = t.backend->call("price-session-jd", "plugin:event|emit_to",
                                  {{"target", "main"}, {"event", "reminder-fired"}, {"payload", 1}});
  ASSERT_FALSE(spoof_to);
  EXPECT_EQ(spoof_to.error(), "Command plugin:event|emit_to not allowed by ACL");
  // Lets the backend deliver whatever is waiting. Without this step an event still in the queue
  // would go unnoticed and the two checks after it would pass for the wrong reason.
  t.backend->pump();
  EXPECT_EQ(native.size(), 1u);
  EXPECT_TRUE(t.backend->find("main")->events.empty());

  // Application events reach our page but not the shop page, although it listens.
  t.app->emit("reminder-fired", {{"id", "r1"}});
  t.backend->pump();
  EXPECT_EQ(t.backend->find("main")->events.size(), 1u);
  EXPECT_TRUE(t.backend->find("price-session-jd")->events.empty());

  // The shop page cannot call the program's own commands; our content in any window can.
  auto own = t.backend->call("price-session-jd", "echo", json::object());
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error(), "Command echo not allowed by ACL");
  EXPECT_TRUE(t.backend->call("some-other-window", "echo", json::object(), kOwnPage));
  // The limit on event names applies to the remote page and not to the window: from the program's
  // own content the same window may emit any name.
  EXPECT_TRUE(t.backend->call("price-session-jd", "plugin:event|emit", {{"event", "anything"}}, kOwnPage));
}

// ---- scopes --------------------------------------------------------------------------------------

TEST(PermissionUrlPattern, Matching) {
  const struct {
    const char* pattern;
    const char* url;
    bool match;
  } cases[] = {
      {"https://*", "https://example.test/a?b#c", true},
      {"https://*", "HTTPS://Example.Test", true},
      {"https://*", "https://example.test:443/", true},
      {"https://*", "https://example.test:8443/", false},
      {"https://*:*", "https://example.test:8443/", true},
      {"https://*:*", "https://[::1]:8443/", true},
      {"https://*", "http://example.test/", false},
      {"http://localhost:*", "http://localhost:5173/", true},
      {"http://localhost:*", "http://localhost/", true},
      {"http://localhost:*", "http://localhost.example:5173/", false},
      {"http://127.0.0.1:*", "http://127.0.0.1:9/x", true},
      {"https://*.jd.com", "https://a.b.jd.com/", true},
      {"https://*.jd.com", "https://jd.com/", false},
      {"https://*.jd.com", "https://.jd.com/", false},
      {"https://*.jd.com", "https://x.jd.com:bad/", false},
      {"https://*.jd.com", "https://x%2ejd.com/", false},
      {"https://*", "https:///nohost", false},
      {"https://*", "https:example.test", false},
      {"https://*", "https://*/", false},
      {"https://*:*", "https://x:*/", false},
      {"https://*", "https://exa mple.test/", false},
      {"http://*:*", "file:///etc/passwd", false},
      {"http://*:*", "not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(perm::url_matches(c.pattern, c.url), c.match) << c.pattern << " " << c.url;
}

class PermissionScope : public ::testing::Test {
 protected:
  void SetUp() override {
    t = make_test_app(minimal_context());
    ASSERT_TRUE(t.app);
    perm::install(*t.app);
    // The denied entries are written for $APPLOCALDATA, yet the tests look for them below this
    // directory, so the tests count on both names leading to the same place.
    data = *t.app->data_dir();
    config = *t.app->config_dir();
    fs::create_directories(data / "sub");
    fs::create_directories(config);
    fs::create_directories(*t.app->cache_dir());
    // Lies inside the temporary home but outside the application's directories, so a file here can
    // be read by the test process and must still be refused by the scope.
    fs::create_directories(home.root() / "private");
    write(data / "sub" / "note.txt", "inside");
    write(data / "cookies", "jar");
    write(config / "settings.json", "{}");
    write(home.root() / "private" / "secret.txt", "outside");

    // A small file-system facility: scope check first, then the real read or write.
    t.app->register_plugin_command("plugin:fs|read_text_file", [](const quillmere::framework::Invocation& call) {
      fs::path path = call.args().value("path", "");
      // The comma operator rejects the call and then returns true, meaning the command was
      // handled. The check has to come before the file is opened, or a refused path would already
      // have been touched.
      if (auto ok = perm::check_fs_call(call, path); !ok) return call.reject(ok.error()), true;
      std::ifstream in(path);
      if (!in) return call.reject("cannot read"), true;
      // The extra parentheses around the first argument keep the line from being read as a
      // function declaration.
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      call.resolve(text);
      return true;
    });
    t.app->register_plugin_command("plugin:fs|write_text_file", [](const quillmere::framework::Invocation& call) {
      fs::path path = call.args().value("path", "");
      if (auto ok = perm::check_fs_call(call, path); !ok) return call.reject(ok.error()), true;
      // The temporary stream closes at the end of this statement, so the text is on disk before
      // the call is answered.
      std::ofstream(path) << call.args().value("data", "");
      call.resolve(nullptr);
      return true;
    });
    t.app->register_plugin_command("plugin:http|fetch", [](const quillmere::framework::Invocation& call) {
      std::string url = call.args().value("url", "");
      // The address is judged by the scope and nothing is fetched; "fetched" merely shows that the
      // check let it through.
      if (auto ok = perm::check_http_call(call, url); !ok) return call.reject(ok.error()), true;
      call.resolve("fetched");
      return true;
    });
  }

  static void write(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

  // Sends a read through the gate and then the scope check, as a page of the program would. The
  // window label can be changed, because scopes depend on the window too.
  quillmere::Result<json> read(const fs::path& p, const char* label = "main") {
    return t.backend->call(label, "plugin:fs|read_text_file", {{"path", p.string()}}, kOwnPage);
  }

  quillmere::testing::TempHome home;
  quillmere::testing::TestApp t;
  fs::path data, config;
};

TEST_F(PermissionScope, ReadsInsideTheAppDirectoriesOnly) {
  auto inside = read(data / "sub" / "note.txt");
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(*inside, "inside");
  EXPECT_TRUE(read(config / "settings.json"));
  // A "." in the path does no harm, in contrast to the ".." among the refused paths below.
  EXPECT_TRUE(read(data / "." / "sub" / "note.txt"));

  // Some of these files don't exist. They must still get the scope's answer and not "cannot read",
  // so a refusal gives no hint whether a file is there. The sibling directory shows that a prefix
  // has to end at a path separator: "-evil" after the directory name is a different directory.
  const fs::path refused[] = {
      data / "cookies",                               // denied although "$APPLOCALDATA/**" is allowed
      data / "WebKitCache" / "blob",                  // under a denied tree
      data / "localstorage" / "deep" / "file",        //
      home.root() / "private" / "secret.txt",         // outside every application directory
      data / "sub" / ".." / "sub" / "note.txt",       // ".." is refused even when it stays inside
      data / ".." / ".." / ".." / "private" / "secret.txt",
      fs::path("sub/note.txt"),                       // relative
      fs::path(data.string() + "-evil") / "x",        // a sibling that shares the prefix
  };
  for (const auto& p : refused) {
    auto r = read(p);
    ASSERT_FALSE(r) << p;
    // The message repeats the path as the caller gave it, without resolving links or dots.
    EXPECT_EQ(r.error(), "forbidden path: " + p.string());
  }
}

TEST_F(PermissionScope, SymlinksCannotLeadOutOfTheScope) {
  // Four links: a directory and a file that lead outside, one onto a denied file, and one that
  // stays within the allowed directories. By name each lies in an allowed place, so a check of the
  // name alone would pass them all.
  fs::create_directory_symlink(home.root() / "private", data / "link");
  fs::create_symlink(home.root() / "private" / "secret.txt", data / "sub" / "alias.txt");
  // The link sits in the configuration directory, where no entry denies it, and its target is a
  // denied file in the data directory. The denied list therefore has to be applied to the target
  // as well.
  fs::create_symlink(data / "cookies", config / "cookie-alias");
  fs::create_directory_symlink(data / "sub", config / "inner");

  EXPECT_FALSE(read(data / "link" / "secret.txt"));
  EXPECT_FALSE(read(data / "sub" / "alias.txt"));
  EXPECT_FALSE(read(config / "cookie-alias")) << "a link onto a denied file is denied";
  auto inner = read(config / "inner" / "note.txt");
  EXPECT_TRUE(inner) << "a link that stays inside is fine: " << inner.error();

  // Writing a new file through a link that leads out is refused, and nothing is created.
  auto w = t.backend->call("main", "plugin:fs|write_text_file",
                           {{"path", (data / "link" / "new.txt").string()}, {"data", "x"}}, kOwnPage);
  // The target file doesn't exist yet, so the check can't simply resolve the whole path; the link
  // in its parent directory has to be noticed. The next line makes sure that the refusal came
  // before the write.
  ASSERT_FALSE(w);
  EXPECT_FALSE(fs::exists(home.root() / "private" / "new.txt"));
  // The counterpart: a new file in an allowed directory is created, so the refusal above is due to
  // the link and not to the file being new.
  auto ok = t.backend->call("main", "plugin:fs|write_text_file",
                            {{"path", (data / "sub" / "fresh.txt").string()}, {"data", "y"}}, kOwnPage);
  EXPECT_TRUE(ok) << ok.error();
  EXPECT_TRUE(fs::exists(data / "sub" / "fresh.txt"));
}

TEST_F(PermissionScope, PatternForms) {
  perm::ScopeList scope{{"$APPDATA", "$APPDATA/*", "$APPCACHE/**"}, {"$APPDATA/blocked"}};
  const std::string id = "com.quillmere.app";
  fs::path cache = *t.app->cache_dir();
  EXPECT_TRUE(perm::path_allowed(id, scope, data));
  // Appending an empty path adds a trailing separator, which must not turn the directory into a
  // different one.
  EXPECT_TRUE(perm::path_allowed(id, scope, data / ""));
  EXPECT_TRUE(perm::path_allowed(id, scope, data / "sub"));
  EXPECT_FALSE(perm::path_allowed(id, scope, data / "sub" / "note.txt")) << "/* is one level only";
  EXPECT_FALSE(perm::path_allowed(id, scope, data / "blocked"));
  EXPECT_FALSE(perm::path_allowed(id, scope, cache)) << "/** is below the directory, not the directory";
  EXPECT_TRUE(perm::path_allowed(id, scope, cache / "a" / "b" / "c"));
  EXPECT_FALSE(perm::path_allowed(id, perm::ScopeList{}, data)) << "nothing allowed without an allow entry";
}

TEST_F(PermissionScope, TheEngineDataIsDeniedWholeAndCannotBeMovedAway) {
  using quillmere::framework::fs::Reach;
  const std::string id = "com.quillmere.app";
  // rename has no scope of its own among the per-command ones, so the cases below are about the
  // facility's lists, whose denied entries cover the web engine's data.
  const auto scope = perm::scope_for({"main", kOwnPage, true}, "plugin:fs|rename");
  const fs::path cache = *t.app->cache_dir();
  // Reach::Path asks about the path itself, Reach::Tree about everything below it too. The data
  // directory is therefore allowed as a path and refused as a tree, since denied entries lie in
  // it, while the "sub", configuration and cache trees hold none and pass. A denied file also
  // covers its "-journal", "-wal" and "-shm" companions, but by exact name: "cookies-journal2" and
  // "cookies.txt" stay allowed. The entries are tied to their directory, so "sub/storage" is not
  // affected.
  const struct {
    fs::path path;
    Reach reach;
    bool allowed;
  } cases[] = {
      {data / "storage", Reach::Path, false},  // the folder a "/**" entry names, so it cannot be listed
      {data / "WebKitCache", Reach::Path, false},
      {data / "storage" / "a" / "b", Reach::Path, false},
      {data / "cookies-journal", Reach::Path, false},  // SQLite writes the jar's pages beside it
      {data / "cookies-wal", Reach::Path, false},
      {data / "hsts-storage.sqlite-shm", Reach::Path, false},
      {data / "cookies.txt", Reach::Path, true},
      {data / "cookies-journal2", Reach::Path, true},
      {data / "storagex", Reach::Path, true},
      {data / "sub" / "storage", Reach::Path, true},
      {data, Reach::Path, true},
      {data, Reach::Tree, false},  // moving or removing it whole would take the engine's data along
      {data / "", Reach::Tree, false},
      {data / "sub", Reach::Tree, true},
      {config, Reach::Tree, true},
      {cache, Reach::Tree, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(perm::path_allowed(id, scope, c.path, c.reach), c.allowed)
        << c.path << (c.reach == Reach::Tree ? " (tree)" : "");
}

TEST_F(PermissionScope, HttpScopeOfTheAppWindows) {
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"http://localhost:5173/", true},   {"https://api.example.test/v1?q=1", true},
      {"https://example.test:8443/", true}, {"http://127.0.0.1:8080/x", true},
      {"http://plain.example.test/", true}, {"ftp://example.test/", false},
      {"file:///etc/passwd", false},      {"data:text/plain,hi", false},
      {"https:///nohost", false},
  };
  for (const auto& c : cases) {
    auto r = t.backend->call("main", "plugin:http|fetch", {{"url", c.url}}, kOwnPage);
    EXPECT_EQ(r.has_value(), c.allowed) << c.url;
    // The second condition keeps a wrongly allowed call from being asked for an error it doesn't
    // have; the line above has already reported that failure.
    if (!c.allowed && !r) {
      EXPECT_EQ(r.error(), std::string("url not allowed on the configured scope: ") + c.url);
    }
  }
  // The island window is stopped by the gate before any scope applies.
  auto island = t.backend->call("dynamic-island", "plugin:http|fetch", {{"url", "https://example.test/"}}, kOwnPage);
  ASSERT_FALSE(island);
  EXPECT_EQ(island.error(), "Command plugin:http|fetch not allowed by ACL");
  // A window without a grant for the command gets an empty list, and an empty list allows nothing.
  // So even a handler reached without the gate would refuse the address.
  EXPECT_TRUE(perm::scope_for({"dynamic-island", kOwnPage, true}, "plugin:http|fetch").allow.empty());
}

}  // namespace
