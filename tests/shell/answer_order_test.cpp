// The page sees an answer's keys in the order they arrive (Object.keys, JSON.stringify): every answer and
// event payload built from a record keeps the record's declared key order on its way through the
// dispatcher, decoded here from the text as the page gets it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "framework/sql/facility.hpp"
#include "framework/sql/instances.hpp"
#include "hotpatch/update.hpp"
#include "dispatch/invoke.hpp"
#include "shell/commands_registry.hpp"
#include "support/app_database.hpp"
#include "support/http_server.hpp"
#include "support/test_app.hpp"
#include "taskdata/network.hpp"
#include "taskdata/reminder.hpp"
#include "vault/commands.hpp"
#include "vault/document.hpp"
#include "vault/session.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using Keys = std::vector<std::string>;

// The keys of an object (or of an array's first element) in the order of the text.
Keys keys_in_text(const std::string& text) {
  // The ordered type is what makes the test meaningful: nlohmann's plain json sorts its keys, so
  // parsing into it would lose the order of the text.
  ordered_json value = ordered_json::parse(text);
  // A list answer is judged by its first record. An empty list stays an array and yields no keys,
  // so a case that expects a record fails instead of passing on nothing.
  if (value.is_array() && !value.empty()) value = value.front();
  Keys keys;
  if (value.is_object())
    for (const auto& [key, _] : value.items()) keys.push_back(key);
  return keys;
}

// Runs commands through the program's own invoke handler in a headless app with two windows, over
// a temporary home and a loaded database, so that an answer takes the route a page's call takes.
class AnswerOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("QUILLMERE_E2E");
    // The session is reached without an app object, so its state can outlast a test; it is locked
    // both before and after each one.
    vault::lock_session();
    auto ctx = testing::minimal_context({testing::app_window("main"), testing::app_window("dynamic-island")});
    framework::Builder builder;
    builder.plugin("sql", framework::sql::facility());
    builder.invoke_handler(quillmere::shell::invoke_handler);
    t = testing::make_test_app(std::move(builder), std::move(ctx));
    ASSERT_TRUE(t.app);
    t.backend->fire_ready();
    auto pool = testing::load_app_database(*t.app, *t.app->state<framework::sql::DbInstances>());
    ASSERT_TRUE(pool) << pool.error();
    // The row that the legacy_time_normalize_execute case updates: the same id and type, with the
    // time going from 5 to 7.
    ASSERT_TRUE((*pool)->execute("INSERT INTO nodes (id, task_id, node_type, node_time) VALUES ('n1', 't', 'x', 5)", {}));
  }
  void TearDown() override {
    vault::lock_session();
    // googletest runs TearDown even after a failed assertion in SetUp, so the app or its database
    // state may not exist here.
    if (auto instances = t.app ? t.app->state<framework::sql::DbInstances>() : nullptr) instances->close_all();
  }

  static std::string page(const std::string& label) { return "quillmere://localhost/index.html?window=" + label; }

  // The answer as text, the form the page receives.
  std::string answer(const std::string& command, json args = json::object(), const std::string& label = "main") {
    // call_ordered is used where other tests use call, because the dump below must show the keys
    // in the order they arrived.
    auto r = t.backend->call_ordered(label, command, std::move(args), page(label), std::chrono::seconds(60));
    EXPECT_TRUE(r) << command << ": " << r.error();
    // A failed call is reported above and then read as "null", which parses to no keys, so the
    // remaining cases still run.
    return r ? r->dump() : "null";
  }

  // Declared before the app so that it is destroyed after it; the app's files keep their folder
  // until the app is gone.
  testing::TempHome home;
  testing::TestApp t;
};

TEST_F(AnswerOrder, EveryRecordKeepsItsDeclaredKeyOrder) {
  testing::HttpServer relay([](const testing::HttpRequest&) { return testing::HttpReply::make(201, "Created", "ok"); });
  // An unlocked vault with one entry, for the listing.
  answer("vault_init", {{"masterPassword", "Master-Secret-1"}});
  answer("vault_unlock", {{"masterPassword", "Master-Secret-1"}});
  // The listing needs at least one entry, since the keys are read from the first element.
  vault::VaultEntry entry;
  entry.id = "e1";
  entry.title = "t";
  std::string entries = "[";
  // serialize appends to the string, so the opening bracket, this object and the closing bracket
  // added below form a one-element JSON array.
  entry.serialize(entries);
  answer("vault_save", {{"entriesJson", entries + "]"}});
  // The report preview's payload reaches a page that listens.
  ASSERT_TRUE(
      t.backend->call("main", "plugin:event|listen", {{"event", "open-report-preview"}, {"handler", 1}}, page("main")));

  // Each text is a function, so nothing runs while the table is built. The cases run in table
  // order in the loop below, and some lean on earlier ones.
  const struct {
    const char* what;
    std::function<std::string()> text;
    Keys keys;
  } cases[] = {
      {"hotpatch_state", [&] { return answer("hotpatch_state"); },
       {"shellVersion", "appliedVersion", "pending", "bannedPatchVersion", "active"}},
      {"hotpatch_boot", [&] { return answer("hotpatch_boot"); },
       {"active", "baseUrl", "patchVersion", "shellVersion", "appliedVersion"}},
      {"check_sync_conflict", [&] { return answer("check_sync_conflict"); },
       {"has_conflict", "remote_write_at", "remote_device", "local_sync_at", "locked", "lock_by", "lock_since"}},
      {"vault_status", [&] { return answer("vault_status"); },
       {"initialized", "unlocked", "remembered", "remember_supported"}},
      {"vault_list", [&] { return answer("vault_list", json::object(), "dynamic-island"); },
       {"id", "title", "username", "password", "url", "note", "autofilterWindowTitles", "created_at", "updated_at"}},
      {"legacy_time_normalize_execute",
       [&] {
         return answer("legacy_time_normalize_execute",
                       {{"updates", json::array({{{"node_id", "n1"}, {"node_type", "x"}, {"node_time", 7}}})}});
       },
       {"batch_id", "updated_count", "snapshot_path"}},
      {"ai_local_post",
       [&] {
         return answer("ai_local_post",
                       {{"args", {{"url", fmt::format("http://127.0.0.1:{}/", relay.port())}, {"body", "{}"}}}});
       },
       {"status", "body"}},
      // The two checks need a signed feed; their answers are these records as the handlers return them.
      {"check_update", [] { return quillmere::taskdata::to_json(quillmere::taskdata::UpdateCheckResult{true, "2.0.0", "1.1.1", "u", "n"}).dump(); },
       {"has_update", "version", "current_version", "url", "notes"}},
      {"hotpatch_check", [] { return hotpatch::to_json(hotpatch::already_latest_result()).dump(); },
       {"applicable", "version", "notes", "force", "size", "reason"}},
      {"open-report-preview",
       [&] {
         answer("send_report_now", {{"reportType", "daily"}});
         auto* main = t.backend->find("main");
         for (const auto& e : main->events)
           if (e.event == "open-report-preview") return e.payload_text;
         // If the event never came, the empty object gives no keys and the comparison fails.
         return std::string("{}");
       },
       {"type", "date"}},
      {"stash_list",
       [&] {
         // Makes an empty file and stashes it first, so that the list has an element to read keys
         // from. The stash_stat case asks about the same file.
         const auto file = home.root() / "stashed.txt";
         std::FILE* f = std::fopen(file.c_str(), "w");
         if (f) std::fclose(f);
         answer("stash_add", {{"paths", json::array({file.string()})}}, "dynamic-island");
         return answer("stash_list", json::object(), "dynamic-island");
       },
       {"id", "kind", "path", "path_key", "created_at", "last_used_at"}},
      {"stash_stat",
       [&] {
         return answer("stash_stat", {{"paths", json::array({(home.root() / "stashed.txt").string()})}},
                       "dynamic-island");
       },
       {"path", "exists", "kind"}},
      {"reminder-fired",
       [] { return quillmere::taskdata::reminder::payload_json({"n", 1, "deadline", "t", "title"}).dump(); },
       {"node_id", "node_time", "node_type", "task_id", "task_title"}},
  };
  // Vectors compare by position and length, so a swapped, missing or extra key fails: {"date",
  // "type"} is not {"type", "date"}.
  for (const auto& c : cases) EXPECT_EQ(keys_in_text(c.text()), c.keys) << c.what;
}

}  // namespace
}  // namespace quillmere
