/*
 * Reads the user's clipboard settings from the database into the shared state and tidies the
 * history at start-up. startup_cleanup_task sets up the stop source and runs startup_cleanup,
 * which does nothing until the database wait succeeds. The file sweep comes last because it
 * compares files with the ids still in the table, so the files of a code deleted a moment earlier
 * go in the same run. A step that fails is logged or skipped and the later ones still run.
 * Settings are replaced under the state's mutex, while the pause switch is atomic.
 */
#include "island/clipboard_settings.hpp"

#include <chrono>
#include <unordered_set>

#include <fmt/format.h>

#include "dispatch/boot_flags.hpp"
#include "island/clipboard_entry.hpp"
#include "island/clipboard_files.hpp"
#include "island/clipboard_meta.hpp"
#include "util/log.hpp"
#include "util/unicode_case.hpp"
#include "util/white_space.hpp"

namespace quillmere::island::clipboard {

namespace {

// A signed 64-bit decimal with an optional sign; nothing for anything else.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Catches both an empty text and a sign with no digits after it.
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before the multiplication: up to this bound, ten times the magnitude plus a digit of
    // 9 still fits in 64 bits.
    if (magnitude > (UINT64_MAX - 9) / 10) return std::nullopt;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (negative) {
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // The magnitude of INT64_MIN is one more than INT64_MAX and cannot be cast and negated like
    // the rest, so "-9223372036854775808" gets its own case.
    return magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                  : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Only a coarse text filter, since the pattern could match anywhere in the document;
// expire_one_time_codes parses each row and checks the subtype itself.
constexpr std::string_view kOtpQuery =
    "SELECT id, meta_json FROM island_clipboard\n"
    "         WHERE kind = 'text' AND meta_json LIKE '%\"subtype\":\"otp\"%'";

// A missing row, a NULL or any value but "1" clears the pause. A failed read returns early and
// leaves the switch as it was.
void restore_pause(IslandClipboardState& state, db::Pool& pool) {
  const std::string user = current_user_id(pool);
  auto row = pool.query_one(
      "SELECT value FROM user_settings WHERE user_id = ? AND key = 'island_clipboard_paused'", {user});
  if (!row) {
    util::log_line(fmt::format("[island_clipboard] 读取暂停设置失败: {}", row.error()));
    return;
  }
  bool paused = false;
  if (*row) {
    auto value = (*row)->optional_text("value");
    if (!value) {
      util::log_line(fmt::format("[island_clipboard] 读取暂停设置失败: {}", value.error()));
      return;
    }
    paused = value->has_value() && **value == "1";
  }
  state.paused.exchange(paused, std::memory_order_seq_cst);
}

void expire_one_time_codes(db::Pool& pool, std::int64_t now_ms) {
  auto rows = pool.query(kOtpQuery);
  if (!rows) {
    util::log_line(fmt::format("[island_clipboard] 启动 OTP 清理失败: {}", rows.error()));
    return;
  }
  std::vector<std::string> expired;
  for (const auto& row : *rows) {
    auto id = row.optional_text("id");
    auto meta_text = row.optional_text("meta_json");
    // One unreadable column ends the cleanup before anything has been deleted.
    if (!id || !meta_text) {
      util::log_line(fmt::format("[island_clipboard] 启动 OTP 清理失败: {}", !id ? id.error() : meta_text.error()));
      return;
    }
    auto meta = deserialize_entry_meta(*meta_text);
    // The bound is inclusive: a code with expires_at 1000 goes when now_ms is 1000. A code without
    // an expiry stays.
    if (meta && meta->subtype == "otp" && meta->expires_at && *meta->expires_at <= now_ms)
      expired.push_back(id->value_or(std::string()));
  }
  if (expired.empty()) return;
  auto deleted = pool.transaction([&](db::Connection& c) -> Result<std::int64_t> {
    std::int64_t n = 0;
    for (const auto& id : expired) {
      auto r = c.execute("DELETE FROM island_clipboard WHERE id = ?1", {id});
      if (!r) return fail(r.error());
      // Counts the rows really deleted, so an id that vanished since the query adds nothing.
      n += r->rows_affected;
    }
    return n;
  });
  if (!deleted) {
    util::log_line(fmt::format("[island_clipboard] 启动 OTP 清理失败: {}", deleted.error()));
    return;
  }
  if (*deleted > 0) util::log_line(fmt::format("[island_clipboard] 启动 OTP 过期清理 n={}", *deleted));
}

void remove_orphan_files(const framework::App& app, std::string_view key) {
  auto dir = clipboard_dir(app);
  if (!dir) return;
  auto pool = clipboard_db(app, key);
  if (!pool) return;
  auto rows = pool->query("SELECT id FROM island_clipboard");
  // Has to return here: going on with an empty id set would make every file look like an orphan.
  if (!rows) {
    util::log_line(fmt::format("[island_clipboard] 启动孤儿清理失败: {}", rows.error()));
    return;
  }
  std::unordered_set<std::string> ids;
  for (const auto& row : *rows) {
    auto id = row.optional_text("id");
    // For the same reason an unreadable id ends the sweep, as its files would seem to have no
    // owner.
    if (!id) {
      util::log_line(fmt::format("[island_clipboard] 启动孤儿清理失败: {}", id.error()));
      return;
    }
    ids.insert(id->value_or(std::string()));
  }
  // A file's owner is its name up to the first ".".
  auto removed = remove_listed_files(*dir, [&](const DirFile& f) {
    // "ab.thumb.png" belongs to "ab". In a name without a dot, find gives npos and substr keeps
    // the whole name.
    return !ids.contains(f.raw.substr(0, f.raw.find('.')));
  });
  if (removed.count > 0)
    util::log_line(fmt::format("[island_clipboard] 启动孤儿清理 n={} freed={}B", removed.count, removed.bytes));
}

}  // namespace

// A number outside the range moves to the nearest bound, so "50" gives 100 and "5000" gives 2000;
// only text that is not a number gives 500. White space is not trimmed, so " 300" also gives 500.
std::int64_t parse_limit_setting(std::string_view value) {
  auto v = parse_i64(value);
  if (!v) return 500;
  return std::clamp<std::int64_t>(*v, 100, 2000);
}

std::uint64_t parse_otp_ttl_setting(std::string_view value) {
  auto v = parse_i64(util::trim_white_space(value));
  // Unlike the limit, a value out of range is not clamped: "61" gives 10, while "0" is kept. The
  // check also keeps negatives away from the unsigned cast.
  if (!v || *v < 0 || *v > 60) return 10;
  return static_cast<std::uint64_t>(*v);
}

// Splits at commas, trims and lowers each piece and drops blank ones: " Foo.exe, ,BAR.exe" gives
// foo.exe and bar.exe. Duplicates stay. A text without a name gives nullopt, which load_settings
// takes as "leave the list alone".
std::optional<std::vector<std::string>> parse_blacklist_setting(std::string_view value) {
  std::vector<std::string> names;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = value.find(',', start);
    std::string_view piece = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    piece = util::trim_white_space(piece);
    if (!piece.empty()) {
      std::string lowered = util::unicode_lower(piece);
      std::string_view trimmed = util::trim_white_space(lowered);
      if (!trimmed.empty()) names.emplace_back(trimmed);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (names.empty()) return std::nullopt;
  return names;
}

void load_settings(IslandClipboardState& state, const framework::App& app, std::string_view key) {
  auto pool = clipboard_db(app, key);
  if (!pool) return;
  const std::string user = current_user_id(*pool);
  // Starting from the defaults means that a setting whose row is gone returns to its default
  // instead of keeping the value loaded before.
  std::int64_t limit = 500;
  std::uint64_t ttl = 10;
  std::optional<std::vector<std::string>> blacklist;
  auto rows = pool->query("SELECT key, value FROM user_settings WHERE user_id = ? AND key IN (?, ?, ?)",
                          {user, std::string("island_clipboard_limit"), std::string("island_clipboard_blacklist"),
                           std::string("island_clipboard_otp_ttl_minutes")});
  if (rows) {
    for (const auto& row : *rows) {
      auto k = row.optional_text("key");
      auto v = row.optional_text("value");
      if (!k || !v || !*k) continue;
      const std::string value = v->value_or(std::string());
      if (**k == "island_clipboard_limit")
        limit = parse_limit_setting(value);
      else if (**k == "island_clipboard_otp_ttl_minutes")
        ttl = parse_otp_ttl_setting(value);
      else if (**k == "island_clipboard_blacklist")
        blacklist = parse_blacklist_setting(value);
    }
  }
  // Locked only after the queries and parsing, so the mutex is not held during database work.
  std::lock_guard lock(state.mutex);
  state.settings.history_limit = limit;
  state.settings.otp_ttl_minutes = ttl;
  if (blacklist) state.settings.blacklist = std::move(*blacklist);
}

void startup_cleanup(framework::App app, std::string key, framework::Clock& clock, std::stop_token stop) {
  auto state = app.state<IslandClipboardState>();
  const auto started = std::chrono::steady_clock::now();
  if (!dispatch::boot_flags::wait_db_ready(app, stop)) return;
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  util::log_line(fmt::format("[island_clipboard] db ready signal received after {:.1f}s", waited));
  // Without a registered state only the loading and the pause are skipped; both cleanups still
  // run.
  if (state) load_settings(*state, app, key);
  if (auto pool = clipboard_db(app, key)) {
    if (state) restore_pause(*state, *pool);
    // The time is read after the wait, so codes that ran out during it count as expired.
    expire_one_time_codes(*pool, clock.now_ms());
  }
  remove_orphan_files(app, key);
}

void startup_cleanup_task(framework::App app, std::string key) {
  // Registered before the wait begins, so that a stop can be requested through it while
  // startup_cleanup blocks.
  app.manage(std::make_shared<StartupCleanupControl>());
  auto control = app.state<StartupCleanupControl>();
  // Kept in a named local for the whole run below; an unnamed result would be destroyed at once.
  const auto linked = framework::link_stop(app.runtime(), control->stop);
  startup_cleanup(app, std::move(key), *framework::system_clock(), control->stop.get_token());
}

}  // namespace quillmere::island::clipboard
