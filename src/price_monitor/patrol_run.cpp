/*
 * Runs one patrol from its entry checks to the classification of the page's answer. run_patrol
 * takes the patrol lock, turns away rounds that cannot work, sends the session window to the cart
 * and waits; if nothing arrives, it probes the page and may ask for the capture once more.
 * SnapshotWait ties a patrol id to an entry in the shared waiter map, which the snapshot handler
 * removes when it delivers. Early exits also end in finish_patrol, so skipped and timed-out rounds
 * are reported too.
 */
#include "price_monitor/patrol_run.hpp"

#include <atomic>

#include <fmt/format.h>

#include "price_monitor/session.hpp"
#include "price_monitor/session_side.hpp"

namespace quillmere::price_monitor::patrol {

namespace {

// Keeps two ids made in the same millisecond apart: at clock 5000 the first two patrols are
// "patrol-5000-0" and "patrol-5000-1".
std::atomic<std::uint64_t> g_patrol_counter{0};

using namespace std::chrono_literals;

PatrolResult skipped(const framework::App& app, const std::string& platform, const std::string& trigger,
                     std::int64_t started, const char* message) {
  return finish_patrol(app, platform, trigger, started, "skipped", 0, std::string(message));
}

bool clean_probe(const SnapshotPayload& p) {
  return p.mode == "probe" && p.probe_ready && !p.captcha_detected && p.login_ok;
}

}  // namespace

std::string new_patrol_id(std::string_view prefix) {
  const std::uint64_t n = g_patrol_counter.fetch_add(1);
  return fmt::format("{}-{}-{}", prefix, now_ms(), n);
}

// Members are initialised in the order of their declaration, so state_ must be declared before
// registered_at_, which reads its clock.
SnapshotWait::SnapshotWait(const framework::App& app, const std::string& platform, std::string patrol_id)
    : state_(monitor_state(app)),
      id_(std::move(patrol_id)),
      registered_at_(state_->time()->now_ms()),
      stop_(app.runtime().stop_token()) {
  auto [sender, receiver] = framework::OneShot<SnapshotPayload>::make();
  // Held both here and in the map entry; the shared pointer later tells the destructor whether the
  // entry is still its own.
  sender_ = std::make_shared<SnapshotSender>(std::move(sender));
  receiver_.emplace(std::move(receiver));
  // The replaced entry is dropped outside the lock, which ends its wait empty.
  std::optional<SnapshotWaiter> replaced = state_->waiters.with([&](auto& map) -> std::optional<SnapshotWaiter> {
    std::optional<SnapshotWaiter> old;
    if (auto it = map.find(id_); it != map.end()) old = std::move(it->second);
    map[id_] = SnapshotWaiter{platform, sender_};
    return old;
  });
}

SnapshotWait::~SnapshotWait() {
  std::optional<SnapshotWaiter> removed = state_->waiters.with([&](auto& map) -> std::optional<SnapshotWaiter> {
    auto it = map.find(id_);
    // After a delivery the entry is gone, and after a replacement it holds another wait's sender;
    // neither may be removed here.
    if (it == map.end() || it->second.sender != sender_) return std::nullopt;
    SnapshotWaiter out = std::move(it->second);
    map.erase(it);
    return out;
  });
}

std::optional<SnapshotPayload> SnapshotWait::wait(std::chrono::milliseconds timeout) {
  // The deadline runs from registration, not from this call: if sending the page off took 10 s, a
  // 60 s timeout leaves 50 s.
  return wait_until_on_clock<SnapshotPayload>(*receiver_, *state_->time(), registered_at_ + timeout.count(), stop_);
}

// Answers false only for a half-finished login: a session token is stored, but the user id is
// absent, empty or "local". No token means no login to wait for, and an unreadable database or a
// value that is not text also gives true, so these do not stop patrols.
bool read_login_identity(const framework::App& app) {
  auto pool = db_pool(app, *monitor_state(app)->time(), app.runtime().stop_token());
  if (!pool) return true;
  auto row = (*pool)->query_one(
      "SELECT (SELECT value FROM app_state WHERE key = 'current_user_id'), (SELECT value FROM app_state WHERE key = "
      "'session_token')");
  if (!row || !*row) return true;
  const db::Value& user = (*row)->at(0);
  const db::Value& token = (*row)->at(1);
  auto text = [](const db::Value& v, bool& ok) -> std::optional<std::string> {
    if (std::holds_alternative<std::nullptr_t>(v)) return std::nullopt;
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    ok = false;
    return std::nullopt;
  };
  bool ok = true;
  auto user_text = text(user, ok);
  auto token_text = text(token, ok);
  if (!ok) return true;
  if (!token_text || token_text->empty()) return true;
  return user_text && !user_text->empty() && *user_text != "local";
}

std::pair<bool, std::int64_t> last_patrol_started_at(const framework::App& app, const std::string& platform) {
  auto state = monitor_state(app);
  const std::int64_t last = state->last_patrol_started_at.with([&](const auto& map) {
    auto it = map.find(platform);
    return it == map.end() ? std::int64_t{0} : it->second;
  });
  const std::int64_t elapsed = state->time()->now_ms() - last;
  // The second value is the rest of the minute and has meaning only when the first is true; later
  // it turns negative. A platform without an entry reads as 0 and gives false.
  return {last > 0 && elapsed < kOneMinuteMs, kOneMinuteMs - elapsed};
}

Visibility is_window_visible(std::optional<framework::Window> window) {
  if (!window) return Visibility::NoWindow;
  // A window whose visibility cannot be read counts as hidden.
  auto visible = window->is_visible();
  return visible && *visible ? Visibility::Visible : Visibility::Hidden;
}

PatrolResult run_patrol(const framework::App& app, const std::string& platform, const std::string& trigger) {
  auto state = monitor_state(app);
  auto clock = state->time();
  const std::int64_t started = clock->now_ms();
  // Held until this function returns, across all the waits below. A second patrol on any platform
  // is skipped, not queued.
  auto permit = state->patrol_lock.try_take();
  if (!permit) return skipped(app, platform, trigger, started, "已有巡逻正在进行");
  if (!read_login_identity(app))
    return skipped(app, platform, trigger, started, "登录身份尚未就绪，本轮巡逻已跳过（不计入巡逻间隔）");
  const bool blocked = is_blocked(state->status_of(platform));
  if (trigger == "scheduled" && blocked)
    return skipped(app, platform, trigger, started, "会话需要人工验证或登录，本时段已跳过（验证完成后自动恢复巡逻）");
  // A manual patrol of a blocked session still runs if the window is hidden or absent; a visible
  // one may be in use for the verification, and navigating would take that page away.
  if (trigger == "manual" && blocked &&
      is_window_visible(find_session_window(app, session_window_label(platform))) == Visibility::Visible)
    return skipped(app, platform, trigger, started,
                   "会话窗口正在等待人工验证/登录：请先在窗口中完成验证；或关闭窗口（会自动补跑一轮巡逻取最新价格）");
  // Set only after the checks, so a skipped round does not count towards the interval, while one
  // that times out does.
  state->last_patrol_started_at.with([&](auto& map) { map[platform] = started; });

  const std::string id = new_patrol_id("patrol");
  const std::string url = session::cart_url(platform);
  std::optional<SnapshotPayload> snapshot;
  const std::int64_t wait_s = platform == "tb" ? 150 : 60;
  {
    // Registered before the page is sent off, so a quick answer cannot pass unseen.
    SnapshotWait wait(app, platform, id);
    if (auto sent = session::navigate_with_task(app, platform, url, session::to_json(session::patrol_task(id)));
        !sent)
      return finish_patrol(app, platform, trigger, started, "timeout", 0, sent.error());
    // The wait ends with this block, which frees the id for the second registration further down.
    snapshot = wait.wait(std::chrono::seconds(wait_s));
  }
  if (!snapshot) {
    // The probe has an id of its own, so a late snapshot that carries the patrol id is not
    // mistaken for its answer.
    const std::string probe_id = new_patrol_id("probe");
    std::optional<SnapshotPayload> probe;
    {
      SnapshotWait wait(app, platform, probe_id);
      (void)session::eval_probe(app, platform, probe_id);
      probe = wait.wait(5s);
    }
    if (!probe) return finish_patrol(app, platform, trigger, started, "timeout", 0,
                                     fmt::format("{} 秒内未收到页面回传", wait_s));
    if (clean_probe(*probe)) {
      // The page is usable but its capture was lost (a shop page may rewrite window.name).
      std::optional<SnapshotPayload> again;
      {
        // Registered again under the patrol id, because the script is given that id for its
        // answer. With no window or a failed eval there is no wait, and the probe is used instead.
        SnapshotWait wait(app, platform, id);
        if (auto window = find_session_window(app, session_window_label(platform)))
          if (window->eval(session::collect_now_script(id))) again = wait.wait(15s);
      }
      snapshot = again ? std::move(again) : std::move(probe);
    } else {
      // A probe that shows a captcha, a missing login or an unready page is itself the finding to
      // classify.
      snapshot = std::move(probe);
    }
  }
  // The snapshot is set here, since the one path without any answer has already returned. The
  // empty deep id marks an ordinary patrol.
  return process_patrol_snapshot(app, *snapshot, std::nullopt, platform, trigger, started, *clock);
}

}  // namespace quillmere::price_monitor::patrol
