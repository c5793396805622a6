// The framework permission sets: which window may call which framework command ("plugin:<family>|<name>"),
// from which content, and the file-system and HTTP scopes that bind the granted calls. The capabilities and
// the catalogue entries they name are fixed here and resolved once into the table that the gate consults on
// every call. The program's own commands have no entry: the framework hands them to the dispatcher from our
// own content only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "framework/fs.hpp"
#include "framework/sql/facility.hpp"
#include "util/result.hpp"

namespace quillmere::config::permissions {

// "Command {key} not allowed by ACL": the framework's answer to a call that no grant allows.
std::string refusal(std::string_view key);

struct ScopeList {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// One grant of one command key: for our own content (no pattern) or for remote pages matching the pattern.
struct Grant {
  std::optional<std::string> remote_pattern;
  std::vector<std::string> windows;
  std::optional<std::size_t> scope;  // index into Table::command_scopes
};

struct Table {
  std::map<std::string, std::vector<Grant>, std::less<>> grants;  // by command key
  std::vector<ScopeList> command_scopes;
  std::map<std::string, ScopeList, std::less<>> facility_scopes;  // by facility ("fs")
};

// The table resolved from the built-in capabilities; built on first use, read-only afterwards.
const Table& table();

// Who is calling: the window's label, the page's URL and whether that page is our own content.
struct Caller {
  std::string_view window_label;
  std::string_view page_url;
  bool own_content = false;
};

bool allowed(const Caller& caller, std::string_view key);

// The scope binding a call of `key`: every applicable grant's command scope and the facility-wide scope.
ScopeList scope_for(const Caller& caller, std::string_view key);

// The gate for App::set_plugin_gate. `dev_url` is the development origin treated as our own content
// (empty in release builds).
// `session_test_origins`, given only in test mode, are the origins of the test shop pages: a session window's page
// there may emit (which events, the framework and the bridge decide), as a shop page may.
framework::PluginGate make_gate(std::string dev_url, std::vector<std::string> session_test_origins = {});
// Installs the gate with the app's own-content rule; in test mode QUILLMERE_PRICE_E2E_ORIGIN names the test shop
// origin, and QUILLMERE_PRICE_E2E_TB_ORIGIN beside it that of Taobao's test pages. Call it once after the app is
// built, before the loop runs.
void install(const framework::App& app);

// Whether the page is our own content for `app` (the same rule the framework applies).
bool is_own_content(const framework::App& app, std::string_view page_url);

// A file-system path against a scope. Path patterns begin with "$APPCONFIG", "$APPDATA", "$APPLOCALDATA",
// "$APPCACHE" or "$APPLOG" (the directories of `identifier`), then literal components, optionally ending in
// "/*" (direct entries) or "/**" (anything below). The path must be absolute and free of ".."; it is admitted
// when its canonical form (symbolic links resolved) matches an allow entry and neither that form nor the
// lexical one matches a deny entry. A deny entry ending in "/**" also denies the folder itself, and a denied
// file its SQLite side files ("-journal", "-wal", "-shm"). With `Reach::Tree` (the path is removed or moved
// with everything below it) a path that holds a denied path below it is refused too.
bool path_allowed(std::string_view identifier, const ScopeList& scope, const std::filesystem::path& path,
                  framework::fs::Reach reach = framework::fs::Reach::Path);

// Whether `path` (absolute) or where it really is falls under a deny entry, by the rule of path_allowed
// (".." is folded here, not refused). A path that cannot be resolved counts as denied.
bool path_denied(std::string_view identifier, const std::vector<std::string>& deny, const std::filesystem::path& path);

// A URL pattern is "scheme://host[:port]" where the host may be "*" (any host) or begin with "*." (any
// subdomain), and the port may be "*" (any port, or none). The path, query and fragment are not compared.
bool url_matches(std::string_view pattern, std::string_view url);
bool url_allowed(const ScopeList& scope, std::string_view url);

// For facilities: checks the path or URL of `call` against the scope of its window and page, with the
// facility's own refusal texts.
Status check_fs_call(const framework::Invocation& call, const std::filesystem::path& path,
                     framework::fs::Reach reach = framework::fs::Reach::Path);
Status check_http_call(const framework::Invocation& call, std::string_view url);
// For the SQL facility: the app's own database may be anything the file system facility's deny list does
// not cover; any other file a page opens, attaches (or writes with VACUUM INTO) must lie in the window's
// file write scope.
Status check_sql_file(const framework::Invocation& call, const std::filesystem::path& file,
                      framework::sql::FileUse use);

}  // namespace quillmere::config::permissions
