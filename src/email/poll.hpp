// The new-mail poller: waits for the database flag (and up to 5 s for the front end's listeners), then
// every 60 s reads the current user's settings and IMAP accounts, probes each due account's INBOX
// status one after another, and emits `email-new-mail` when an INBOX has grown since the last probe.
// Failed probes back off (interval × 3^failures, at most 30 minutes). Poll states live in memory only.
//
// Clock, probe, event and log come in through `Services`, so tests run hours of schedule in
// milliseconds; the loop ends only when its stop token is requested (every wait is interruptible).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "email/operations.hpp"
#include "framework/app.hpp"
#include "framework/runtime.hpp"
#include "framework/service.hpp"
#include "util/result.hpp"

namespace quillmere::email::poller {

inline constexpr int kPoolAttempts = 30;
inline constexpr std::chrono::milliseconds kPoolRetryDelay{1000};
inline constexpr std::chrono::milliseconds kRoundPause{60000};

struct EmailAccountRow {
  std::string id;
  std::string email_address;
  std::string imap_host;
  std::uint16_t imap_port = 0;
  bool use_ssl = true;
  std::string username;
  std::string password;  // as stored: Base64, or raw text
};

struct AccountPollState {
  std::optional<email::InboxStatus> baseline;
  std::optional<std::int64_t> next_due_ms;  // monotonic
  std::uint32_t failures = 0;
};

using Log = std::function<void(std::string_view line)>;

struct Services {
  std::shared_ptr<framework::Clock> clock;      // sleeps, and UTC time for `detectedAt`
  std::function<std::int64_t()> monotonic_ms;   // due times
  std::function<Result<email::InboxStatus>(const email::Account&)> probe;
  std::function<Status(const nlohmann::json&)> emit;
  Log log;
  std::stop_token stop;
};

std::string mask_address(std::string_view address);
// The stored password: its Base64 decoding when that is canonical and UTF-8, else the text itself.
std::string decode_password(std::string_view stored);
// 1..60 minutes; 5 for a missing or unreadable value.
std::int64_t interval_minutes(const std::optional<std::string>& value);
// min(30, interval × 3^failures), without overflow.
std::int64_t backoff_minutes(std::int64_t interval, std::uint32_t failures);
// RFC 3339 in UTC with "+00:00"; fractional digits only when not zero (3, 6 or 9).
std::string rfc3339_utc(std::int64_t unix_ms);
// The payload of `email-new-mail`.
nlohmann::ordered_json new_mail_event(const EmailAccountRow& row, const email::InboxStatus& status,
                                      std::int64_t now_unix_ms);

std::optional<std::string> read_setting(db::Pool& pool, std::string_view user_id, std::string_view key);
Result<EmailAccountRow> decode_account_row(const db::Row& row);

// One round over the accounts; failures of the table check or the accounts query fail it.
Status poll_round(db::Pool& pool, std::map<std::string, AccountPollState>& states, Services& services);

Services default_services(const framework::App& app, std::stop_token stop);

// The loop; returns only when `services.stop` is requested.
void poll_task(framework::App app, std::string key, Services services);

struct PollControlTag;
using PollControl = framework::service::Control<PollControlTag>;

// The task the boot task spawns; registers a PollControl whose stop ends it.
void poll_task_entry(framework::App app, std::string key);

}  // namespace quillmere::email::poller
