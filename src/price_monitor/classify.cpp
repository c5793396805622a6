// Classification of one snapshot of a session window; see patrol.hpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "framework/contained_dir.hpp"
#include "price_monitor/alerts.hpp"
#include "price_monitor/events.hpp"
#include "price_monitor/ingest.hpp"
#include "price_monitor/patrol.hpp"
#include "price_monitor/session_side.hpp"
#include "price_monitor/state.hpp"
#include "util/log.hpp"

namespace quillmere::price_monitor::patrol {

namespace {

// The platform name becomes part of both file names, so anything is_platform does not accept ends
// here before a path is built from it. The caller ignores the outcome: a missing data directory or
// a failed write never stops the classification. It runs before the status is decided, so blocked
// pages leave a sample too.
void keep_debug_copy(const framework::App& app, const SnapshotPayload& s, const std::string& platform) {
  if (!s.raw_sample || !is_platform(platform)) return;
  auto data = app.data_dir();
  if (!data) return;
  // A "price-debug" that is a link is refused (and logged): no copy is kept.
  auto dir = framework::ContainedDir::open_logged("[price-monitor]", *data, "price-debug", 0700);
  if (!dir) return;
  ::fchmod(dir->fd(), 0700);
  // Cart contents are private: readable by this user only, and replaced whole by name, never written
  // through a link.
  const std::string sample = "last-cart-" + platform + ".json";
  if (int rc = dir->write_replace(sample, *s.raw_sample, {.mode = 0600}); rc != 0)
    util::log_line(
        fmt::format("[price-monitor] 调试留档写入失败: {}: {}", (dir->path() / sample).string(), std::strerror(rc)));
  // The newline goes between entries, not after the last: two URLs give "a\nb". An empty list
  // still writes an empty file, so the URLs never belong to an older sample.
  std::string urls;
  for (std::size_t i = 0; i < s.raw_urls.size(); ++i) urls += (i ? "\n" : "") + s.raw_urls[i];
  (void)dir->write_replace("last-cart-" + platform + ".urls.txt", urls, {.mode = 0600});
}

// Only the host of the page goes into the message, not the whole URL; a page without a usable host
// gets the fixed "unknown source" text.
std::string source_text(const SnapshotPayload& s) {
  auto host = safe_page_host(s.page_url);
  return host ? "来源：" + *host : std::string("来源未知");
}

// Without captcha details this is false. Otherwise one match in either the selector or the text is
// enough. The answer goes into backoff_delay_ms and picks the wording of the notification.
bool is_punish_page(const SnapshotPayload& s) {
  if (!s.captcha_detail) return false;
  const std::string selector = s.captcha_detail->selector(), text = s.captcha_detail->text();
  return selector.find("punish") != std::string::npos || text.find("频繁") != std::string::npos ||
         text.find("稍后再试") != std::string::npos;
}

// The pool may be null, because the blocked branch goes on without a database; then there is
// nothing to deliver from and the call does nothing.
void deliver(const framework::App& app, db::Pool* pool, const std::vector<AlertEvent>& alerts, framework::Clock& clock) {
  if (!pool || alerts.empty()) return;
  deliver_alerts(app, *pool, alerts, clock,
                 [&app](const std::string& title, const std::string& body) { send_system_notification(app, title, body); });
}

// Writes at most one session alert per platform in 24 hours (86400000 ms). A logged-out alert and
// a verification alert share that limit, since both are stored as session_invalid.
void store_session_alert(db::Pool& pool, const std::string& platform, SessionStatus status, std::int64_t now) {
  const std::string name(platform_name(platform));
  // The platform is recognised by the start of the title, so both titles built below must begin
  // with the platform name; otherwise this count would miss them and each blocked patrol would add
  // a row. A failed query or a non-integer count means no insert.
  auto count = pool.query_one(
      "SELECT COUNT(*) FROM price_alerts WHERE alert_type = 'session_invalid' AND created_at > ? AND title LIKE ?",
      {now - 86400000, name + "%"});
  if (!count || !*count) return;
  auto* n = std::get_if<std::int64_t>(&(*count)->at(0));
  if (!n || *n > 0) return;
  const bool logged_out = status == SessionStatus::LoggedOut;
  const std::string title = name + (logged_out ? "登录已过期" : "会话需要人工验证");
  const std::string body = logged_out ? "价格监控巡逻已暂停，请重新扫码登录后自动恢复。"
                                      : "巡逻被安全验证拦住了，前往拖一下滑块，完成后自动收起窗口并恢复巡逻。";
  // Stored with its own id and the current user, so that it is a row like every other of the user.
  (void)pool.execute(
      "INSERT INTO price_alerts (id, user_id, item_id, alert_type, title, body, price_cents, created_at, updated_at, "
      "cloud_synced) VALUES (?, ?, '', 'session_invalid', ?, ?, NULL, ?, ?, 0)",
      {ingest::new_short_id(), current_user_id(pool), title, body, now, now});
}

}  // namespace

// The cases are tested in a fixed order: blocked session, deep error, no items, then storing. Each
// case returns through finish_patrol, and only the last can carry a DeepResult.
PatrolResult process_patrol_snapshot(const framework::App& app, const SnapshotPayload& s,
                                     const std::optional<std::string>& deep_item_id, const std::string& platform,
                                     const std::string& trigger, std::int64_t started_at, framework::Clock& clock) {
  auto state = monitor_state(app);
  keep_debug_copy(app, s, platform);

  // Read before set_status overwrites it; the blocked branch needs the old value to tell a new
  // block from a continuing one.
  const SessionStatus previous = state->status_of(platform);
  // A detected captcha wins over login_ok: a page that reports both counts as needing
  // verification.
  const SessionStatus status = s.captcha_detected ? SessionStatus::NeedsVerification
                               : s.login_ok       ? SessionStatus::Ok
                                                  : SessionStatus::LoggedOut;
  state->set_status(platform, status);
  // Never earlier than the start of the run: captured at 900 with a start of 1000 gives 1000. The
  // same value must serve the ingest and the deep UPDATE further down, which finds its row by it.
  const std::int64_t capture_time = std::max(s.captured_at, started_at);
  // A deep snapshot holds one item of the cart: it never says which items left the cart.
  const bool complete = s.page_fetched >= s.page_total && s.mode != "deep";
  const std::string name(platform_name(platform));

  if (status != SessionStatus::Ok) {
    std::shared_ptr<db::Pool> pool;
    std::vector<AlertEvent> alerts;
    std::uint64_t stored = 0;
    // Items that loaded before the block are still stored, but only for a patrol snapshot. An
    // ingest error is just logged, because the run ends as blocked either way.
    if (!s.items.empty() && s.mode == "patrol") {
      if (auto got = db_pool(app, clock)) {
        pool = *got;
        auto outcome = ingest::ingest_snapshot(*pool, current_user_id(*pool), platform, s.items, capture_time, complete);
        if (outcome) {
          write_parse_fail_streak(*pool, platform, 0);
          alerts = std::move(outcome->alerts);
          stored = outcome->items_written;
        } else {
          util::log_line("[price-monitor] 拦截期间入库失败（不影响降级）: " + outcome.error());
        }
      }
    }
    // The replace handler matters: with the default one, dump throws on text that is not valid
    // UTF-8, and page text could then end the run here.
    util::log_line(fmt::format("[price-monitor] 拦截详情 platform={} captchaDetected={} detail={}", platform,
                               s.captcha_detected,
                               s.captcha_detail ? s.captcha_detail->value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                                                : "null"));
    const bool punish = is_punish_page(s);
    const std::int64_t now = clock.now_ms();
    // A platform without an entry starts at 0, so the first block is attempt 1. The count grows
    // with each blocked snapshot until a stored one erases it.
    const std::uint32_t attempt = state->recovery_attempts.with([&](auto& m) { return ++m[platform]; });
    state->backoff_until.with([&](auto& m) { m[platform] = now + backoff_delay_ms(attempt, punish); });
    // The pool is still empty when there were no items to store or when the first attempt to open
    // it failed.
    if (!pool)
      if (auto got = db_pool(app, clock)) pool = *got;
    if (pool) store_session_alert(*pool, platform, status, now);
    deliver(app, pool.get(), alerts, clock);

    // A new block and every logged-out result notify at once. Only a verification that follows
    // another blocked state is held to one prompt per 600000 ms (10 minutes): a last prompt at
    // 1000000 stays silent at 1500000 and prompts again at 1600000.
    bool notify = previous == SessionStatus::Ok || previous == SessionStatus::Unknown || status == SessionStatus::LoggedOut;
    if (!notify) {
      const std::int64_t last = state->last_verification_prompt_at.with([&](auto& m) {
        auto it = m.find(platform);
        return it == m.end() ? std::int64_t{0} : it->second;
      });
      notify = now - last >= 600000;
    }
    if (notify) {
      state->last_verification_prompt_at.with([&](auto& m) { m[platform] = now; });
      // An empty answer counts as not visible, so only a window known to be visible is left as it
      // is.
      if (is_window_visible(app, platform) != std::optional<bool>(true)) (void)show_session_window(app, platform);
      const std::string body = "前往会话窗口完成登录/拖动滑块（可能是多轮），完成后将自动收起窗口并恢复巡逻。";
      if (punish)
        send_system_notification(app, "价格监控：" + name + "限频中（自动重试已暂停）",
                                 "检测到「访问太频繁」惩罚页：拖动验证无法解除，已按 30 分钟退避暂停自动补跑；期间页面加载出的购物车数据会照常入库。");
      else if (status == SessionStatus::LoggedOut)
        send_system_notification(app, "价格监控：" + name + "登录已过期", body);
      else
        send_system_notification(app, "价格监控：" + name + "会话需要人工验证", body);
    }
    // Started even when no notification went out. This branch does not hide the window, so the
    // user can finish the login or the slider in it.
    start_verification_poll(app, platform);

    std::string message = status == SessionStatus::LoggedOut ? "会话停在登录页" : "会话需要人工验证";
    if (stored > 0)
      message += fmt::format("（拦截期间仍采到 {} 件，已入库；{}）", stored, source_text(s));
    else
      message += "（" + source_text(s) + "）";
    return finish_patrol(app, platform, trigger, started_at, std::string(status_text(status)), stored, message);
  }

  // Tested before the empty-items case, so the script's own error text is reported and the
  // parse-failure count is not raised.
  if (s.deep_error) {
    hide_session_window(app, platform);
    return finish_patrol(app, platform, trigger, started_at, "parse_fail", 0, *s.deep_error);
  }

  if (s.items.empty()) {
    hide_session_window(app, platform);
    if (auto pool = db_pool(app, clock)) {
      std::int64_t old = 0;
      // A missing row, a failed read or a value that is not an integer all leave the old count at
      // 0.
      auto row = (*pool)->query_one("SELECT CAST(value AS INTEGER) FROM price_config WHERE key = ?",
                                    {"parse_fail_streak:" + platform});
      if (!row) {
        util::log_line(
            fmt::format("[price-monitor] 读取解析失败计数失败（按 0 处理）: platform={} err={}", platform, row.error()));
      } else if (*row) {
        if (auto* v = std::get_if<std::int64_t>(&(*row)->at(0))) old = *v;
      }
      const std::int64_t count = old + 1;
      write_parse_fail_streak(**pool, platform, count);
      // The first failure stays quiet: old 0 gives 1 and no hint. From old 1, count 2, every
      // further failure sends one. It goes out as an event only, with itemId 0 as no item is
      // concerned, and adds no price_alerts row.
      if (count >= 2) {
        nlohmann::ordered_json hint;
        hint["itemId"] = 0;
        hint["alertType"] = "parse_fail";
        hint["title"] = "价格监控：" + name + "购物车页面解析失败";
        hint["body"] = "已连续多次未解析出商品，可能是页面改版，请反馈问题。";
        (void)app.emit(kAlertEvent, hint);
      }
    }
    auto host = safe_page_host(s.page_url);
    return finish_patrol(app, platform, trigger, started_at, "parse_fail", 0,
                         host ? "页面未解析出商品（来源：" + *host + "）" : std::string("页面未解析出商品"));
  }

  // Database trouble, here or in the ingest, is reported as "timeout" with the error as message.
  // The resets below are then not reached, so the attempt count and backoff stay.
  auto pool = db_pool(app, clock);
  if (!pool) {
    hide_session_window(app, platform);
    return finish_patrol(app, platform, trigger, started_at, "timeout", 0, pool.error());
  }
  auto outcome = ingest::ingest_snapshot(**pool, current_user_id(**pool), platform, s.items, capture_time, complete);
  if (!outcome) {
    hide_session_window(app, platform);
    return finish_patrol(app, platform, trigger, started_at, "timeout", 0, "入库失败: " + outcome.error());
  }
  // A deep snapshot leaves the parse-failure count alone; only a patrol clears it.
  if (s.mode == "patrol") write_parse_fail_streak(**pool, platform, 0);
  state->recovery_attempts.with([&](auto& m) { m.erase(platform); });
  state->backoff_until.with([&](auto& m) { m.erase(platform); });

  std::optional<DeepResult> deep;
  // Has to follow the ingest, since it changes the row just stored with this capture time from
  // cart to checkout. Promotions are joined with "；", and none at all gives NULL. The result of
  // the update is ignored: the caller gets its DeepResult even if no row changed.
  if (s.mode == "deep" && deep_item_id) {
    std::string joined;
    for (std::size_t i = 0; i < s.promotions.size(); ++i) joined += (i ? "；" : "") + s.promotions[i];
    (void)(*pool)->execute(
        "UPDATE price_snapshots SET price_type = 'checkout', coupon_desc = ? WHERE item_id = ? AND captured_at = ? AND "
        "price_type = 'cart'",
        {joined.empty() ? db::Value(nullptr) : db::Value(joined), *deep_item_id, capture_time});
    DeepResult r;
    r.item_id = *deep_item_id;
    r.payable_total_cents = s.payable_total_cents;
    // front() is valid because empty snapshots returned above. A price of 0 or less leaves the
    // field empty, which deep_json turns into null.
    if (s.items.front().price_cents > 0) r.item_price_cents = s.items.front().price_cents;
    r.promotions = s.promotions;
    r.page_url = s.page_url;
    deep = std::move(r);
  }
  nlohmann::ordered_json changed;
  changed["platform"] = platform;
  changed["status"] = "ok";
  (void)app.emit(kSessionChangedEvent, changed);
  deliver(app, pool->get(), outcome->alerts, clock);
  hide_session_window(app, platform);
  std::optional<std::string> message;
  // With 2 of 3 pages, complete was false for the ingest, and the message tells the user why
  // missing items were not judged as removed.
  if (s.page_fetched < s.page_total)
    message = fmt::format("购物车分页未抓全（已抓 {}/{} 页），缺失商品本轮不判「购物车已移除」", s.page_fetched, s.page_total);
  return finish_patrol(app, platform, trigger, started_at, "ok", outcome->items_written, message, std::move(deep));
}

// Runs on the system clock. price_deep_check uses the other overload, so that its start time and
// the classification share one clock.
PatrolResult process_patrol_snapshot(const framework::App& app, const SnapshotPayload& snapshot,
                                     const std::optional<std::string>& deep_item_id, const std::string& platform,
                                     const std::string& trigger, std::int64_t started_at) {
  return process_patrol_snapshot(app, snapshot, deep_item_id, platform, trigger, started_at, *framework::system_clock());
}

}  // namespace quillmere::price_monitor::patrol
