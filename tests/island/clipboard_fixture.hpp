// The clipboard commands on the headless app with a real database file built from the migrations,
// opened under the connection key as the front end opens it; rows and picture files are written here
// as the absent capturing side would write them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "dispatch/boot_flags.hpp"
#include "dispatch/invoke.hpp"
#include "framework/sql/instances.hpp"
#include "island/clipboard_commands.hpp"
#include "island/clipboard_files.hpp"
#include "island/clipboard_state.hpp"
#include "support/app_database.hpp"
#include "support/test_app.hpp"

namespace quillmere::testing {

struct Row {
  std::string id;
  std::string kind = "text";
  std::optional<std::string> content_text;
  std::optional<std::string> file_path;
  std::optional<std::string> thumb_path;
  std::optional<std::string> meta_json;
  std::int64_t pinned = 0;
  std::int64_t created_at = 0;
};

class ClipboardTest : public ::testing::Test {
 public:
  static void write_file(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }

 protected:
  void SetUp() override {
    unsetenv("QUILLMERE_E2E");
    auto registry = std::make_shared<quillmere::dispatch::Registry>();
    island::clipboard::register_commands(*registry);
    framework::Builder builder;
    builder.invoke_handler(quillmere::dispatch::handler(registry));
    t = make_test_app(std::move(builder), minimal_context({app_window("dynamic-island")}));
    ASSERT_TRUE(t.app);
    t.backend->fire_ready();
    quillmere::dispatch::boot_flags::register_flags(*t.app);
    t.app->manage(std::make_shared<island::clipboard::IslandClipboardState>());
    instances = std::make_shared<framework::sql::DbInstances>();
    t.app->manage(instances);
  }

  // The front end's database, opened under the connection key.
  void open_database() {
    auto loaded = load_app_database(*t.app, *instances);
    ASSERT_TRUE(loaded) << loaded.error();
    pool = *loaded;
  }

  void add(const Row& r) {
    auto opt = [](const std::optional<std::string>& v) { return v ? db::Value(*v) : db::Value(nullptr); };
    auto done = pool->execute(
        "INSERT INTO island_clipboard (id, kind, content_text, file_path, thumb_path, meta_json, pinned, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {r.id, r.kind, opt(r.content_text), opt(r.file_path), opt(r.thumb_path), opt(r.meta_json), r.pinned,
         r.created_at});
    ASSERT_TRUE(done) << done.error();
  }

  std::int64_t count_rows() {
    auto row = pool->query_one("SELECT count(*) AS n FROM island_clipboard");
    return row && *row ? (*row)->integer("n").value_or(-1) : -1;
  }

  Result<nlohmann::json> call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    return t.backend->call("dynamic-island", command, std::move(args), {}, std::chrono::seconds(60));
  }
  std::string error_of(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    auto r = call(command, std::move(args));
    EXPECT_FALSE(r) << command << " answered " << (r ? r->dump() : "");
    return r ? std::string() : r.error();
  }
  nlohmann::json ok(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    auto r = call(command, std::move(args));
    EXPECT_TRUE(r) << command << ": " << r.error();
    return r ? *r : nlohmann::json();
  }

  std::filesystem::path store() { return *island::clipboard::clipboard_dir(*t.app); }
  static std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  TempHome home;
  TestApp t;
  std::shared_ptr<framework::sql::DbInstances> instances;
  std::shared_ptr<db::Pool> pool;
};

// A metadata document of the usable form with `extra` members appended.
inline std::string meta(const std::string& extra = "") {
  return R"({"v":1,"subtype":"text","dedupe_key":"k")" + (extra.empty() ? std::string() : "," + extra) + "}";
}

}  // namespace quillmere::testing
