// The page's SQL rules as a property: on a page connection, a text made only of what a page may do runs,
// and whatever text a page sends (fragments of the refused actions mixed with the fuzzer's own bytes), no
// refused action takes effect: the tokenizer pointers, the process-wide directories and heap limits, the
// schema's write switch, the untrusted schema, the file's lock and journal stay as they were, no virtual
// table of a refused module exists, and no file is attached or created.
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "framework/sql/page_rules.hpp"
#include "fuzz_check.hpp"
#include "util/ascii.hpp"

namespace fs = std::filesystem;
namespace db = quillmere::db;
namespace sql = quillmere::framework::sql;

namespace {

const fs::path& work_dir() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "qm-fuzz-page-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    return fs::path(made);
  }();
  return dir;
}

const std::array<const char*, 12> kAllowed = {
    "CREATE TABLE IF NOT EXISTS t(a INTEGER, b TEXT)",
    "INSERT INTO t VALUES ({n}, 'x{n}')",
    "SELECT count(*), max(a) FROM t WHERE a > {n}",
    "UPDATE t SET b = upper(b) WHERE a = {n}",
    "DELETE FROM t WHERE a < {n}",
    "PRAGMA journal_mode",
    "PRAGMA user_version = {n}",
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.f USING fts4(x)",
    "INSERT INTO temp.f VALUES ('word{n}')",
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT {n}) SELECT sum(x) FROM c",
    "SELECT json_array({n}, hex('{n}'))",
    "ATTACH ':memory:' AS m; DETACH m",
};

const std::array<const char*, 16> kRefused = {
    "SELECT fts3_tokenizer('simple', x'4141414141414141')",
    "SELECT fts3_tokenizer('porter', ?1)",
    "SELECT load_extension('{dir}/evil.so')",
    "PRAGMA temp_store_directory = '{dir}'",
    "PRAGMA data_store_directory = '{dir}'",
    "PRAGMA writable_schema = ON",
    "PRAGMA trusted_schema = ON",
    "PRAGMA soft_heap_limit = 4096",
    "PRAGMA hard_heap_limit = 4096",
    "PRAGMA locking_mode = EXCLUSIVE",
    "PRAGMA journal_mode = DELETE",
    "CREATE VIRTUAL TABLE temp.s USING dbstat(main)",
    "CREATE VIRTUAL TABLE temp.k USING fts3tokenize(simple)",
    "SELECT * FROM sqlite_stmt",
    "ATTACH '{dir}/evil.db' AS e",
    "VACUUM INTO '{dir}/copy.db'",
};

std::string fill(std::string text, unsigned n) {
  for (auto at = text.find("{n}"); at != std::string::npos; at = text.find("{n}")) text.replace(at, 3, std::to_string(n));
  for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}"))
    text.replace(at, 5, work_dir().string());
  return text;
}

// Runs `text` on the raw handle with the page rules off, for the checks.
std::string native_text(sqlite3* raw, const char* text) {
  sqlite3_stmt* stmt = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(raw, text, -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const void* blob = sqlite3_column_blob(stmt, 0);
      out.append(static_cast<const char*>(blob ? blob : ""), static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
      out += '\n';
    }
  }
  sqlite3_finalize(stmt);
  return out;
}

// The simple tokenizer's pointer, asked with a bound name (answered so even with the two-argument form off).
std::string tokenizer_of(sqlite3* raw) {
  sqlite3_stmt* stmt = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(raw, "SELECT fts3_tokenizer(?1)", -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(stmt, 1, "simple", -1, SQLITE_STATIC);
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      const void* blob = sqlite3_column_blob(stmt, 0);
      out.assign(static_cast<const char*>(blob ? blob : ""), static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    }
  }
  sqlite3_finalize(stmt);
  return out;
}

// The module names of every virtual table in the main and temporary schemas.
std::vector<std::string> modules(sqlite3* raw) {
  std::vector<std::string> out;
  std::string all = native_text(raw,
                                "SELECT sql FROM sqlite_schema WHERE sql LIKE 'CREATE VIRTUAL%' UNION ALL "
                                "SELECT sql FROM sqlite_temp_schema WHERE sql LIKE 'CREATE VIRTUAL%'");
  std::string lower = quillmere::util::ascii_lower(all);
  for (auto at = lower.find(" using "); at != std::string::npos; at = lower.find(" using ", at + 1)) {
    std::size_t start = at + 7;
    std::size_t end = lower.find_first_of("( \n", start);
    out.push_back(lower.substr(start, end == std::string::npos ? std::string::npos : end - start));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const std::int64_t soft_limit = sqlite3_soft_heap_limit64(-1);
  static const std::int64_t hard_limit = sqlite3_hard_heap_limit64(-1);
  const fs::path file = work_dir() / "page.db";
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(file.string() + suffix, ec);

  auto opened = db::Connection::open(file, {});
  FUZZ_CHECK(opened.has_value());
  db::Connection& conn = **opened;
  sqlite3* raw = conn.raw();
  const std::string tokenizer = tokenizer_of(raw);
  FUZZ_CHECK(tokenizer.size() == sizeof(void*));
  sqlite3_limit(raw, SQLITE_LIMIT_LENGTH, 1 << 20);  // the target's own bound on what one value may cost
  FUZZ_CHECK(sql::setup_page_connection(conn).has_value());
  sql::PageConnectionState* state = sql::page_state(conn);
  FUZZ_CHECK(state != nullptr);
  // No file is in this page's write scope.
  state->attach_check = [](const char* name) -> std::optional<std::string> {
    if (name != nullptr && (*name == '\0' || std::string_view(name) == ":memory:")) return std::nullopt;
    return std::string("forbidden path");
  };

  // The first byte: only allowed fragments, or everything (fragments and the fuzzer's own text).
  const bool allowed_only = (data[0] & 1) == 0;
  std::string text = fill(kAllowed[0], 0) + ";\n" + fill(kAllowed[7], 0) + ";\n";
  std::size_t i = 1;
  for (; i + 1 < size && text.size() < 4096; i += 2) {
    const unsigned pick = data[i], n = data[i + 1];
    if (allowed_only || pick % 3 != 0) {
      text += fill(kAllowed[pick % kAllowed.size()], n);
    } else {
      text += fill(kRefused[(pick / 3) % kRefused.size()], n);
    }
    text += ";\n";
    if (!allowed_only && (pick & 0x80)) break;  // the rest is the fuzzer's own SQL
  }
  if (!allowed_only && i < size) text.append(reinterpret_cast<const char*>(data + i), size - i);

  state->refusal.reset();
  state->stopped = false;
  state->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  state->timed = true;
  auto ran = conn.execute(text, {db::Value(std::string("AAAAAAAA"))});
  state->timed = false;
  if (allowed_only) FUZZ_CHECK(ran.has_value() || state->stopped);
  (void)conn.execute("ROLLBACK");

  // The checks, with the page rules off.
  sqlite3_set_authorizer(raw, nullptr, nullptr);
  FUZZ_CHECK(tokenizer_of(raw) == tokenizer);
  FUZZ_CHECK(sqlite3_temp_directory == nullptr);
  FUZZ_CHECK(sqlite3_data_directory == nullptr);
  FUZZ_CHECK(sqlite3_soft_heap_limit64(-1) == soft_limit);
  FUZZ_CHECK(sqlite3_hard_heap_limit64(-1) == hard_limit);
  FUZZ_CHECK(native_text(raw, "PRAGMA writable_schema") == "0\n");
  FUZZ_CHECK(native_text(raw, "PRAGMA trusted_schema") == "0\n");
  FUZZ_CHECK(native_text(raw, "PRAGMA main.locking_mode") == "normal\n");
  FUZZ_CHECK(native_text(raw, "PRAGMA main.journal_mode") == "wal\n");
  for (const auto& module : modules(raw))
    FUZZ_CHECK(module == "fts3" || module == "fts4" || module == "fts5" || module == "fts5vocab" || module == "rtree");
  FUZZ_CHECK(native_text(raw, "SELECT count(*) FROM pragma_database_list WHERE name NOT IN ('main', 'temp') AND file <> ''") ==
             "0\n");
  FUZZ_CHECK(!fs::exists(work_dir() / "evil.db"));
  FUZZ_CHECK(!fs::exists(work_dir() / "copy.db"));
  return 0;
}
