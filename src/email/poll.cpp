// The new-mail poller.
#include "email/poll.hpp"

#include <charconv>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "email/blocking.hpp"
#include "framework/service.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "dispatch/boot_flags.hpp"
#include "taskdata/db_location.hpp"
#include "util/white_space.hpp"

namespace quillmere::email::poller {

namespace {

// Runs the schedule that watches INBOX growth. poll_task_entry builds the real services and hands
// them to poll_task, which waits for start-up and then calls poll_round repeatedly with one map of
// poll states. A round turns database rows into accounts, probes those that are due, and compares
// the answer with the stored baseline through grew. Growth becomes an event through the emit
// service; a failed probe pushes the account's next due time back instead. The map is keyed by
// host, port and username and must outlive the single round, since both the baselines and the due
// times sit in it.
constexpr std::string_view kAccountsSql =
    "SELECT id, email_address, imap_host, imap_port, use_ssl, username, password\n"
    "         FROM email_accounts\n"
    "         WHERE deleted = 0 AND (user_id = ? OR user_id IS NULL)";

std::string some(const std::optional<std::uint32_t>& v) { return v ? fmt::format("Some({})", *v) : "None"; }

// Compares two probes of one INBOX. A changed UIDVALIDITY means the server renumbered the mailbox,
// so the old numbers say nothing about new mail and the answer is false. A higher UIDNEXT counts
// even when the message count stands still: one mail arriving while another is deleted moves
// UIDNEXT from 40 to 41 and leaves the count at 12. Values missing on either side are not
// compared.
bool grew(const email::InboxStatus& before, const email::InboxStatus& now) {
  if (before.uidvalidity && now.uidvalidity && *before.uidvalidity != *now.uidvalidity) return false;
  if (before.uidnext && now.uidnext && *now.uidnext > *before.uidnext) return true;
  return before.messages && now.messages && *now.messages > *before.messages;
}

}  // namespace

// Used for log lines, so that they identify an account without spelling out its address. A local
// part "alice" becomes "a***" and the domain stays readable. Without an @ nothing of the text is
// kept.
std::string mask_address(std::string_view address) {
  std::size_t at = address.find('@');
  if (at == std::string_view::npos) return "***";
  if (at == 0) return "***@" + std::string(address.substr(1));
  // the first character, whole (an address may begin with a multi-byte character)
  std::size_t first = 1;
  while (first < at && (static_cast<unsigned char>(address[first]) & 0xC0) == 0x80) ++first;
  return std::string(address.substr(0, first)) + "***@" + std::string(address.substr(at + 1));
}

// There is no failure result: whatever is stored becomes some password, and a wrong one shows up
// later as a refused login in the probe.
std::string decode_password(std::string_view stored) {
  auto decoded = util::base64::decode(stored);
  if (decoded && !util::utf8::error(*decoded)) return *decoded;
  return std::string(stored);
}

std::int64_t interval_minutes(const std::optional<std::string>& value) {
  if (!value) return 5;
  std::string_view text = util::trim_white_space(*value);
  const bool negative = !text.empty() && text.front() == '-';
  // The sign is removed by hand because from_chars on an unsigned type accepts neither "+" nor
  // "-". "+7" therefore gives 7, and a lone sign leaves empty text, which counts as unreadable.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return 5;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return 5;
  // A negative number may be one larger in magnitude, as in the signed 64-bit range. Numbers
  // outside that range count as unreadable and give 5, not the nearest bound.
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0)) return 5;
  // Readable numbers are clamped: "0" and "-5" give 1, "90" gives 60.
  if (negative || magnitude == 0) return 1;
  return magnitude >= 60 ? 60 : static_cast<std::int64_t>(magnitude);
}

std::int64_t backoff_minutes(std::int64_t interval, std::uint32_t failures) {
  std::int64_t value = interval;
  // The loop stops once the value reaches 30, so a huge failure count costs a few steps and cannot
  // overflow. With interval 5, one failure gives 15 minutes; two give 45, cut to 30.
  for (std::uint32_t i = 0; i < failures && value < 30; ++i) value *= 3;
  return std::min<std::int64_t>(30, value);
}

std::string rfc3339_utc(std::int64_t unix_ms) {
  // Rounds down for times before 1970 too, which keeps the millisecond part between 0 and 999. For
  // -1 this gives second -1 and 999 ms; plain division would give second 0 and -1 ms.
  std::int64_t seconds = unix_ms >= 0 ? unix_ms / 1000 : -((-unix_ms + 999) / 1000);
  std::int64_t millis = unix_ms - seconds * 1000;
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (millis != 0) out += fmt::format(".{:03}", millis);
  return out + "+00:00";
}

nlohmann::ordered_json new_mail_event(const EmailAccountRow& row, const email::InboxStatus& status,
                                      std::int64_t now_unix_ms) {
  nlohmann::ordered_json e = nlohmann::ordered_json::object();
  e["accountId"] = row.id;
  e["emailAddress"] = row.email_address;
  e["folder"] = "INBOX";
  // A value the server did not report goes out as null, so the key is present either way.
  e["uidnext"] = status.uidnext ? nlohmann::ordered_json(*status.uidnext) : nlohmann::ordered_json(nullptr);
  e["exists"] = status.messages ? nlohmann::ordered_json(*status.messages) : nlohmann::ordered_json(nullptr);
  e["detectedAt"] = rfc3339_utc(now_unix_ms);
  return e;
}

// A failed query, a missing row and a NULL value all come back as nullopt. The caller then uses
// its default, so an unreadable setting does not stop polling.
std::optional<std::string> read_setting(db::Pool& pool, std::string_view user_id, std::string_view key) {
  auto row = pool.query_one("SELECT value FROM user_settings WHERE user_id = ? AND key = ?",
                            {std::string(user_id), std::string(key)});
  if (!row || !*row) return std::nullopt;
  auto value = (*row)->optional_text("value");
  if (!value) return std::nullopt;
  return *value;
}

// Stops at the first column that cannot be read and returns that error. poll_round passes it on,
// so one undecodable row ends the round before a probe is made.
Result<EmailAccountRow> decode_account_row(const db::Row& row) {
  EmailAccountRow r;
  auto text = [&](const char* column, std::string& out) -> Status {
    auto v = row.text(column);
    if (!v) return fail(v.error());
    out = std::move(*v);
    return {};
  };
  if (auto s = text("id", r.id); !s) return fail(s.error());
  if (auto s = text("email_address", r.email_address); !s) return fail(s.error());
  if (auto s = text("imap_host", r.imap_host); !s) return fail(s.error());
  auto port = row.integer("imap_port");
  if (!port) return fail(port.error());
  // The range is checked before the cast to 16 bits, which would otherwise wrap: 65536 would turn
  // into port 0.
  if (*port < 0 || *port > 65535) return fail(fmt::format("imap_port {} 超出范围", *port));
  r.imap_port = static_cast<std::uint16_t>(*port);
  auto ssl = row.integer("use_ssl");
  if (!ssl) return fail(ssl.error());
  r.use_ssl = *ssl != 0;
  if (auto s = text("username", r.username); !s) return fail(s.error());
  if (auto s = text("password", r.password); !s) return fail(s.error());
  return r;
}

Status poll_round(db::Pool& pool, std::map<std::string, AccountPollState>& states, Services& services) {
  // The fallback user when no current user is stored or the value cannot be read.
  std::string user = "local";
  if (auto row = pool.query_one("SELECT value FROM app_state WHERE key = 'current_user_id'"); row && *row)
    if (auto v = (*row)->optional_text("value"); v && *v) user = **v;
  auto enabled = read_setting(pool, user, "email_poll_enabled");
  // Polling is on unless the setting exists and differs from "1".
  const bool on = !enabled || *enabled == "1";
  const std::int64_t interval = interval_minutes(read_setting(pool, user, "email_poll_interval_minutes"));

  // The accounts table may not exist yet. Asking sqlite_master first makes that an empty account
  // list instead of a failed query.
  auto count = pool.query_one("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?", {"email_accounts"});
  if (!count) return fail(count.error());
  std::int64_t tables = 0;
  if (*count && !(*count)->values().empty())
    if (auto* n = std::get_if<std::int64_t>(&(*count)->at(0))) tables = *n;
  std::vector<EmailAccountRow> accounts;
  if (tables > 0) {
    // Rows without a user_id are read for whichever user is current.
    auto rows = pool.query(kAccountsSql, {user});
    if (!rows) return fail(rows.error());
    for (const auto& row : *rows) {
      auto decoded = decode_account_row(row);
      if (!decoded) return fail(decoded.error());
      accounts.push_back(std::move(*decoded));
    }
  }
  // Switching polling off empties the list, and the clean-up below then forgets the states. After
  // switching it on again, the first probe of an account sets a fresh baseline and announces
  // nothing.
  if (!on) accounts.clear();

  std::map<std::string, bool> keys;
  for (const auto& a : accounts) keys[email::account_key(a.imap_host, a.imap_port, a.username)] = true;
  // Drops the states of accounts that were removed or whose host, port or username changed. This
  // must come before the early return, or states would survive while no account is left.
  std::erase_if(states, [&](const auto& entry) { return !keys.contains(entry.first); });
  if (accounts.empty()) return {};

  // One reading serves the whole round, so slow probes do not shift the due times of later
  // accounts.
  const std::int64_t now = services.monotonic_ms();
  for (const auto& a : accounts) {
    if (services.stop.stop_requested()) return {};
    // Rows with equal host, port and username share one state. The first one probed sets the next
    // due time, and the others are skipped in this round.
    AccountPollState& state = states[email::account_key(a.imap_host, a.imap_port, a.username)];
    if (state.next_due_ms && now < *state.next_due_ms) continue;
    email::Account account{a.imap_host, a.imap_port, a.username, decode_password(a.password), a.use_ssl};
    auto status = services.probe(account);
    const std::string masked = mask_address(a.email_address);
    if (!status) {
      // The old baseline is kept on failure, so mail that arrives during an outage is noticed by
      // the next successful probe. The counter stops at its maximum instead of wrapping to 0.
      if (state.failures < UINT32_MAX) ++state.failures;
      const std::int64_t backoff = backoff_minutes(interval, state.failures);
      state.next_due_ms = now + backoff * 60000;
      services.log(fmt::format("[email-poll] [WARN] 账号 {} 探测失败（连续第 {} 次），{} 分钟后重试: {}", masked,
                               state.failures, backoff, status.error()));
      continue;
    }
    // The first successful probe has no baseline to compare with, so mail already in the INBOX
    // raises no event.
    const bool arrived = state.baseline && grew(*state.baseline, *status);
    // Copied before the baseline is replaced, because the log line below shows the old and the new
    // numbers. The new baseline is stored before the event goes out, so a failed emit is logged
    // and not repeated.
    std::optional<email::InboxStatus> before = state.baseline;
    state.baseline = *status;
    if (state.failures > 0)
      services.log(fmt::format("[email-poll] [INFO] 账号 {} 探测成功，从退避恢复基础周期（{} 分钟）", masked, interval));
    state.failures = 0;
    state.next_due_ms = now + interval * 60000;
    if (arrived) {
      auto event = new_mail_event(a, *status, services.clock->now_ms());
      // Dumping and parsing turns the ordered JSON into the plain JSON type that emit takes.
      if (auto sent = services.emit(nlohmann::json::parse(event.dump())); !sent)
        services.log(fmt::format("[email-poll] 发送 email-new-mail 事件失败: {}", sent.error()));
      services.log(fmt::format("[email-poll] [INFO] 账号 {} 检测到新邮件迹象（uidnext {}→{}，exists {}→{}），已发 email-new-mail",
                               masked, some(before->uidnext), some(status->uidnext), some(before->messages),
                               some(status->messages)));
    }
  }
  return {};
}

// The closures hold their own copies of the app handle and the account, so they do not depend on
// the arguments of this call. Due times use the steady clock, which changes of the system time do
// not move.
Services default_services(const framework::App& app, std::stop_token stop) {
  Services s;
  s.clock = framework::system_clock();
  s.monotonic_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  s.probe = [app](const email::Account& account) {
    return dispatch::run_blocking<email::InboxStatus>(
        app, [account] { return email::probe_inbox_status_task(account); }, email::failure_text("探测任务失败: "));
  };
  s.emit = [app](const nlohmann::json& payload) { return app.emit("email-new-mail", payload); };
  s.log = util::log_line;
  s.stop = std::move(stop);
  return s;
}

void poll_task(framework::App app, std::string key, Services services) {
  framework::Clock& clock = *services.clock;
  if (!dispatch::boot_flags::wait_db_ready(app, services.stop)) return;
  // Stays false when no listener flag is registered. Polling then starts anyway, after a log line.
  bool listeners_ready = false;
  if (auto flag = app.state<dispatch::boot_flags::EmailListenersReadyFlag>()) {
    listeners_ready = dispatch::boot_flags::wait_listeners_ready(*flag, clock, services.stop);
  }
  if (services.stop.stop_requested()) return;
  if (!listeners_ready) services.log("[email-poll] 前端监听就绪信号超时（5s），按兜底继续首轮轮询");

  // Lives outside the round callback, so baselines and back-off carry over from round to round.
  std::map<std::string, AccountPollState> states;
  framework::service::run_rounds(
      clock, services.stop, services.log, {"[email-poll]", kPoolAttempts, kPoolRetryDelay, kRoundPause},
      [&] { return taskdata::get_database_pool(app, key); },
      [&](db::Pool& pool) {
        // A failed round is logged here and not handed to the loop, so the next round still takes
        // place.
        if (auto round = poll_round(pool, states, services); !round)
          services.log(fmt::format("[email-poll] poll round error: {}", round.error()));
      });
}

void poll_task_entry(framework::App app, std::string key) {
  framework::service::run_entry<PollControl>(app, "[email-poll] poll task error", [&](std::stop_token stop) {
    poll_task(app, std::move(key), default_services(app, std::move(stop)));
  });
}

}  // namespace quillmere::email::poller
