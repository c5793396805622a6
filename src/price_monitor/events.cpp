/*
 * Turns what the shop pages report into changes of the shared monitor state. Each listener entry
 * reduces its JSON payload to text and passes it to a handler, which parses it, checks through
 * from_own_shop that window, platform and page host agree, and only then acts. A snapshot is moved
 * into the waiter registered for it, a page load answers login watches and updates the session
 * status, and a clearance can start the verification poll. Senders are taken out of the shared
 * containers under the lock and used after it is released.
 */
#include "price_monitor/events.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "price_monitor/payload.hpp"
#include "price_monitor/session_side.hpp"
#include "price_monitor/state.hpp"
#include "util/log.hpp"

namespace quillmere::price_monitor {

namespace {

bool is_login_host(std::string_view host) { return host.starts_with("passport.") || host.starts_with("login."); }

// The platform of a session window's label ("price-session-jd" -> "jd"); nothing for every other window.
std::optional<std::string> session_window_platform(std::string_view label) {
  // Compares against each label the patrol code builds instead of cutting off a prefix, so a label
  // with an unknown suffix gives nothing.
  for (std::string_view platform : kPlatforms)
    if (label == patrol::session_window_label(platform)) return std::string(platform);
  return std::nullopt;
}

// A page of one shop's window must not speak for the other shop (a forged cart, a forged logout).
bool from_own_shop(std::string_view event, std::string_view emitter, std::string_view platform,
                   const std::optional<std::string>& host) {
  // The emitter's label fixes the one platform it may speak for. Both the claimed platform and the
  // page's host must agree with it, so a "jd" claim from the jd window is still refused when the
  // host belongs to tb or could not be read.
  const auto own = session_window_platform(emitter);
  if (own && platform == *own && host && platform_for_host(*host) == *own) return true;
  util::log_line(fmt::format("[price-monitor] 拒绝跨平台页面事件: event={} window={} platform={} host={}", event,
                             emitter.empty() ? "?" : emitter, is_platform(platform) ? platform : "?",
                             host ? cut_host(*host) : "?"));
  return false;
}

void on_snapshot_event(const framework::App& app, std::string_view emitter, std::string_view payload) {
  auto snapshot = parse_snapshot_payload(payload);
  if (!snapshot) {
    util::log_line("[price-monitor] snapshot 载荷解析失败: " + snapshot.error());
    return;
  }
  // An unknown platform name is dropped here without a log line.
  if (!is_platform(snapshot->platform)) return;
  if (!from_own_shop(kSnapshotEvent, emitter, snapshot->platform, page_host(snapshot->page_url))) return;
  // Dropped before the waiters are looked at, so the waiter stays registered for the top page's
  // own snapshot.
  if (snapshot->is_top == false) {
    const std::string& mode = snapshot->mode;
    // The mode is text from the page, so only the three known names reach the log.
    const bool known = mode == "deep" || mode == "probe" || mode == "patrol";
    util::log_line(fmt::format("[price-monitor] 丢弃非顶层快照: platform={} mode={} patrolId={} host={}", snapshot->platform,
                               known ? mode : "?", snapshot->patrol_id ? "有" : "无",
                               safe_page_host(snapshot->page_url).value_or("?")));
    return;
  }
  auto state = monitor_state(app);
  std::shared_ptr<SnapshotSender> target = state->waiters.with([&](auto& waiters) -> std::shared_ptr<SnapshotSender> {
    auto it = waiters.end();
    // An id must match a waiter exactly. Without one, a snapshot other than a probe is accepted
    // only if a single waiter exists and it is for the same platform; with two waiters it would be
    // ambiguous and is dropped.
    if (snapshot->patrol_id) {
      it = waiters.find(*snapshot->patrol_id);
    } else if (snapshot->mode != "probe" && waiters.size() == 1 &&
               waiters.begin()->second.platform == snapshot->platform) {
      it = waiters.begin();
    }
    if (it == waiters.end()) return nullptr;
    auto sender = std::move(it->second.sender);
    // Erased in the same locked step that takes the sender, so a second snapshot with this id
    // finds no waiter.
    waiters.erase(it);
    return sender;
  });
  // Sent after the lock is gone; a waiter that already gave up loses the payload quietly.
  if (target) (void)target->send(std::move(*snapshot));
}

void on_page_event(const framework::App& app, std::string_view emitter, std::string_view payload) {
  auto event = parse_page_event(payload);
  if (!event) return;
  if (event->is_top == false) {
    util::log_line("[price-monitor] 忽略非顶层 page 事件: host=" + safe_page_host("https://" + event->host).value_or("?"));
    return;
  }
  // The platform is derived from the host, not claimed by the page. The scheme is added below
  // because page_host is given a URL elsewhere, while the event holds a bare host.
  const std::string platform = platform_for_host(event->host);
  if (!from_own_shop(kPageEvent, emitter, platform, page_host("https://" + event->host))) return;
  auto state = monitor_state(app);
  // Counted before the login test, so login pages count as loads too.
  state->page_loads.fetch_add(1);
  bool logged_in = !is_login_host(event->host);
  if (logged_in) {
    // Only the watches of this page's platform are answered; each keeps its entry until it ends.
    std::vector<HostSender> answered;
    state->login_waiter.with([&](std::vector<LoginWatch>& watches) {
      // erase returns the following entry, so the iterator advances by hand only past kept ones:
      // for watches jd, tb, jd and a jd page, two senders are taken and tb stays.
      for (auto it = watches.begin(); it != watches.end();) {
        if (it->platform == platform) {
          answered.push_back(std::move(it->sender));
          it = watches.erase(it);
        } else {
          ++it;
        }
      }
    });
    for (auto& sender : answered) (void)sender.send(event->host);
    // Test and write share one lock, so a block set by another thread cannot slip in between and
    // be overwritten with Ok.
    const bool blocked = state->session_status.with([&](auto& map) {
      auto it = map.find(platform);
      if (it != map.end() && is_blocked(it->second)) return true;
      map[platform] = SessionStatus::Ok;
      return false;
    });
    // The polling decides when a blocked session is clear again.
    if (blocked) patrol::start_verification_poll(app, platform);
  } else {
    state->set_status(platform, SessionStatus::LoggedOut);
  }
  nlohmann::ordered_json changed;
  changed["platform"] = platform;
  // True means only that the page is not a login page; the session may still be blocked at this
  // point.
  changed["loggedIn"] = logged_in;
  (void)app.emit(kSessionChangedEvent, changed);
}

void on_captcha_cleared_event(const framework::App& app, std::string_view emitter, std::string_view payload) {
  auto cleared = parse_captcha_cleared(payload);
  if (!cleared || !is_platform(cleared->platform)) return;
  const std::string& platform = cleared->platform;
  if (!from_own_shop(kCaptchaClearedEvent, emitter, platform, page_host(cleared->page_url))) return;
  // The page's word does not change the status; it only starts the poll, and only for a blocked
  // session.
  if (is_blocked(monitor_state(app)->status_of(platform))) patrol::start_verification_poll(app, platform);
}

// The payload as text: a page that sends its record as JSON text is read as that text; any other value
// is read as its serialisation.
std::string payload_text(const nlohmann::json& payload) {
  if (payload.is_string()) return payload.get<std::string>();
  // With the replace handler, invalid UTF-8 becomes a replacement character; the default handler
  // would throw.
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The three entries share one signature so that bind can take each as a function pointer. The
// temporary text lives until the handler returns, so its string_view stays valid.
void snapshot_listener_entry(const framework::App& app, const std::string& emitter, const nlohmann::json& payload) {
  on_snapshot_event(app, emitter, payload_text(payload));
}
void page_listener_entry(const framework::App& app, const std::string& emitter, const nlohmann::json& payload) {
  on_page_event(app, emitter, payload_text(payload));
}
void captcha_cleared_listener_entry(const framework::App& app, const std::string& emitter,
                                    const nlohmann::json& payload) {
  on_captcha_cleared_event(app, emitter, payload_text(payload));
}

}  // namespace

void register_page_listeners(const framework::App& app) {
  // The listeners live in the app's own core: a weak handle, so they do not keep it alive.
  std::weak_ptr<framework::AppCore> weak = app.core();
  auto bind = [weak](void (*entry)(const framework::App&, const std::string&, const nlohmann::json&)) {
    return [weak, entry](const std::string& emitter, const nlohmann::json& payload) {
      // Events arriving after the core is gone are ignored; otherwise the locked pointer keeps it
      // alive while the entry runs.
      if (auto core = weak.lock()) entry(framework::App(core), emitter, payload);
    };
  };
  app.listen_sourced(std::string(kSnapshotEvent), bind(snapshot_listener_entry));
  app.listen_sourced(std::string(kPageEvent), bind(page_listener_entry));
  app.listen_sourced(std::string(kCaptchaClearedEvent), bind(captcha_cleared_listener_entry));
}

}  // namespace quillmere::price_monitor
