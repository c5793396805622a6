#include "quota/devtools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/file_io.hpp"
#include "util/json_writer.hpp"
#include "util/strict_json.hpp"

extern char** environ;

namespace quillmere::quota::devtools {

namespace {

constexpr std::size_t kMaxEvents = 1000;           // older events are dropped; waits look at recent ones
constexpr std::size_t kMaxMessage = 64u << 20;     // a larger message ends the session

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// An fd at 10 or above, so that placing the child's ends at 3 and 4 never overwrites one of them.
int high_fd(int fd) {
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  close(fd);
  return moved;
}

}  // namespace

std::vector<std::string> default_switches(const LaunchOptions& options) {
  std::vector<std::string> out = {
      "--remote-debugging-pipe",
      "--user-data-dir=" + options.profile_dir,
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-default-apps",
      "--password-store=basic",
  };
  if (options.disable_gpu) out.emplace_back("--disable-gpu");
  if (!options.logging) out.emplace_back("--disable-logging");
  if (options.headless) out.emplace_back("--headless=new");
  return out;
}

Result<std::unique_ptr<Browser>> Browser::launch(const LaunchOptions& options) {
  int commands[2], replies[2];  // commands: we write, the browser reads on fd 3; replies: the reverse
  if (pipe2(commands, O_CLOEXEC) != 0) return fail(errno_text("pipe"));
  if (pipe2(replies, O_CLOEXEC) != 0) {
    close(commands[0]);
    close(commands[1]);
    return fail(errno_text("pipe"));
  }
  for (int* fd : {&commands[0], &commands[1], &replies[0], &replies[1]}) *fd = high_fd(*fd);

  std::vector<std::string> args = {options.executable};
  for (auto& s : default_switches(options)) args.push_back(std::move(s));
  for (const auto& s : options.extra_switches) args.push_back(s);
  args.emplace_back("about:blank");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, commands[0], 3);
  posix_spawn_file_actions_adddup2(&actions, replies[1], 4);
  if (!options.logging) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);

  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, options.executable.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(commands[0]);
  close(replies[1]);
  if (spawned != 0) {
    close(commands[1]);
    close(replies[0]);
    errno = spawned;
    return fail(errno_text(options.executable.c_str()));
  }

  std::unique_ptr<Browser> browser(new Browser());
  browser->pid_ = pid;
  browser->to_browser_ = commands[1];
  browser->from_browser_ = replies[0];
  browser->idle_timeout_ = options.idle_timeout;
  if (pipe2(browser->stop_pipe_, O_CLOEXEC) != 0) return fail(errno_text("pipe"));  // the destructor ends it
  browser->reader_ = std::thread([raw = browser.get()] { raw->read_loop(); });
  // The first command proves the pipe works; a browser that ignores the switch never answers.
  if (auto version = browser->call("Browser.getVersion"); !version) return fail(version.error());
  return browser;
}

Browser::~Browser() { shutdown(); }

void Browser::shutdown() {
  if (pid_ > 0) {
    (void)call("Browser.close");
    // Give the browser a moment to close its profile cleanly, then end its whole process group.
    for (int i = 0; i < 40; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -pid_;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const pid_t group = pid_ > 0 ? pid_ : -pid_;
    kill(-group, SIGTERM);
    if (pid_ > 0) {
      bool reaped = false;
      for (int i = 0; i < 40 && !reaped; ++i) {
        reaped = waitpid(pid_, nullptr, WNOHANG) == pid_;
        if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!reaped) {
        kill(-group, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    kill(-group, SIGKILL);  // helpers that outlived the browser
    pid_ = -1;
  }
  if (stop_pipe_[1] >= 0) (void)util::write_all(stop_pipe_[1], "x");
  if (reader_.joinable()) reader_.join();
  for (int* fd : {&to_browser_, &from_browser_, &stop_pipe_[0], &stop_pipe_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void Browser::read_loop() {
  std::string buffer;
  char chunk[65536];
  while (true) {
    pollfd fds[2] = {{from_browser_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    const ssize_t n = read(from_browser_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = buffer.find('\0')) != std::string::npos) {
      auto message = util::strict_json::parse_value(std::string_view(buffer).substr(0, end));
      buffer.erase(0, end + 1);
      if (!message || !message->is_object()) continue;  // a message we cannot read answers nothing
      std::lock_guard lock(mutex_);
      const nlohmann::json& m = *message;
      if (m.contains("id") && m["id"].is_number_integer()) {
        const int id = m["id"].get<int>();  // read before the move below
        replies_[id] = std::move(*message);
      } else {
        events_.push_back(std::move(*message));
        if (events_.size() > kMaxEvents) events_.pop_front();
      }
      changed_.notify_all();
    }
    if (buffer.size() > kMaxMessage) break;
  }
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

Result<nlohmann::json> Browser::call(const std::string& method, nlohmann::json params, const std::string& session) {
  int id;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return fail("DevTools connection closed");
    id = next_id_++;
  }
  nlohmann::json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) message["sessionId"] = session;
  std::string text = util::strict_json::write_value(message);
  text += '\0';
  {
    std::lock_guard lock(write_mutex_);
    if (util::write_all(to_browser_, text) != 0) return fail("DevTools connection closed");
  }
  std::unique_lock lock(mutex_);
  const bool answered =
      changed_.wait_for(lock, idle_timeout_, [&] { return closed_ || replies_.contains(id); });
  auto it = replies_.find(id);
  if (it == replies_.end()) return fail(answered ? "DevTools connection closed" : "DevTools request timed out: " + method);
  nlohmann::json reply = std::move(it->second);
  replies_.erase(it);
  lock.unlock();
  if (auto error = reply.find("error"); error != reply.end()) {
    const auto text_it = error->find("message");
    return fail(text_it != error->end() && text_it->is_string() ? text_it->get<std::string>() : std::string("error"));
  }
  auto result = reply.find("result");
  return result != reply.end() ? std::move(*result) : nlohmann::json::object();
}

bool Browser::wait_event(const std::string& method, const std::string& session, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const auto matches = [&] {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      const auto m = it->find("method");
      if (m == it->end() || *m != method) continue;
      if (!session.empty()) {
        const auto s = it->find("sessionId");
        if (s == it->end() || *s != session) continue;
      }
      events_.erase(it);
      return true;
    }
    return false;
  };
  return changed_.wait_for(lock, timeout, [&] { return matches() || closed_; }) && !closed_;
}

Result<Tab> Tab::open(Browser& browser, const std::string& url) {
  auto created = browser.call("Target.createTarget", {{"url", url}});
  if (!created) return std::unexpected(created.error());
  const auto target = created->value("targetId", std::string());
  auto attached = browser.call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
  if (!attached) return std::unexpected(attached.error());
  Tab tab(browser, target, attached->value("sessionId", std::string()));
  if (auto enabled = browser.call("Page.enable", nlohmann::json::object(), tab.session_); !enabled) {
    return std::unexpected(enabled.error());
  }
  return tab;
}

Status Tab::navigate(const std::string& url) {
  auto result = browser_->call("Page.navigate", {{"url", url}}, session_);
  if (!result) return std::unexpected(result.error());
  if (auto error = result->find("errorText"); error != result->end() && error->is_string() && !error->empty()) {
    return fail(error->get<std::string>());
  }
  return {};
}

bool Tab::wait_for_navigation(std::chrono::milliseconds timeout) {
  return browser_->wait_event("Page.loadEventFired", session_, timeout);
}

Result<std::string> Tab::current_url() {
  auto info = browser_->call("Target.getTargetInfo", {{"targetId", target_}});
  if (!info) return std::unexpected(info.error());
  const auto* url = info->contains("targetInfo") ? &(*info)["targetInfo"] : nullptr;
  if (!url || !url->is_object() || !url->contains("url") || !(*url)["url"].is_string()) return fail("no url");
  return (*url)["url"].get<std::string>();
}

Result<nlohmann::json> Tab::evaluate(const std::string& expression, bool await_promise) {
  auto result = browser_->call(
      "Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", await_promise}}, session_);
  if (!result) return std::unexpected(result.error());
  if (result->contains("exceptionDetails")) return fail("script exception");
  const auto remote = result->find("result");
  if (remote == result->end() || !remote->is_object()) return fail("no result");
  const auto value = remote->find("value");
  return value != remote->end() ? *value : nlohmann::json(nullptr);
}

}  // namespace quillmere::quota::devtools
