// The e-mail commands' test fixture: a test app whose dispatcher knows the e-mail commands, a real
// dovecot with one user per test (the test's name, lower-cased), calls by name, and answers to the file
// dialogs the saving commands open, and the comparison of a table of messages' details.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/invoke.hpp"
#include "email/commands.hpp"
#include "email/session.hpp"
#include "support/dovecot.hpp"
#include "support/test_app.hpp"
#include "util/white_space.hpp"

namespace quillmere::email {

class EmailCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_clear();
    auto registry = std::make_shared<quillmere::dispatch::Registry>();
    register_commands(*registry);
    framework::Builder builder;
    builder.invoke_handler(quillmere::dispatch::handler(registry));
    t = testing::make_test_app(std::move(builder), testing::minimal_context({testing::app_window("main")}));
    ASSERT_TRUE(t.app);
    t.backend->fire_ready();
    // dovecot lower-cases user names (its home folders follow the lower-cased name)
    user = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : user) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  void TearDown() override { pool_clear(); }

  nlohmann::json account(nlohmann::json more = nlohmann::json::object()) const {
    nlohmann::json a = {{"host", "127.0.0.1"}, {"port", server.plain_port()}, {"username", user},
                        {"password", testing::Dovecot::kPassword}, {"useSsl", false}};
    for (auto& [k, v] : more.items()) a[k] = v;
    return a;
  }
  Result<nlohmann::json> call(const std::string& command, nlohmann::json args) {
    return t.backend->call("main", command, std::move(args), {}, std::chrono::seconds(60));
  }
  nlohmann::json ok(const std::string& command, nlohmann::json args) {
    auto r = call(command, std::move(args));
    EXPECT_TRUE(r) << command << ": " << r.error();
    return r ? *r : nlohmann::json();
  }
  std::string error_of(const std::string& command, nlohmann::json args) {
    auto r = call(command, std::move(args));
    EXPECT_FALSE(r) << command << " answered " << (r ? r->dump() : "");
    return r ? std::string() : r.error();
  }
  std::uint32_t uidvalidity(const std::string& folder = "INBOX") {
    return ok("email_sync_folder", account({{"folder", folder}}))["uidvalidity"].get<std::uint32_t>();
  }
  // Answers the next file dialog with `paths` once it is open.
  void answer_next_dialog(std::vector<std::filesystem::path> paths) {
    answer_ = [this, paths] {
      if (!t.backend->answer_file_dialog(paths)) t.backend->post([this] { answer_(); });
    };
    t.backend->post([this] { answer_(); });
  }
  std::string flags(std::uint32_t uid) { return server.flags(user, "INBOX", uid); }

  // One message of a detail table: what it shows, and the detail's keys to compare (bodies without the
  // white space at their ends).
  struct DetailCase {
    const char* fault;
    std::string raw;
    nlohmann::json expected;
  };
  // Saves each message in turn and compares its detail.
  void expect_details(const std::vector<DetailCase>& cases) {
    std::uint32_t uid = 0;
    for (const auto& c : cases) {
      ASSERT_TRUE(server.save(user, "INBOX", c.raw)) << c.fault;
      nlohmann::json detail = ok("email_fetch_message_peek", account({{"folder", "INBOX"}, {"uid", ++uid}}));
      for (const auto& [key, value] : c.expected.items()) {
        nlohmann::json got = detail[key];
        if (got.is_string() && key.starts_with("body_"))
          got = std::string(util::trim_white_space(got.get<std::string>()));
        EXPECT_EQ(got, value) << c.fault << ": " << key;
      }
    }
  }
  // The first page of the inbox's list rows, by uid.
  std::map<std::uint32_t, nlohmann::json> list_rows() {
    nlohmann::json page = ok("email_fetch_messages", account({{"folder", "INBOX"}, {"page", 1}, {"pageSize", 50}}));
    std::map<std::uint32_t, nlohmann::json> rows;
    for (const auto& m : page["messages"]) rows[m["uid"].get<std::uint32_t>()] = m;
    return rows;
  }

  testing::TempHome home;
  testing::Dovecot server;
  testing::TestApp t;
  std::string user;
  std::function<void()> answer_;
};

}  // namespace quillmere::email
