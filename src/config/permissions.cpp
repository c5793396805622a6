#include "config/permissions.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <initializer_list>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "config/main_mode.hpp"
#include "config/window_labels.hpp"
#include "framework/origins.hpp"
#include "framework/panic.hpp"
#include "framework/paths.hpp"
#include "util/ascii.hpp"

namespace quillmere::config::permissions {

namespace {

using Names = std::vector<std::string>;

// ---- catalogues ---------------------------------------------------------------------------------
// Only the entries that the capabilities below name, plus the commands no window is granted (so that the
// catalogue shows them); the framework's published catalogues hold more, which nothing here relies on.

struct PermissionDef {
  std::string id;
  Names commands;
  Names scope_allow;
  Names scope_deny;
  std::optional<std::string> platform;  // "linux", "windows"; none = every platform
};

struct Catalogue {
  std::string name;    // "core:window", "fs"
  std::string family;  // the family in command keys: "window", "fs"; empty for "core"
  std::vector<PermissionDef> permissions;
  // Named sets, the default set among them. A member is an identifier of this catalogue, or a full
  // "catalogue:identifier" name.
  std::map<std::string, Names, std::less<>> sets;
};

// "allow-set-focus" allows "set_focus".
std::string allow_id(std::string_view command) {
  std::string id = "allow-";
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

// A catalogue whose every command has its own allow permission; `defaults` are the commands of its default set.
Catalogue family(std::string name, std::string key_family, const Names& commands, const Names& defaults) {
  Catalogue c{std::move(name), std::move(key_family), {}, {}};
  for (const auto& command : commands) c.permissions.push_back({allow_id(command), {command}, {}, {}, {}});
  Names members;
  for (const auto& command : defaults) members.push_back(allow_id(command));
  c.sets["default"] = std::move(members);
  return c;
}

PermissionDef* find_permission(Catalogue& c, std::string_view id) {
  for (auto& p : c.permissions)
    if (p.id == id) return &p;
  return nullptr;
}

const Names kWindowDefaults = {
    "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
    "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
    "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title",
    "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
    "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"};

Names concat(Names a, const Names& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<Catalogue> build_catalogues() {
  std::vector<Catalogue> out;

  Catalogue core{"core", "", {}, {}};
  core.sets["default"] = {"core:path:default",  "core:event:default",     "core:window:default",
                          "core:webview:default", "core:app:default",     "core:image:default",
                          "core:resources:default", "core:menu:default", "core:tray:default"};
  out.push_back(std::move(core));

  const Names app = {"version",           "name",           "framework_version", "identifier", "bundle_type",
                     "register_listener", "remove_listener", "supports_multiple_windows"};
  out.push_back(family("core:app", "app", app, app));
  const Names event = {"listen", "unlisten", "emit", "emit_to"};
  out.push_back(family("core:event", "event", event, event));
  const Names image = {"new", "from_bytes", "from_path", "rgba", "size"};
  out.push_back(family("core:image", "image", image, image));
  const Names menu = {"new",
                      "append",
                      "prepend",
                      "insert",
                      "remove",
                      "remove_at",
                      "items",
                      "get",
                      "popup",
                      "create_default",
                      "set_as_app_menu",
                      "set_as_window_menu",
                      "text",
                      "set_text",
                      "is_enabled",
                      "set_enabled",
                      "set_accelerator",
                      "set_as_windows_menu_for_nsapp",
                      "set_as_help_menu_for_nsapp",
                      "is_checked",
                      "set_checked",
                      "set_icon"};
  out.push_back(family("core:menu", "menu", menu, menu));
  const Names path = {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                      "is_absolute"};
  out.push_back(family("core:path", "path", path, path));
  const Names resources = {"close"};
  out.push_back(family("core:resources", "resources", resources, resources));
  const Names tray = {"new",       "get_by_id",         "remove_by_id",         "set_icon",
                      "set_menu",  "set_tooltip",       "set_title",            "set_visible",
                      "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
                      "set_show_menu_on_left_click"};
  out.push_back(family("core:tray", "tray", tray, tray));
  const Names webview_defaults = {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"};
  out.push_back(family("core:webview", "webview", concat(webview_defaults, {"create_webview_window"}), webview_defaults));
  const Names window_more = {"create",          "center",         "close",         "hide",
                             "show",            "maximize",       "minimize",      "toggle_maximize",
                             "set_always_on_top", "set_focus",    "set_position",  "set_resizable",
                             "set_size",        "start_dragging", "set_ignore_cursor_events",
                             "set_decorations", "set_title"};
  out.push_back(family("core:window", "window", concat(kWindowDefaults, window_more), kWindowDefaults));

  const Names autostart = {"enable", "disable", "is_enabled"};
  out.push_back(family("autostart", "autostart", autostart, autostart));
  const Names dialog = {"message", "open", "save"};
  out.push_back(family("dialog", "dialog", dialog, {"message", "save", "open"}));

  // The file system: allow permissions per command, the two blanket ones, scope-only entries and sets.
  const Names fs_commands = {"copy_file", "create",    "exists",   "fstat",  "ftruncate",  "lstat",
                             "mkdir",     "open",      "read",     "read_dir", "read_file", "read_text_file",
                             "read_text_file_lines", "read_text_file_lines_next", "remove", "rename", "seek",
                             "size",      "stat",      "truncate", "unwatch", "watch",    "write",
                             "write_file", "write_text_file"};
  Catalogue fs = family("fs", "fs", fs_commands, {});
  find_permission(fs, "allow-read-text-file-lines")->commands = {"read_text_file_lines", "read_text_file_lines_next"};
  find_permission(fs, "allow-write-file")->commands = {"write_file", "open", "write"};
  fs.permissions.push_back({"read-all",
                            {"read_dir", "read_file", "read", "open", "read_text_file", "read_text_file_lines",
                             "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists", "watch",
                             "unwatch"},
                            {},
                            {},
                            {}});
  fs.permissions.push_back({"write-all",
                            {"mkdir", "create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write",
                             "write_file", "write_text_file"},
                            {},
                            {},
                            {}});
  fs.permissions.push_back(
      {"scope-app-index", {}, {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}, {}, {}});
  fs.permissions.push_back({"scope-app-recursive",
                            {},
                            {"$APPCONFIG", "$APPCONFIG/**", "$APPDATA", "$APPDATA/**", "$APPLOCALDATA",
                             "$APPLOCALDATA/**", "$APPCACHE", "$APPCACHE/**", "$APPLOG", "$APPLOG/**"},
                            {},
                            {}});
  fs.permissions.push_back({"scope-appdata", {}, {"$APPDATA", "$APPDATA/*"}, {}, {}});
  // The web engine's own data in the application's data directory.
  fs.permissions.push_back({"deny-webview-data-linux",
                            {},
                            {},
                            {"$APPLOCALDATA/CacheStorage/**", "$APPLOCALDATA/cookies",
                             "$APPLOCALDATA/hsts-storage.sqlite", "$APPLOCALDATA/serviceworkers/**",
                             "$APPLOCALDATA/WebKitCache/**", "$APPLOCALDATA/databases/**",
                             "$APPLOCALDATA/localstorage/**", "$APPLOCALDATA/mediakeys/**",
                             "$APPLOCALDATA/storage/**"},
                            "linux"});
  fs.permissions.push_back({"deny-webview-data-windows", {}, {}, {}, "windows"});
  // The shop session windows' engine data (cookie jars, storage, caches): a shop login no page may touch.
  fs.permissions.push_back({"deny-shop-profiles",
                            {},
                            {},
                            {"$APPDATA/price-monitor/jd-profile/**", "$APPDATA/price-monitor/tb-profile/**"},
                            {}});
  fs.sets["create-app-specific-dirs"] = {"allow-mkdir", "scope-app-index"};
  fs.sets["read-app-specific-dirs-recursive"] = {"allow-read-dir",       "allow-read-file",
                                                 "allow-read-text-file", "allow-read-text-file-lines",
                                                 "allow-read-text-file-lines-next", "allow-exists",
                                                 "scope-app-recursive"};
  fs.sets["deny-default"] = {"deny-webview-data-linux", "deny-webview-data-windows", "deny-shop-profiles"};
  fs.sets["allow-appdata-read"] = {"read-all", "scope-appdata"};
  fs.sets["allow-appdata-write"] = {"write-all", "scope-appdata"};
  fs.sets["default"] = {"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"};
  out.push_back(std::move(fs));

  // Shortcuts are claimed natively; no window is granted any of these.
  out.push_back(family("global-shortcut", "global-shortcut",
                       {"register", "register_all", "unregister", "unregister_all", "is_registered"}, {}));
  const Names http = {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"};
  out.push_back(family("http", "http", http, http));
  const Names notification = {"is_permission_granted", "request_permission", "notify",         "register_action_types",
                              "register_listener",     "cancel",             "get_pending",    "remove_active",
                              "get_active",            "check_permissions",  "show",           "batch",
                              "list_channels",         "delete_channel",     "create_channel", "permission_state"};
  out.push_back(family("notification", "notification", notification, notification));
  const Names process = {"exit", "restart"};
  out.push_back(family("process", "process", process, process));
  out.push_back(family("sql", "sql", {"load", "execute", "select", "close"}, {"close", "load", "select"}));
  const Names updater = {"check", "download", "install", "download_and_install"};
  out.push_back(family("updater", "updater", updater, updater));
  return out;
}

// ---- capabilities -------------------------------------------------------------------------------

struct Entry {
  std::string id;     // "catalogue:identifier"
  Names scope_allow;  // extra scope of this entry
};

struct Capability {
  std::string id;
  Names windows;
  Names remote;  // URL patterns of remote pages that may use it, beside our own content
  std::vector<Entry> entries;
};

Names labels(std::initializer_list<std::string_view> windows) { return Names(windows.begin(), windows.end()); }

void add(std::vector<Entry>& entries, std::string_view catalogue, const Names& ids, const Names& scope = {}) {
  for (const auto& id : ids) entries.push_back({fmt::format("{}:{}", catalogue, id), scope});
}

std::vector<Capability> build_capabilities() {
  std::vector<Capability> out;

  Capability app{"app-windows",
                 labels({kMainWindow, kOpsWindow, kReportPreviewWindow, kSettingsWindow, kUsersWindow}),
                 {},
                 {}};
  auto& e = app.entries;
  add(e, "core", {"default"});
  add(e, "core:window", {"default"});
  add(e, "core:menu", {"default"});
  add(e, "core:tray", {"default"});
  add(e, "core:menu", {"allow-popup"});
  add(e, "core:tray",
      {"allow-new", "allow-get-by-id", "allow-set-icon", "allow-set-menu", "allow-set-tooltip", "allow-set-visible"});
  add(e, "core:webview", {"allow-create-webview-window"});
  add(e, "core:window",
      {"allow-create", "allow-center", "allow-close", "allow-hide", "allow-show", "allow-maximize", "allow-minimize",
       "allow-toggle-maximize", "allow-set-always-on-top", "allow-set-focus", "allow-set-position",
       "allow-set-resizable", "allow-set-size", "allow-start-dragging"});
  add(e, "fs", {"default", "allow-appdata-read", "allow-appdata-write"});
  add(e, "fs",
      {"allow-write-text-file", "allow-write-file", "allow-read-file", "allow-copy-file", "allow-mkdir",
       "allow-remove", "allow-stat", "allow-exists"},
      {"$APPLOCALDATA/**", "$APPCONFIG/**"});
  add(e, "http", {"default"},
      {"https://*", "https://*:*", "http://localhost:*", "http://127.0.0.1:*", "http://*:*"});
  add(e, "http", {"allow-fetch", "allow-fetch-cancel"});
  add(e, "sql", {"default", "allow-execute", "allow-select"});
  add(e, "dialog", {"default", "allow-open", "allow-save"});
  add(e, "notification", {"default", "allow-request-permission", "allow-show"});
  add(e, "process", {"default", "allow-restart"});
  add(e, "updater", {"default"});
  add(e, "autostart", {"default"});
  out.push_back(std::move(app));

  Capability island{"island-window", labels({kDynamicIslandWindow}), {}, {}};
  add(island.entries, "core", {"default"});
  add(island.entries, "core:event", {"default"});
  add(island.entries, "core:window", {"default"});
  add(island.entries, "core:window",
      {"allow-current-monitor", "allow-cursor-position", "allow-inner-size", "allow-is-visible",
       "allow-outer-position", "allow-scale-factor", "allow-close", "allow-hide", "allow-show",
       "allow-set-always-on-top", "allow-set-focus", "allow-set-ignore-cursor-events", "allow-set-position",
       "allow-set-size", "allow-start-dragging"});
  add(island.entries, "sql", {"default", "allow-execute", "allow-select"});
  out.push_back(std::move(island));

  Capability pet{"pet-window", labels({kAgentPetWindow}), {}, {}};
  add(pet.entries, "core", {"default"});
  add(pet.entries, "core:event", {"default"});
  add(pet.entries, "core:menu", {"default", "allow-popup"});
  add(pet.entries, "core:window", {"default"});
  add(pet.entries, "core:window",
      {"allow-current-monitor", "allow-inner-size", "allow-is-visible", "allow-outer-position", "allow-scale-factor",
       "allow-close", "allow-hide", "allow-show", "allow-set-always-on-top", "allow-set-ignore-cursor-events",
       "allow-set-position", "allow-set-size", "allow-start-dragging"});
  out.push_back(std::move(pet));

  // The shop pages of the price sessions report through events; the image CDN serves the Taobao and Tmall pages.
  Capability shops{"price-session-windows",
                   labels({kPriceSessionJdWindow, kPriceSessionTbWindow}),
                   {"https://*.jd.com", "https://*.taobao.com", "https://*.tmall.com", "https://*.alicdn.com"},
                   {}};
  add(shops.entries, "core:event", {"default", "allow-emit"});
  out.push_back(std::move(shops));

  Capability stash{"stash-menu-window", labels({kStashMenuWindow}), {}, {}};
  add(stash.entries, "core:event", {"default"});
  out.push_back(std::move(stash));

  Capability tray{"tray-menu-window", labels({kTrayMenuWindow}), {}, {}};
  add(tray.entries, "core:event", {"default"});
  out.push_back(std::move(tray));
  return out;
}

// ---- resolution ---------------------------------------------------------------------------------

struct Resolved {
  const Catalogue* catalogue;
  const PermissionDef* permission;
};

class Resolver {
 public:
  explicit Resolver(const std::vector<Catalogue>& catalogues) : catalogues_(catalogues) {}

  // A full name "catalogue:identifier" expanded to its permissions (sets recursively, in member order).
  std::vector<Resolved> expand(std::string_view full) const {
    std::vector<Resolved> out;
    expand_into(full, out, 0);
    return out;
  }

 private:
  const Catalogue* catalogue(std::string_view name) const {
    for (const auto& c : catalogues_)
      if (c.name == name) return &c;
    return nullptr;
  }

  void expand_into(std::string_view full, std::vector<Resolved>& out, int depth) const {
    auto colon = full.rfind(':');
    if (colon == std::string_view::npos || depth > 8) framework::panic(fmt::format("bad permission name {}", full));
    const Catalogue* c = catalogue(full.substr(0, colon));
    std::string_view id = full.substr(colon + 1);
    if (c == nullptr) framework::panic(fmt::format("unknown permission catalogue in {}", full));
    if (auto set = c->sets.find(id); set != c->sets.end()) {
      for (const auto& member : set->second) {
        bool qualified = member.find(':') != std::string::npos;
        expand_into(qualified ? member : fmt::format("{}:{}", c->name, member), out, depth + 1);
      }
      return;
    }
    for (const auto& p : c->permissions) {
      if (p.id == id) {
        out.push_back({c, &p});
        return;
      }
    }
    framework::panic(fmt::format("unknown permission {}", full));
  }

  const std::vector<Catalogue>& catalogues_;
};

void append(Names& to, const Names& from) { to.insert(to.end(), from.begin(), from.end()); }

Table resolve() {
  const auto catalogues = build_catalogues();
  const auto capabilities = build_capabilities();
  Resolver resolver(catalogues);
  Table table;

  for (const auto& cap : capabilities) {
    // Scopes belong to the entry, not to the execution context: number them once per capability.
    struct Item {
      Resolved resolved;
      std::optional<std::size_t> scope;
    };
    std::vector<Item> items;
    for (const auto& entry : cap.entries) {
      for (const auto& r : resolver.expand(entry.id)) {
        if (r.permission->platform && *r.permission->platform != "linux") continue;
        if (r.permission->commands.empty()) {
          // A scope-only entry binds the whole facility.
          auto& facility = table.facility_scopes[r.catalogue->family];
          append(facility.allow, r.permission->scope_allow);
          append(facility.deny, r.permission->scope_deny);
          continue;
        }
        std::optional<std::size_t> scope;
        if (!entry.scope_allow.empty() || !r.permission->scope_allow.empty() || !r.permission->scope_deny.empty()) {
          ScopeList list;
          append(list.allow, r.permission->scope_allow);
          append(list.allow, entry.scope_allow);
          append(list.deny, r.permission->scope_deny);
          scope = table.command_scopes.size();
          table.command_scopes.push_back(std::move(list));
        }
        items.push_back({r, scope});
      }
    }
    std::vector<std::optional<std::string>> contexts{std::nullopt};
    for (const auto& pattern : cap.remote) contexts.emplace_back(pattern);
    for (const auto& context : contexts) {
      for (const auto& item : items) {
        for (const auto& command : item.resolved.permission->commands) {
          auto key = fmt::format("plugin:{}|{}", item.resolved.catalogue->family, command);
          table.grants[key].push_back({context, cap.windows, item.scope});
        }
      }
    }
  }
  return table;
}

bool grant_applies(const Grant& grant, const Caller& caller) {
  if (std::find(grant.windows.begin(), grant.windows.end(), caller.window_label) == grant.windows.end()) return false;
  if (!grant.remote_pattern) return caller.own_content;
  return !caller.own_content && url_matches(*grant.remote_pattern, caller.page_url);
}

// "fs" of "plugin:fs|read_file".
std::string_view facility_of(std::string_view key) {
  constexpr std::string_view prefix = "plugin:";
  if (!key.starts_with(prefix)) return {};
  key.remove_prefix(prefix.size());
  return key.substr(0, key.find('|'));
}


// ---- URLs ---------------------------------------------------------------------------------------

struct UrlParts {
  std::string scheme;
  std::string host;
  std::optional<std::string> port;  // none for the scheme's default
};

// Scheme, host and port of an absolute "scheme://authority..." URL. Anything unusual in the authority
// (blanks, control characters, backslashes, a bad port) makes it unparsable, so it matches nothing.
// In a pattern, "*" may stand for the host, the first host label, or the port.
std::optional<UrlParts> split_url(std::string_view url, bool pattern) {
  auto colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  std::string_view scheme = url.substr(0, colon);
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  for (unsigned char c : authority)
    if (c <= 0x20 || c == 0x7f || c == '\\') return std::nullopt;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
      has_port = true;
    }
  } else if (auto c = authority.find(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
    has_port = true;
  }
  if (host.empty()) return std::nullopt;
  // Plain ASCII host names only (the engine hands them over in punycode); no escapes that a client might
  // decode into another host.
  if (!host.starts_with('[')) {
    for (char c : host) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || (pattern && c == '*');
      if (!ok) return std::nullopt;
    }
  }
  UrlParts parts{util::ascii_lower(scheme), util::ascii_lower(host), std::nullopt};
  if (has_port && !port.empty()) {
    if (pattern && port == "*") {
      parts.port.emplace(1, '*');  // (a plain assignment trips a false -Wrestrict in GCC 12)
    } else {
      unsigned value = 0;
      auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
      bool default_port = (parts.scheme == "https" && value == 443) || (parts.scheme == "http" && value == 80);
      if (!default_port) parts.port = std::to_string(value);
    }
  }
  return parts;
}

// ---- paths --------------------------------------------------------------------------------------

struct Bases {
  // By variable name without "$"; a directory that cannot be resolved is absent.
  std::map<std::string, std::filesystem::path, std::less<>> dirs;
};

std::filesystem::path strip_trailing_separator(std::filesystem::path p) {
  if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return p;
}

Bases bases_for(std::string_view identifier, bool canonical) {
  using Getter = Result<std::filesystem::path> (*)(std::string_view);
  const std::array<std::pair<const char*, Getter>, 5> vars = {{
      {"APPCONFIG", framework::app_config_dir},
      {"APPDATA", framework::app_data_dir},
      {"APPLOCALDATA", framework::app_local_data_dir},
      {"APPCACHE", framework::app_cache_dir},
      {"APPLOG", framework::app_log_dir},
  }};
  Bases bases;
  for (const auto& [name, get] : vars) {
    auto dir = get(identifier);
    if (!dir || !dir->is_absolute()) continue;
    std::filesystem::path p = strip_trailing_separator(dir->lexically_normal());
    if (canonical) {
      std::error_code ec;
      p = strip_trailing_separator(std::filesystem::weakly_canonical(p, ec));
      if (ec) continue;
    }
    bases.dirs.emplace(name, std::move(p));
  }
  return bases;
}

// A pattern split into its base directory and the literal components after it; `tail` is "*", "**" or empty.
struct Pattern {
  const std::filesystem::path* base = nullptr;
  std::vector<std::string> parts;
  std::string tail;
};

std::optional<Pattern> parse_pattern(std::string_view pattern, const Bases& bases) {
  if (!pattern.starts_with('$')) return std::nullopt;
  auto slash = pattern.find('/');
  std::string_view var = pattern.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
  auto base = bases.dirs.find(var);
  if (base == bases.dirs.end()) return std::nullopt;
  Pattern out;
  out.base = &base->second;
  if (slash != std::string_view::npos) {
    std::string_view rest = pattern.substr(slash + 1);
    while (!rest.empty()) {
      auto next = rest.find('/');
      std::string_view part = rest.substr(0, next);
      if (!part.empty()) out.parts.emplace_back(part);
      if (next == std::string_view::npos) break;
      rest.remove_prefix(next + 1);
    }
  }
  if (!out.parts.empty() && (out.parts.back() == "*" || out.parts.back() == "**")) {
    out.tail = out.parts.back();
    out.parts.pop_back();
  }
  return out;
}

// The components of `path` below `base`; nothing when the path is not inside it.
std::optional<std::vector<std::string>> below(const std::filesystem::path& base, const std::filesystem::path& path) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p)
    if (p == path.end() || *p != *b) return std::nullopt;
  std::vector<std::string> rel;
  for (; p != path.end(); ++p) rel.push_back(p->string());
  return rel;
}

// SQLite keeps a database's pages beside it while it writes ("-journal", "-wal", "-shm"): a denied
// database file denies them too.
bool is_sidecar_of(const std::string& name, const std::string& file) {
  if (!name.starts_with(file)) return false;
  std::string_view suffix = std::string_view(name).substr(file.size());
  return suffix == "-journal" || suffix == "-wal" || suffix == "-shm";
}

// `deny` patterns also cover the folder a "/**" names and a denied file's SQLite side files, so the
// engine's folders cannot be listed, moved or removed whole.
bool pattern_matches(std::string_view text, const std::filesystem::path& path, const Bases& bases, bool deny) {
  auto pattern = parse_pattern(text, bases);
  if (!pattern) return false;
  auto rel = below(*pattern->base, path);
  if (!rel) return false;
  const auto& want = pattern->parts;
  if (!pattern->tail.empty()) {
    if (rel->size() < want.size() || !std::equal(want.begin(), want.end(), rel->begin())) return false;
    if (rel->size() == want.size()) return deny && pattern->tail == "**";
    return pattern->tail == "**" || rel->size() == want.size() + 1;
  }
  if (*rel == want) return true;
  return deny && !want.empty() && rel->size() == want.size() &&
         std::equal(want.begin(), want.end() - 1, rel->begin()) && is_sidecar_of(rel->back(), want.back());
}

bool any_matches(const Names& patterns, const std::filesystem::path& path, const Bases& bases, bool deny) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& pattern) { return pattern_matches(pattern, path, bases, deny); });
}

// Whether a deny pattern names something strictly below `path` (a folder holding the engine's data).
bool holds_denied(const Names& patterns, const std::filesystem::path& path, const Bases& bases) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& text) {
    auto pattern = parse_pattern(text, bases);
    if (!pattern) return false;
    std::filesystem::path fixed = *pattern->base;
    for (const auto& part : pattern->parts) fixed /= part;
    auto rel = below(path, fixed);
    return rel && !rel->empty();
  });
}

}  // namespace

std::string refusal(std::string_view key) { return fmt::format("Command {} not allowed by ACL", key); }

const Table& table() {
  static const Table resolved = resolve();
  return resolved;
}

bool allowed(const Caller& caller, std::string_view key) {
  const auto& grants = table().grants;
  auto it = grants.find(key);
  if (it == grants.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const Grant& g) { return grant_applies(g, caller); });
}

ScopeList scope_for(const Caller& caller, std::string_view key) {
  const auto& t = table();
  ScopeList out;
  if (auto it = t.grants.find(key); it != t.grants.end()) {
    std::set<std::size_t> seen;
    for (const auto& grant : it->second) {
      if (!grant.scope || !grant_applies(grant, caller) || !seen.insert(*grant.scope).second) continue;
      append(out.allow, t.command_scopes[*grant.scope].allow);
      append(out.deny, t.command_scopes[*grant.scope].deny);
    }
  }
  if (auto it = t.facility_scopes.find(facility_of(key)); it != t.facility_scopes.end()) {
    append(out.allow, it->second.allow);
    append(out.deny, it->second.deny);
  }
  return out;
}

framework::PluginGate make_gate(std::string dev_url, std::vector<std::string> session_test_origins) {
  return [dev_url = std::move(dev_url), test_origins = std::move(session_test_origins)](
             std::string_view label, std::string_view page_url, std::string_view key,
             const nlohmann::json&) -> std::optional<std::string> {
    Caller caller{label, page_url, framework::origins::is_own_content(page_url, dev_url)};
    if (allowed(caller, key)) return std::nullopt;
    if (key == "plugin:event|emit" && (label == kPriceSessionJdWindow || label == kPriceSessionTbWindow) &&
        !caller.own_content &&
        std::ranges::any_of(test_origins, [&](const std::string& origin) {
          return !origin.empty() && framework::origins::has_origin(page_url, origin);
        }))
      return std::nullopt;
    return refusal(key);
  };
}

void install(const framework::App& app) {
  std::vector<std::string> test_origins;
  if (config::is_e2e_mode()) {
    const char* origin = std::getenv("QUILLMERE_PRICE_E2E_ORIGIN");
    if (origin != nullptr && *origin != '\0') {
      test_origins.push_back(framework::origins::origin_of(origin));
      // Taobao's test pages, when they have an origin of their own (their host must read as Taobao's).
      if (const char* taobao = std::getenv("QUILLMERE_PRICE_E2E_TB_ORIGIN"); taobao != nullptr && *taobao != '\0')
        test_origins.push_back(framework::origins::origin_of(taobao));
    }
  }
  app.set_plugin_gate(make_gate(framework::active_dev_url(app.context()), std::move(test_origins)));
}

bool is_own_content(const framework::App& app, std::string_view page_url) {
  return framework::origins::is_own_content(page_url, framework::active_dev_url(app.context()));
}

namespace {

// A path as written (".", "//" and ".." folded) and where it really is (symbolic links resolved).
struct PathForms {
  std::filesystem::path lexical, canonical;
};

std::optional<PathForms> forms_of(const std::filesystem::path& path) {
  PathForms out;
  out.lexical = strip_trailing_separator(path.lexically_normal());
  std::error_code ec;
  out.canonical = strip_trailing_separator(std::filesystem::weakly_canonical(out.lexical, ec));
  if (ec) return std::nullopt;
  return out;
}

bool forms_denied(std::string_view identifier, const Names& deny, const PathForms& forms, framework::fs::Reach reach) {
  Bases lexical_bases = bases_for(identifier, false);
  Bases canonical_bases = bases_for(identifier, true);
  if (any_matches(deny, forms.lexical, lexical_bases, true) || any_matches(deny, forms.canonical, canonical_bases, true))
    return true;
  return reach == framework::fs::Reach::Tree &&
         (holds_denied(deny, forms.lexical, lexical_bases) || holds_denied(deny, forms.canonical, canonical_bases));
}

}  // namespace

bool path_allowed(std::string_view identifier, const ScopeList& scope, const std::filesystem::path& path,
                  framework::fs::Reach reach) {
  if (!path.is_absolute()) return false;
  // ".." is refused outright rather than resolved: the page has no business walking up.
  for (const auto& part : path)
    if (part == "..") return false;
  // Symbolic links are resolved before matching, so a link inside the scope cannot lead out of it.
  auto forms = forms_of(path);
  if (!forms || forms_denied(identifier, scope.deny, *forms, reach)) return false;
  return any_matches(scope.allow, forms->canonical, bases_for(identifier, true), false);
}

bool path_denied(std::string_view identifier, const std::vector<std::string>& deny, const std::filesystem::path& path) {
  if (!path.is_absolute()) return true;
  auto forms = forms_of(path);
  return !forms || forms_denied(identifier, deny, *forms, framework::fs::Reach::Path);
}

bool url_matches(std::string_view pattern, std::string_view url) {
  auto want = split_url(pattern, true);
  auto got = split_url(url, false);
  if (!want || !got) return false;
  if (want->scheme != got->scheme) return false;
  if (want->host == "*") {
    // any host
  } else if (want->host.starts_with("*.")) {
    std::string_view domain = std::string_view(want->host).substr(1);  // ".jd.com"
    if (got->host.size() <= domain.size() || !got->host.ends_with(domain)) return false;
  } else if (want->host != got->host) {
    return false;
  }
  if (want->port == "*") return true;
  return want->port == got->port;
}

bool url_allowed(const ScopeList& scope, std::string_view url) {
  auto matches = [&](const std::string& pattern) { return url_matches(pattern, url); };
  if (std::any_of(scope.deny.begin(), scope.deny.end(), matches)) return false;
  return std::any_of(scope.allow.begin(), scope.allow.end(), matches);
}

Status check_fs_call(const framework::Invocation& call, const std::filesystem::path& path,
                     framework::fs::Reach reach) {
  auto app = call.app();
  Caller caller{call.window_label(), call.page_url(), is_own_content(app, call.page_url())};
  if (path_allowed(app.context().identifier, scope_for(caller, call.command()), path, reach)) return {};
  return fail(fmt::format("forbidden path: {}", path.string()));
}

Status check_sql_file(const framework::Invocation& call, const std::filesystem::path& file,
                      framework::sql::FileUse use) {
  auto app = call.app();
  const std::string& identifier = app.context().identifier;
  if (use == framework::sql::FileUse::AppDatabase) {
    // The app's own database lies wherever the user put it; the one deny list of every page road to a
    // file still binds it: the file system facility's.
    static const Names none;
    const auto& scopes = table().facility_scopes;
    auto fs_scope = scopes.find("fs");
    if (path_denied(identifier, fs_scope == scopes.end() ? none : fs_scope->second.deny, file))
      return fail(fmt::format("forbidden path: {}", file.string()));
    return {};
  }
  // Any other file is opened for writing and created when missing: the page's file writes bind it.
  Caller caller{call.window_label(), call.page_url(), is_own_content(app, call.page_url())};
  constexpr std::string_view kWrite = "plugin:fs|write_file";
  if (allowed(caller, kWrite) && path_allowed(identifier, scope_for(caller, kWrite), file)) return {};
  return fail(fmt::format("forbidden path: {}", file.string()));
}

Status check_http_call(const framework::Invocation& call, std::string_view url) {
  auto app = call.app();
  Caller caller{call.window_label(), call.page_url(), is_own_content(app, call.page_url())};
  if (url_allowed(scope_for(caller, call.command()), url)) return {};
  return fail(fmt::format("url not allowed on the configured scope: {}", url));
}

}  // namespace quillmere::config::permissions
