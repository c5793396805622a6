#include "quota/browser.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/utf8.hpp"

namespace quillmere::quota::browser {

namespace fs = std::filesystem;

namespace {

// A variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !util::utf8::valid(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::vector<std::string> browser_candidates() {
  constexpr std::string_view kChrome = "\\Google\\Chrome\\Application\\chrome.exe";
  constexpr std::string_view kEdge = "\\Microsoft\\Edge\\Application\\msedge.exe";
  std::vector<std::string> out;
  const auto add = [&](const char* variable, std::string_view suffix) {
    if (auto value = env_text(variable)) out.push_back(*value + std::string(suffix));
  };
  add("PROGRAMFILES", kChrome);
  add("PROGRAMFILES(X86)", kChrome);
  add("LOCALAPPDATA", kChrome);
  add("PROGRAMFILES", kEdge);
  add("PROGRAMFILES(X86)", kEdge);
  out.emplace_back("C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe");
  out.emplace_back("C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe");
  out.emplace_back("C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe");
  out.emplace_back("C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe");
  return out;
}

std::optional<fs::path> find_chrome_or_edge() {
  for (const auto& candidate : browser_candidates()) {
    struct stat info;
    if (::stat(candidate.c_str(), &info) == 0) return fs::path(candidate);
  }
  return std::nullopt;
}

fs::path profile_dir(std::string_view profile_name) {
  if (auto base = env_text("APPDATA")) return fs::path(*base) / "quillmere" / std::string(profile_name);
  return fs::path("." + std::string(profile_name));
}

void create_profile_dir(const fs::path& dir) {
  // Each missing level is made 0700; existing levels keep their mode. Failures are ignored: the browser
  // reports a profile it cannot use.
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    if (built == built.root_path()) continue;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

std::expected<framework::ContainedDir, framework::DirError> open_profile_parent(const fs::path& dir) {
  const fs::path parent = dir.parent_path();
  if (parent.empty()) return framework::ContainedDir::open(".", {});
  return framework::ContainedDir::open(parent.has_parent_path() ? parent.parent_path() : fs::path("."), parent.filename());
}

int remove_profile_tree(const fs::path& dir) {
  auto parent = open_profile_parent(dir);
  if (!parent) {
    if (parent.error().kind == framework::DirError::Kind::Missing) return 0;
    if (parent.error().kind == framework::DirError::Kind::Link)
      util::log_line(fmt::format("[quota_v2] {}", parent.error().text()));
    return parent.error().code;
  }
  return parent->remove_tree(dir.filename().native());
}

void remove_profile_locks(const fs::path& dir) {
  auto parent = open_profile_parent(dir);
  if (!parent) return;
  auto profile = parent->sub(dir.filename().native());
  if (!profile) return;
  for (const char* name : {"SingletonLock", "SingletonCookie", "SingletonSocket"})
    (void)profile->remove_tree(name);  // removes a link itself
}

bool running_as_root() { return ::geteuid() == 0; }

devtools::LaunchOptions launch_options(const fs::path& executable, const fs::path& profile, std::string_view window_size) {
  devtools::LaunchOptions options;
  options.executable = executable.string();
  options.profile_dir = profile.string();
  options.headless = false;
  options.disable_gpu = true;
  options.logging = false;
  options.idle_timeout = std::chrono::seconds(30);
  if (running_as_root()) {
    options.extra_switches = {"--no-sandbox", "--disable-setuid-sandbox"};
  }
  for (std::string s : {"--disable-blink-features=AutomationControlled", "--no-first-run", "--no-default-browser-check"}) {
    options.extra_switches.push_back(std::move(s));
  }
  options.extra_switches.push_back("--window-size=" + std::string(window_size));
  return options;
}

}  // namespace quillmere::quota::browser

namespace quillmere::quota {

Status emit_progress(const framework::App& app, const std::string& text) { return app.emit("quota:progress", text); }

ProgressSink progress_to(framework::App app) {
  return [app = std::move(app)](const std::string& text) { (void)emit_progress(app, text); };
}

}  // namespace quillmere::quota
