// The stash store through the dispatcher on a real database built from the front end's migrations:
// what an add stores for duplicates, links, relative and ".." paths; re-adds and letter case; the
// 200-row limit with the whole call rolled back; a write lock held by another process; list order,
// touch, remove and stat.
#include "island/stash_store.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "support/manual_clock.hpp"
#include "taskdata/db_app.hpp"

namespace st = quillmere::island::stash;
namespace qf = quillmere::framework;
namespace sql = quillmere::framework::sql;
namespace db = quillmere::db;
namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::StartsWith;

namespace {

// A sqlite3 shell in another process that holds the database's write lock until it is destroyed.
class WriteLockHolder {
 public:
  // Starts the shell with pipes on its input and output and returns only once the marker has been
  // read. Any early return leaves held_ false, so a test must check held() before relying on the
  // lock.
  explicit WriteLockHolder(const fs::path& file) {
    int in[2], out[2];
    // Close-on-exec drops the child's copies of the original pipe ends at exec, while the dup2
    // copies on 0 and 1 stay open. Without it the shell would keep its own write end of its input
    // and would not see the end of input when the parent closes in_.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execlp("sqlite3", "sqlite3", file.c_str(), static_cast<char*>(nullptr));
      // Reached only if exec fails. _exit skips the exit handlers and buffered output that the
      // child copied from the test process.
      _exit(127);
    }
    // The parent gives up the child's ends. If it kept out[1], the read below would wait forever
    // when the shell dies, because the pipe would still have a writer.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    // BEGIN IMMEDIATE asks for the write lock at once instead of at the first write. The shell
    // runs its statements in order, so BEGIN has been run by the time the marker appears.
    const std::string script = "BEGIN IMMEDIATE;\nSELECT 'held';\n";
    if (write(in_, script.data(), script.size()) != static_cast<ssize_t>(script.size())) return;
    std::string seen;
    char buf[256];
    // A pipe may deliver the marker in pieces, so the output is collected until it is complete.
    // End of output or a read error stops the wait.
    while (seen.find("held") == std::string::npos) {
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    held_ = true;
  }
  ~WriteLockHolder() {
    if (in_ >= 0) close(in_);  // end of input: the shell ends and its transaction with it
    if (out_ >= 0) close(out_);
    // Must follow the close of in_: the shell waits for input until then, and waiting for it first
    // would hang. Once this returns the process is gone, so the lock is free for the next
    // statement of the test.
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }

 private:
  // A value of -1 means not created, which lets the destructor run after a constructor that
  // stopped early.
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool held_ = false;
};

// No database is loaded in SetUp. Tests that need one call open_db(), and `pool` stays null in the
// others.
class StashStore : public quillmere::testing::dbapp::DbAppTest {
 protected:
  void SetUp() override {
    DbAppTest::SetUp();
    dir = fs::canonical(home.root()) / "items";
    fs::create_directories(dir / "folder");
    // a.txt and A.TXT must be two separate files, so these tests need a file system that
    // distinguishes letter case.
    for (const char* name : {"a.txt", "A.TXT", "b.txt", "c.txt"}) std::ofstream(dir / name) << name;
    fs::create_symlink(dir / "a.txt", dir / "a-link");
    fs::create_symlink(dir / "folder", dir / "folder-link");
  }

  // The database loaded as the front end loads it, with a short busy timeout.
  void open_db() {
    fs::create_directories(config_dir());
    ASSERT_TRUE(quillmere::testing::make_fixture_db(db_path()));
    auto options = sql::pool_options(true);
    // Keeps the test with the foreign write lock short: the add gives up after about 300 ms.
    options.connection.busy_timeout = std::chrono::milliseconds(300);
    auto loaded = instances->load(key(), db_path(), options);
    ASSERT_TRUE(loaded) << loaded.error();
    pool = *loaded;
  }
  std::string p(const std::string& name) const { return (dir / name).string(); }
  // Works out the expected key without the code under test, for ASCII letters only: "/x/A.TXT"
  // gives "\x\a.txt".
  static std::string key_of(std::string path) {
    for (char& c : path) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c == '/') c = '\\';
    }
    return path;
  }
  // A failed query gives -1, so it cannot pass for an empty table.
  std::int64_t rows() {
    auto r = pool->query_one("SELECT COUNT(*) AS n FROM island_stash");
    return r && *r ? (*r)->integer("n").value_or(-1) : -1;
  }
  // `n` rows with keys "\\seed\\<i>", last used at i.
  void seed(int n) {
    // Writes straight to the table, which bypasses the limit in stash_add and allows 205 rows. The
    // recursion emits 1 before it tests the bound, so `n` must be at least 1.
    auto r = pool->execute(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?1) "
        "INSERT INTO island_stash (id, kind, path, path_key, created_at, last_used_at) "
        "SELECT 'seed-' || x, 'file', '/seed/' || x, '\\seed\\' || x, x, x FROM c",
        {db::Value(std::int64_t{n})});
    ASSERT_TRUE(r) << r.error();
  }
  // Calls the function directly to pass in a fixed time. A failure is recorded and returns an
  // empty list, so callers check the size before they index into it.
  std::vector<st::StashItem> add(const std::vector<std::string>& paths, std::int64_t now) {
    quillmere::testing::ManualClock clock(now);
    auto r = st::stash_add(*t.app, paths, clock);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<st::StashItem>{};
  }
  std::vector<std::string> listed_ids() {
    auto r = call("stash_list");
    EXPECT_TRUE(r) << r.error();
    std::vector<std::string> ids;
    if (r)
      for (const auto& item : *r) ids.push_back(item["id"]);
    return ids;
  }

  fs::path dir;
  std::shared_ptr<db::Pool> pool;
};

// open_db() is deliberately left out. The relative path, the ".." path and the empty list would
// each be refused for their own reasons, so the common answer shows that the pool is checked
// first.
TEST_F(StashStore, WithoutAPoolEveryDatabaseCommandAnswersNotReadyFirst) {
  const std::pair<const char*, json> calls[] = {
      {"stash_add", {{"paths", json::array({"relative", "/a/../b"})}}},
      {"stash_add", {{"paths", json::array()}}},
      {"stash_list", json::object()},
      {"stash_touch", {{"id", "x"}}},
      {"stash_remove", {{"id", "x"}}},
  };
  for (const auto& [command, args] : calls) {
    auto r = call(command, args);
    ASSERT_FALSE(r) << command;
    EXPECT_EQ(r.error(), "stash:tx:数据库未就绪") << command;
  }
}

TEST_F(StashStore, AnAddStoresEachCanonicalPathOnceInInputOrder) {
  open_db();
  quillmere::testing::ManualClock clock(1714528800123);
  // Nine inputs leave three rows. The relative, "..", missing and blank entries are skipped
  // without failing the call; the second b.txt repeats the first; a-link resolves to a.txt, so the
  // plain a.txt after it is a duplicate. What remains is b.txt, folder and a.txt, in order of
  // first appearance.
  auto added = st::stash_add(*t.app,
                             {" " + p("b.txt") + " ", "items/a.txt", p("folder/../a.txt"), p("missing"),
                              p("folder-link") + "/.", p("b.txt"), p("a-link"), p("a.txt"), "   "},
                             clock);
  ASSERT_TRUE(added) << added.error();
  ASSERT_EQ(added->size(), 3u);
  const std::pair<std::string, std::string> expected[] = {{p("b.txt"), "file"}, {p("folder"), "folder"}, {p("a.txt"), "file"}};
  // An id is the clock's milliseconds, a hyphen and a number padded to six digits.
  const std::regex id_form(R"(1714528800123-(\d{6}))");
  int previous = -1;
  for (std::size_t i = 0; i < added->size(); ++i) {
    const auto& item = (*added)[i];
    EXPECT_EQ(item.path, expected[i].first);
    EXPECT_EQ(item.kind, expected[i].second);
    EXPECT_EQ(item.path_key, key_of(expected[i].first));
    EXPECT_EQ(item.created_at, 1714528800123);
    EXPECT_EQ(item.last_used_at, 1714528800123);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(item.id, m, id_form)) << item.id;
    const int seq = std::stoi(m[1]);
    if (previous >= 0) {
      // The counter's starting value is not assumed, only its steps. The modulus covers a run that
      // crosses the end, where 999999 is followed by 000000.
      EXPECT_EQ(seq, (previous + 1) % 1000000) << "consecutive numbers";
    }
    previous = seq;
  }
  EXPECT_EQ(rows(), 3);

  // The answer's records, in their key order.
  EXPECT_EQ(st::serialize_stash_items({(*added)[0]}).dump(),
            R"([{"id":")" + (*added)[0].id + R"(","kind":"file","path":)" + json(p("b.txt")).dump() +
                R"(,"path_key":)" + json(key_of(p("b.txt"))).dump() +
                R"(,"created_at":1714528800123,"last_used_at":1714528800123}])");
}

TEST_F(StashStore, OnlyInvalidPathsAreRefusedAsAWhole) {
  open_db();
  // An empty list and a list in which every entry is skipped get the same answer, which names none
  // of the entries.
  for (json paths : {json::array(), json::array({"", "rel/a.txt", p("folder/../a.txt"), p("gone")})}) {
    auto r = call("stash_add", {{"paths", paths}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "stash:invalid:没有有效的文件路径") << paths.dump();
  }
  EXPECT_EQ(rows(), 0);
}

// The key of "/" is a single separator with its trailing separator removed, hence empty. The add
// must accept that as a real key and not as a missing one.
TEST_F(StashStore, TheRootIsStoredWithTheEmptyKey) {
  open_db();
  auto added = add({"/"}, 5);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].path, "/");
  EXPECT_EQ(added[0].path_key, "");
  EXPECT_EQ(added[0].kind, "folder");
}

TEST_F(StashStore, AReAddKeepsIdAndCreationAndACaseVariantTakesOverTheRow) {
  open_db();
  auto first = add({p("a.txt")}, 1000);
  ASSERT_EQ(first.size(), 1u);
  // Two files that differ only in letter case share one key: in one call only the first is kept.
  auto both = add({p("A.TXT"), p("a.txt")}, 2000);
  // Both inputs fold to the key already in the table, so the call updates that row and answers
  // with one item.
  ASSERT_EQ(both.size(), 1u);
  EXPECT_EQ(both[0].id, first[0].id);
  EXPECT_EQ(both[0].created_at, 1000);
  EXPECT_EQ(both[0].last_used_at, 2000);
  // The path follows the newest add while the id and the creation time stay with the first, so an
  // id held by a caller remains valid.
  EXPECT_EQ(both[0].path, p("A.TXT"));
  EXPECT_EQ(rows(), 1);
  auto listed = call("stash_list");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["path"], p("A.TXT"));
}

TEST_F(StashStore, AtTheLimitANewPathRollsTheWholeCallBack) {
  open_db();
  // One place below the limit of 200, so the first path of the next call fits and the second does
  // not.
  seed(199);
  // The first new path takes the 200th place; the second hits the limit and undoes the first.
  auto r = call("stash_add", {{"paths", json::array({p("a.txt"), p("b.txt")})}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "stash:limit");
  EXPECT_EQ(rows(), 199);
  // The count of 199 alone would not show which rows are left. This query proves that a.txt,
  // inserted before the failure, is gone.
  auto leftover = pool->query_one("SELECT COUNT(*) AS n FROM island_stash WHERE id NOT LIKE 'seed-%'");
  ASSERT_TRUE(leftover && *leftover);
  EXPECT_EQ((*leftover)->integer("n").value_or(-1), 0);

  // One new path fits; then the table is full and only paths already stashed are accepted.
  ASSERT_EQ(add({p("a.txt")}, 300).size(), 1u);
  EXPECT_EQ(rows(), 200);
  quillmere::testing::ManualClock clock(400);
  // a.txt is already stashed and would pass by itself; the new c.txt fails the call.
  auto full = st::stash_add(*t.app, {p("a.txt"), p("c.txt")}, clock);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "stash:limit");
  // With 200 rows in the table a known path is still accepted, because it updates its row instead
  // of adding one.
  auto again = add({p("a.txt")}, 500);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].last_used_at, 500);
  EXPECT_EQ(rows(), 200);
}

TEST_F(StashStore, AWriteLockHeldByAnotherProcessFailsTheAddAndLeavesNoRow) {
  open_db();
  {
    // The inner block sets the lock's lifetime: it is released at the closing brace, before the
    // rows are counted and the add is tried again.
    WriteLockHolder other(db_path());
    ASSERT_TRUE(other.held()) << "sqlite3 did not take the write lock";
    auto r = call("stash_add", {{"paths", json::array({p("a.txt")})}});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith("stash:tx:"));
    // SQLite's own text is passed on behind the prefix, so only the word that matters is checked.
    EXPECT_THAT(r.error(), ::testing::HasSubstr("locked"));
  }
  EXPECT_EQ(rows(), 0);
  // With the lock given back the same add goes through, on a connection left without a transaction.
  EXPECT_EQ(add({p("a.txt")}, 7).size(), 1u);
  EXPECT_EQ(rows(), 1);
}

TEST_F(StashStore, TheListIsMostRecentlyUsedFirstAndTouchMovesAnEntryToTheHead) {
  open_db();
  auto one = add({p("a.txt"), p("b.txt")}, 100);  // same time: the later insert first
  // Added last but with the earlier time 50, so c.txt must be listed last: the time of use
  // decides, and insertion order only breaks ties.
  auto two = add({p("c.txt")}, 50);
  ASSERT_EQ(one.size(), 2u);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{one[1].id, one[0].id, two[0].id}));

  quillmere::testing::ManualClock later(200);
  // Time 200 is later than the 100 of the other two rows, so c.txt moves to the head and the rest
  // keep their order.
  ASSERT_TRUE(st::stash_touch(*t.app, two[0].id, later));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{two[0].id, one[1].id, one[0].id}));
  EXPECT_TRUE(call("stash_touch", {{"id", one[0].id}}));  // the real clock is later still
  EXPECT_EQ(listed_ids().front(), one[0].id);

  // Ids are taken exactly as given.
  for (const char* command : {"stash_touch", "stash_remove"}) {
    // The leading blank makes this a different id. Ids are not trimmed, unlike the paths given to
    // an add.
    auto r = call(command, {{"id", " " + one[0].id}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "stash:not_found") << command;
  }
  EXPECT_EQ(*call("stash_remove", {{"id", one[0].id}}), json(nullptr));
  // Removing the same id twice is an error and not a silent success, so a caller can tell that the
  // row was already gone.
  auto second = call("stash_remove", {{"id", one[0].id}});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "stash:not_found");
  EXPECT_EQ(rows(), 2);
  EXPECT_TRUE(fs::exists(p("a.txt")));  // only the row goes
}

TEST_F(StashStore, TheListStopsAt200Rows) {
  open_db();
  seed(205);
  auto r = call("stash_list");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 200u);
  EXPECT_EQ((*r)[0]["id"], "seed-205");
  // Row i was last used at i, so the list runs down from 205 and its 200th entry is 205 - 199 = 6.
  // The five oldest rows are cut off.
  EXPECT_EQ((*r)[199]["id"], "seed-6");
}

TEST_F(StashStore, ARowThatDoesNotDecodeFailsTheListWithTheSqlError) {
  open_db();
  // The text 'abc' lands in created_at, where the list expects an integer. One such row fails the
  // whole list instead of being left out, and the error names the column.
  ASSERT_TRUE(pool->execute("INSERT INTO island_stash VALUES ('x', 'file', '/x', '\\x', 'abc', 1)"));
  auto r = call("stash_list");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("stash:tx:"));
  EXPECT_THAT(r.error(), ::testing::HasSubstr("created_at"));
}

// Needs no open database. The answer has one record per input, in the same order, with the text
// unchanged and the repeated a.txt reported twice. A link reports the kind of its target. The last
// input has a NUL after the name: cut there, it would name the existing a.txt, so it must come
// back as missing.
TEST_F(StashStore, StatReportsEachTextAsGivenAndNeverFails) {
  const std::vector<std::string> paths = {p("a.txt"), p("folder-link"), p("gone"), " " + p("a.txt"), p("a.txt"), "",
                                          p("a.txt") + std::string(1, '\0')};
  auto r = call("stash_stat", {{"paths", paths}});
  ASSERT_TRUE(r) << r.error();
  const json expected = json::array({
      {{"path", paths[0]}, {"exists", true}, {"kind", "file"}},
      {{"path", paths[1]}, {"exists", true}, {"kind", "folder"}},
      {{"path", paths[2]}, {"exists", false}, {"kind", ""}},
      {{"path", paths[3]}, {"exists", false}, {"kind", ""}},  // the blank is part of the name
      {{"path", paths[4]}, {"exists", true}, {"kind", "file"}},
      {{"path", ""}, {"exists", false}, {"kind", ""}},
      {{"path", paths[6]}, {"exists", false}, {"kind", ""}},
  });
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(*call("stash_stat", {{"paths", json::array()}}), json::array());
  // Comparing the dumped text fixes the key order path, exists, kind. The comparison with
  // `expected` cannot do that, because json objects there sort their keys.
  EXPECT_EQ(st::serialize_stash_stats({{"/x", true, "file"}}).dump(), R"([{"path":"/x","exists":true,"kind":"file"}])");
}

}  // namespace
