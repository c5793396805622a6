// Legacy node-time normalisation and its undo through the dispatcher, on a real database: the round trip
// with NULLs, all-or-nothing batches, the snapshot file's exact form, strict entry decoding, the undo's
// refusals, and two batches in one millisecond keeping separate snapshots.
#include "taskdata/legacy_normalize.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "support/linked_folder.hpp"
#include "taskdata/db_location.hpp"
#include "framework/sql/facility.hpp"
#include "framework/sql/instances.hpp"
#include "support/app_database.hpp"
#include "support/manual_clock.hpp"
#include "support/test_app.hpp"

namespace qf = quillmere::framework;
namespace cmd = quillmere::taskdata;
namespace sql = quillmere::framework::sql;
namespace inv = quillmere::dispatch;
namespace db = quillmere::db;
namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Reads in binary mode so the snapshot comparison is byte for byte. A file that can't be opened
// gives an empty string, not an error, so a missing file shows up as a text mismatch.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// An empty optional stands for SQL NULL, so 0 and NULL compare as different. The defaulted
// equality includes updated_at: a test that compares whole rows also catches a write that put back
// the same values but stamped the row.
struct NodeRow {
  std::optional<std::string> node_type;
  std::optional<std::int64_t> node_time, end_time, has_time, end_has_time, updated_at;
  bool operator==(const NodeRow&) const = default;
};

// Gives each test its own home folder, app and database with two known nodes. Commands go in
// through the dispatcher as JSON, while rows are checked straight through the pool, so a wrong
// answer from a command can't hide what it stored.
class LegacyNormalize : public ::testing::Test {
 protected:
  // The commands must be in the registry before the handler is handed to the builder, and the app
  // must exist before its connection string and pool can be asked for. A failed ASSERT here ends
  // the set-up, and GoogleTest then skips the test body.
  void SetUp() override {
    auto registry = std::make_shared<inv::Registry>();
    cmd::register_legacy_normalize_commands(*registry);
    qf::Builder builder;
    builder.plugin("sql", sql::facility());
    builder.invoke_handler(inv::handler(registry));
    t_ = quillmere::testing::make_test_app(std::move(builder),
                                           quillmere::testing::minimal_context({quillmere::testing::app_window("main")}));
    ASSERT_TRUE(t_.app);
    t_.backend->fire_ready();
    auto key = cmd::db_connection_string(*t_.app);
    ASSERT_TRUE(key);
    // Kept beyond set-up because closing the pool later needs the same key it was loaded under.
    key_ = *key;
    auto pool = quillmere::testing::load_app_database(*t_.app, *t_.app->state<sql::DbInstances>());
    ASSERT_TRUE(pool);
    pool_ = *pool;
    // n1 mixes a value, NULLs and a real zero (end_has_time 0 beside has_time NULL), so an undo
    // that confused 0 with NULL would fail. n2 holds NULL in the five columns that a batch sets.
    node("n1", "deadline", 100, std::nullopt, std::nullopt, 0);
    node("n2", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  }

  // Leaves updated_at out of the insert, so a fresh row has whatever the schema gives it; tests
  // must read that value back instead of assuming it. A failed ASSERT returns only from this
  // helper, not from the calling test.
  void node(const std::string& id, std::optional<std::string> type, std::optional<std::int64_t> time,
            std::optional<std::int64_t> end, std::optional<std::int64_t> has, std::optional<std::int64_t> end_has) {
    // One generic lambda serves both the text and the integer columns: an empty optional binds
    // NULL, anything else binds its value.
    auto v = [](const auto& o) { return o ? db::Value(*o) : db::Value(nullptr); };
    ASSERT_TRUE(pool_->execute("INSERT INTO nodes (id, task_id, node_type, node_time, end_time, has_time, "
                               "end_has_time) VALUES (?, 't', ?, ?, ?, ?, ?)",
                               {id, v(type), v(time), v(end), v(has), v(end_has)}));
  }

  // Uses EXPECT because ASSERT can't be used in a function that returns a value. When the query
  // fails or the row is missing, the test is marked failed and an all-empty row comes back, so
  // nothing is dereferenced.
  NodeRow row(const std::string& id) {
    auto r = pool_->query_one(
        "SELECT node_type, node_time, end_time, has_time, end_has_time, updated_at FROM nodes WHERE id = ?", {id});
    EXPECT_TRUE(r && *r) << id;
    if (!r || !*r) return {};
    const db::Row& x = **r;
    return {*x.optional_text("node_type"),     *x.optional_integer("node_time"),
            *x.optional_integer("end_time"),   *x.optional_integer("has_time"),
            *x.optional_integer("end_has_time"), *x.optional_integer("updated_at")};
  }

  // Takes the full route from window "main" through argument decoding, so the errors tests see are
  // the exact texts a caller of the command gets.
  quillmere::Result<json> call(const std::string& command, json args) {
    return t_.backend->call("main", command, std::move(args));
  }
  // Wraps the entries under the key the command expects. The undo's key is camel case, `batchId`,
  // although the answer of an execute spells it `batch_id`.
  quillmere::Result<json> execute(json updates) { return call("legacy_time_normalize_execute", {{"updates", updates}}); }
  quillmere::Result<json> undo(const std::string& id) { return call("legacy_time_normalize_undo", {{"batchId", id}}); }

  fs::path snapshot_dir() const { return home_.root() / ".local/share/com.quillmere.app/legacy-time-normalize"; }
  // A folder that doesn't exist counts as 0, so a test needn't care whether a refused batch got as
  // far as creating it. Any entry counts, not just .json files, so a half-written file left behind
  // would be noticed too.
  std::size_t snapshot_count() const {
    std::error_code ec;
    if (!fs::exists(snapshot_dir(), ec)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(snapshot_dir()), fs::directory_iterator()));
  }

  // Declared first so that it is built before the app and destroyed after it: the app and its pool
  // live inside this home.
  quillmere::testing::TempHome home_;
  quillmere::testing::TestApp t_;
  std::string key_;
  std::shared_ptr<db::Pool> pool_;
};

// The two entries cover both accepted forms, a record with an unknown key that is ignored and a
// plain array of six values in column order.
TEST_F(LegacyNormalize, ExecuteThenUndoRestoresEveryValueAndNull) {
  const NodeRow n1_before = row("n1"), n2_before = row("n2");
  auto done = execute(json::array({
      {{"node_id", "n1"}, {"node_type", "reminder"}, {"node_time", 200}, {"end_time", 300}, {"has_time", 1},
       {"end_has_time", nullptr}, {"ignored_key", "x"}},
      json::array({"n2", "milestone", 5, nullptr, 0, nullptr}),  // the six-value form
  }));
  ASSERT_TRUE(done) << done.error();
  const std::string batch = (*done)["batch_id"].get<std::string>();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(batch, m, std::regex("norm-([0-9]+)-([0-9]+)")));
  EXPECT_EQ(m[2].str(), std::to_string(getpid()));
  // The time is taken from the batch id and then expected in updated_at and in the snapshot's
  // executed_at, which ties the three to one allocated number, whatever the real clock says.
  const std::int64_t executed_at = std::stoll(m[1].str());
  EXPECT_EQ((*done)["updated_count"], 2);
  const fs::path file = snapshot_dir() / (batch + ".json");
  EXPECT_EQ((*done)["snapshot_path"], file.string());

  // An explicit null overwrites: n1's end_has_time goes from 0 to NULL and isn't left alone. For
  // n2 the reverse holds, has_time goes from NULL to a stored 0.
  EXPECT_EQ(row("n1"), (NodeRow{"reminder", 200, 300, 1, std::nullopt, executed_at}));
  EXPECT_EQ(row("n2"), (NodeRow{"milestone", 5, std::nullopt, 0, std::nullopt, executed_at}));

  // Keys in byte order at every level, two-space pretty print, no final line break.
  EXPECT_EQ(read_file(file), fmt::format(R"({{
  "batch_id": "{}",
  "count": 2,
  "executed_at": {},
  "originals": [
    {{
      "end_has_time": 0,
      "end_time": null,
      "has_time": null,
      "id": "n1",
      "node_time": 100,
      "node_type": "deadline"
    }},
    {{
      "end_has_time": null,
      "end_time": null,
      "has_time": null,
      "id": "n2",
      "node_time": null,
      "node_type": null
    }}
  ]
}})",
                                         batch, executed_at));

  for (int round = 0; round < 2; ++round) {  // the snapshot stays, so the same batch can be undone again
    auto restored = undo(batch);
    ASSERT_TRUE(restored) << restored.error();
    // Still 2 in the second round, when the columns already hold the old values: the count is of
    // rows matched, not of rows whose values differ.
    EXPECT_EQ(*restored, 2);
    NodeRow n1 = row("n1"), n2 = row("n2");
    EXPECT_TRUE(n1.updated_at.has_value());
    // An undo does not promise the old updated_at, only that n1 has one. Copying the earlier stamp
    // in lets the remaining columns be compared as a whole row.
    n1.updated_at = n1_before.updated_at;
    n2.updated_at = n2_before.updated_at;
    EXPECT_EQ(n1, n1_before);
    EXPECT_EQ(n2, n2_before);
  }
  EXPECT_TRUE(fs::exists(file));
}

// The valid entry comes first on purpose of the check: if rows were written as they were met, n1
// would already be changed when "ghost" fails. The ghost entry also omits its times, which is
// allowed, so the missing node is the only reason to refuse.
TEST_F(LegacyNormalize, UnknownNodeInTheBatchChangesNothing) {
  const NodeRow n1_before = row("n1");
  auto done = execute(json::array({{{"node_id", "n1"}, {"node_type", "x"}, {"node_time", 1}},
                                   {{"node_id", "ghost"}, {"node_type", "x"}}}));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "节点不存在或已被删除: ghost");
  EXPECT_EQ(row("n1"), n1_before);
  EXPECT_EQ(snapshot_count(), 0u);
}

// The snapshot folder replaced by a link to a folder of the user's: no snapshot lands there and the
// batch is not applied.
TEST_F(LegacyNormalize, ALinkedSnapshotFolderIsRefusedAndNothingChanges) {
  // The user's folder already holds a file with a snapshot-like name, and its listing is compared
  // before and after. The error names the path of the link, not the folder it points to.
  const NodeRow n1_before = row("n1");
  quillmere::testing::LinkedFolder user(snapshot_dir(), home_.root() / "user", {{"norm-1-1.json", "user"}});
  auto done = execute(json::array({{{"node_id", "n1"}, {"node_type", "x"}, {"node_time", 1}}}));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "创建快照目录失败: 目录是符号链接，已拒绝并跳过（不跟随链接）: " + snapshot_dir().string());
  EXPECT_EQ(row("n1"), n1_before);
  EXPECT_EQ(user.listing(), user.before());
}

// Looks at the parent of the snapshot folder: an empty batch is refused before any directory is
// created, not merely before a snapshot is written.
TEST_F(LegacyNormalize, EmptyBatchTouchesNothing) {
  auto done = execute(json::array());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "变更集为空，无需执行");
  EXPECT_FALSE(fs::exists(snapshot_dir().parent_path()));
}

// SQLite keeps 'abc' as text in the column, so reading n2's original as an integer fails. n1 is
// listed first and must stay untouched, which shows that originals are read for the whole batch
// before the first write. Only n1 is read back, since row() expects integers in those columns.
TEST_F(LegacyNormalize, StoredValueOfTheWrongKindFailsTheReadPass) {
  ASSERT_TRUE(pool_->execute("UPDATE nodes SET node_time = 'abc' WHERE id = 'n2'"));
  const NodeRow n1_before = row("n1");
  auto done = execute(json::array({{{"node_id", "n1"}, {"node_type", "x"}}, {{"node_id", "n2"}, {"node_type", "x"}}}));
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error(), StartsWith("读取节点 n2 原值失败: "));
  EXPECT_EQ(row("n1"), n1_before);
  EXPECT_EQ(snapshot_count(), 0u);
}

// Both originals must hold node_time 100. Had the second been read after the first write, it would
// record 1, and an undo applying them in order would end at 1 instead of 100. The later entry wins
// in the table ("b"), and both counts are of entries, 2, though only one node is involved.
TEST_F(LegacyNormalize, NodeListedTwiceRecordsItsValueFromBeforeTheBatch) {
  const NodeRow before = row("n1");
  auto done = execute(json::array({{{"node_id", "n1"}, {"node_type", "a"}, {"node_time", 1}},
                                   {{"node_id", "n1"}, {"node_type", "b"}, {"node_time", 2}}}));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ((*done)["updated_count"], 2);
  EXPECT_EQ(row("n1").node_type, "b");
  auto snapshot = json::parse(read_file((*done)["snapshot_path"].get<std::string>()));
  EXPECT_EQ(snapshot["count"], 2);
  EXPECT_EQ(snapshot["originals"][0], snapshot["originals"][1]);
  EXPECT_EQ(snapshot["originals"][1]["node_time"], 100);
  auto restored = undo((*done)["batch_id"].get<std::string>());
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, 2);
  NodeRow after = row("n1");
  after.updated_at = before.updated_at;
  EXPECT_EQ(after, before);
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores. The reason is only the tail of the message; the test adds the fixed front.
struct BadUpdate {
  const char* name;
  json updates;
  const char* reason;
};

class LegacyNormalizeArgs : public LegacyNormalize, public ::testing::WithParamInterface<BadUpdate> {};

// Compares the complete message, then checks the row and the folder. The case with a bad second
// entry matters most here: its valid first entry must not be applied either.
TEST_P(LegacyNormalizeArgs, RefusedByTheDecoderBeforeAnythingRuns) {
  const auto& c = GetParam();
  const NodeRow before = row("n1");
  auto done = execute(c.updates);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(),
            fmt::format("invalid args `updates` for command `legacy_time_normalize_execute`: {}", c.reason));
  EXPECT_EQ(row("n1"), before);
  EXPECT_EQ(snapshot_count(), 0u);
}

// Whole-valued floats such as 1.0 are refused like 1.5. 9223372036854775808 is one above the
// largest signed 64-bit value, hence the unsigned literal. A record may leave out its time fields,
// but the array form needs exactly six values, so five are refused. In the brace lists, a group of
// pairs that start with a string becomes a JSON object; arrays are spelled out with json::array.
INSTANTIATE_TEST_SUITE_P(
    Cases, LegacyNormalizeArgs,
    ::testing::Values(
        BadUpdate{"fraction", json::array({{{"node_id", "n1"}, {"node_type", "x"}, {"node_time", 1.5}}}),
                  "invalid type: floating point `1.5`, expected i64"},
        BadUpdate{"one_point_zero", json::array({{{"node_id", "n1"}, {"node_type", "x"}, {"has_time", 1.0}}}),
                  "invalid type: floating point `1.0`, expected i64"},
        BadUpdate{"beyond_i64",
                  json::array({{{"node_id", "n1"}, {"node_type", "x"}, {"end_time", 9223372036854775808ULL}}}),
                  "invalid value: integer `9223372036854775808`, expected i64"},
        BadUpdate{"boolean", json::array({{{"node_id", "n1"}, {"node_type", "x"}, {"has_time", true}}}),
                  "invalid type: boolean `true`, expected i64"},
        BadUpdate{"text_number", json::array({{{"node_id", "n1"}, {"node_type", "x"}, {"node_time", "5"}}}),
                  "invalid type: string \"5\", expected i64"},
        BadUpdate{"missing_type", json::array({{{"node_id", "n1"}}}), "missing field `node_type`"},
        BadUpdate{"missing_id", json::array({{{"node_type", "x"}}}), "missing field `node_id`"},
        BadUpdate{"null_id", json::array({{{"node_id", nullptr}, {"node_type", "x"}}}),
                  "invalid type: null, expected a string"},
        BadUpdate{"short_array", json::array({json::array({"n1", "x", 1, 2, 3})}),
                  "invalid length 5, expected struct LegacyNodeUpdate with 6 elements"},
        BadUpdate{"not_a_record", json::array({"n1"}), "invalid type: string \"n1\", expected struct LegacyNodeUpdate"},
        BadUpdate{"second_entry_bad",
                  json::array({{{"node_id", "n1"}, {"node_type", "x"}}, {{"node_id", "n2"}, {"node_type", 3}}}),
                  "invalid type: integer `3`, expected a string"}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing argument has its own wording after the common prefix, naming the command and the key,
// and differs from the decoder's complaint about a value of the wrong type.
TEST_F(LegacyNormalize, ArgumentOfTheWrongShapeOrMissing) {
  auto missing = call("legacy_time_normalize_execute", json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "invalid args `updates` for command `legacy_time_normalize_execute`: command "
                             "legacy_time_normalize_execute missing required key updates");
  auto no_id = call("legacy_time_normalize_undo", json::object());
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error(), "invalid args `batchId` for command `legacy_time_normalize_undo`: command "
                           "legacy_time_normalize_undo missing required key batchId");
}

// Calls the commands directly because the dispatcher offers no way to pass a clock. The clock
// stands still, so both batches ask for the same millisecond in the same process. The ids are
// checked only for their prefix and for being different, as an earlier test may have pushed the
// process-wide allocator past this time.
TEST_F(LegacyNormalize, TwoBatchesInOneMillisecondKeepBothSnapshots) {
  quillmere::testing::ManualClock clock(1714528800000);
  auto first = cmd::legacy_time_normalize_execute(*t_.app, {{"n1", "a", 200, {}, {}, {}}}, clock);
  auto second = cmd::legacy_time_normalize_execute(*t_.app, {{"n1", "b", 300, {}, {}, {}}}, clock);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(first->batch_id, second->batch_id);
  EXPECT_THAT(first->batch_id, StartsWith("norm-"));
  EXPECT_THAT(second->batch_id, StartsWith("norm-"));
  EXPECT_TRUE(fs::exists(first->snapshot_path));
  EXPECT_TRUE(fs::exists(second->snapshot_path));
  // Each snapshot undoes its own batch.
  ASSERT_EQ(cmd::legacy_time_normalize_undo(*t_.app, second->batch_id, clock), 1);
  EXPECT_EQ(row("n1").node_time, 200);
  ASSERT_EQ(cmd::legacy_time_normalize_undo(*t_.app, first->batch_id, clock), 1);
  EXPECT_EQ(row("n1").node_time, 100);
}

// With t1 as base, the calls give t1, then t1 + 1 for the same time asked again, t1 + 2 for an
// earlier time, and t1 + 4 once t1 + 3 is taken on disk. Without a folder the disk check is left
// out, but the counter still advances.
TEST(LegacyBatchTime, StrictlyIncreasingAndClearOfExistingSnapshots) {
  quillmere::testing::TempHome home;
  const fs::path dir = home.root() / "snapshots";
  fs::create_directories(dir);
  // The allocator is process-wide: start far above anything the other tests used.
  const std::int64_t t1 = cmd::allocate_batch_time(4102444800000, dir);
  EXPECT_GE(t1, 4102444800000);
  EXPECT_EQ(cmd::allocate_batch_time(t1, dir), t1 + 1);
  EXPECT_EQ(cmd::allocate_batch_time(t1 - 50, std::nullopt), t1 + 2);  // a clock set back
  // A snapshot of the next id already on disk (an earlier process with this pid) is skipped.
  std::ofstream(dir / fmt::format("norm-{}-{}.json", t1 + 3, getpid())) << "{}";
  EXPECT_EQ(cmd::allocate_batch_time(t1, dir), t1 + 4);
}

// The expected text may contain {dir}, because the cases are built before a test has its temporary
// home and the snapshot path isn't known yet.
struct BadUndo {
  const char* name;
  std::string batch_id;
  std::optional<std::string> file_text;  // written as <batch_id>.json first
  std::string error_start;
};

class LegacyUndoRefusals : public LegacyNormalize, public ::testing::WithParamInterface<BadUndo> {};

// Only the start of the message is compared, since details such as the JSON parser's own wording
// may follow it.
TEST_P(LegacyUndoRefusals, AnswerTheirText) {
  const auto& c = GetParam();
  // Cases without a text plant no file. For malformed ids the refusal must come from the id
  // itself, so "../x" is turned away as a batch number and not reported as an unreadable path.
  if (c.file_text) {
    fs::create_directories(snapshot_dir());
    std::ofstream(snapshot_dir() / (c.batch_id + ".json")) << *c.file_text;
  }
  const NodeRow before = row("n1");
  auto r = undo(c.batch_id);
  ASSERT_FALSE(r);
  std::string expected = c.error_start;
  if (auto at = expected.find("{dir}"); at != std::string::npos) expected.replace(at, 5, snapshot_dir().string());
  EXPECT_THAT(r.error(), StartsWith(expected));
  EXPECT_EQ(row("n1"), before);
}

// The cases follow the undo's stages: id characters, reading, UTF-8, JSON, the list of originals,
// each original. An id needn't have the time and process id parts: "norm-3" gets as far as its
// file. The byte 0xff can't occur in UTF-8 and counts as a read failure, not a parse failure. A
// top-level array is answered like an object without originals.
INSTANTIATE_TEST_SUITE_P(
    Cases, LegacyUndoRefusals,
    ::testing::Values(
        BadUndo{"underscore", "norm_1", std::nullopt, "非法的批次号: norm_1"},
        BadUndo{"dot", "a.b", std::nullopt, "非法的批次号: a.b"},
        BadUndo{"slash", "../x", std::nullopt, "非法的批次号: ../x"},
        BadUndo{"space", "norm 1", std::nullopt, "非法的批次号: norm 1"},
        BadUndo{"non_ascii", "norm-é", std::nullopt, "非法的批次号: norm-é"},
        BadUndo{"no_file", "norm-1-2", std::nullopt, "读取快照失败 ({dir}/norm-1-2.json): No such file or directory"},
        BadUndo{"not_json", "norm-3", std::string("{oops"), "解析快照失败: "},
        BadUndo{"not_utf8", "norm-4", std::string("{\"originals\": [\"\xff\"]}"), "读取快照失败 ({dir}/norm-4.json): "},
        BadUndo{"no_originals", "norm-5", std::string(R"({"batch_id": "norm-5"})"),
                "快照缺少原值数据: invalid type: null, expected a sequence"},
        BadUndo{"not_an_object", "norm-6", std::string("[1]"),
                "快照缺少原值数据: invalid type: null, expected a sequence"},
        BadUndo{"original_without_id", "norm-7", std::string(R"({"originals": [{"node_type": "x"}]})"),
                "快照缺少原值数据: missing field `id`"},
        BadUndo{"original_short_array", "norm-8", std::string(R"({"originals": [["n1"]]})"),
                "快照缺少原值数据: invalid length 1, expected struct LegacyNodeOriginal with 6 elements"}),
    [](const auto& info) { return std::string(info.param.name); });

// A node deleted since the batch is passed over, so one of two originals counts, unlike an
// execute, which refuses an unknown node. Fields left out of an original are restored as NULL:
// end_has_time was 0 and ends empty. An empty list of originals is a success with 0, whereas an
// empty execute is an error.
TEST_F(LegacyNormalize, UndoCountsOnlyRowsThatStillExist) {
  fs::create_directories(snapshot_dir());
  std::ofstream(snapshot_dir() / "norm-9.json")
      << R"({"originals": [{"id": "n1", "node_type": "old", "node_time": 7}, ["gone", null, null, null, null, null]]})";
  std::ofstream(snapshot_dir() / "norm-10.json") << R"({"originals": []})";
  EXPECT_EQ(undo("norm-9"), json(1));
  EXPECT_EQ(row("n1").node_type, "old");
  EXPECT_EQ(row("n1").node_time, 7);
  EXPECT_EQ(row("n1").end_has_time, std::nullopt);
  EXPECT_EQ(undo("norm-10"), json(0));
}

// Closing by key takes the pool away from the app's instances, where the commands look for it; the
// fixture's own pointer doesn't help them. The undo gets a valid snapshot first, so that a missing
// file can't be the reason it fails, and even with no originals to restore it needs the pool.
TEST_F(LegacyNormalize, WithoutThePoolBothCommandsSaySo) {
  ASSERT_TRUE(t_.app->state<sql::DbInstances>()->close(key_));
  auto done = execute(json::array({{{"node_id", "n1"}, {"node_type", "x"}}}));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "数据库连接不可用");
  fs::create_directories(snapshot_dir());
  std::ofstream(snapshot_dir() / "norm-11.json") << R"({"originals": []})";
  auto restored = undo("norm-11");
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(), "数据库连接不可用");
}

}  // namespace
