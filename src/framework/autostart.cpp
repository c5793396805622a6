/*
 * Turns launch at login on and off by writing or removing one desktop entry file. facility()
 * returns a setup step that finds the running program, builds a shared AutoLaunch, clears a
 * leftover temporary and binds the object to three plugin commands. No on/off flag is kept in
 * memory: is_enabled() reads the file again each time, so a change made by the desktop or the user
 * is seen. enable(), disable() and the cleanup at start share mutex_, because all of them touch
 * the same temporary name.
 */
#include "framework/autostart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "framework/paths.hpp"
#include "util/file_io.hpp"

namespace quillmere::framework::autostart {

namespace {

// Characters that force an argument into quotes. "%" isn't among them: it is doubled instead,
// quoted or not.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#`()";

// A value of type string: backslashes and line breaks escaped.
std::string string_value(std::string_view text) {
  // Without the escapes a line break in the application name would end the Name line and start
  // another key.
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else
      out += c;
  }
  return out;
}

Result<std::filesystem::path> autostart_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty or relative value counts as unset, and the search falls through to the home folder.
  if (xdg != nullptr && *xdg != '\0' && std::filesystem::path(xdg).is_absolute())
    return std::filesystem::path(xdg) / "autostart";
  auto home = home_dir();
  if (!home) return fail(home.error());
  return *home / ".config" / "autostart";
}

}  // namespace

Result<std::string> exec_argument(std::string_view arg) {
  // Read as unsigned char: with a signed char the bytes of UTF-8 text would be negative, fall
  // below 0x20 and be refused.
  for (unsigned char c : arg)
    if (c < 0x20 || c == 0x7f) return fail("the argument holds a control character");
  // An empty argument needs its quotes too; unquoted it would vanish from the line.
  bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    // A single "%" starts a field code in an Exec value, so "50%" is written as "50%%".
    if (c == '%') {
      out += "%%";
      continue;
    }
    // First of two escape layers. The argument a$b becomes "a\$b" here and "a\\$b" after
    // string_value(); one backslash in the argument ends up as four in the file.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  // The string escape applies first when the line is read, so every backslash is written twice.
  return string_value(out);
}

AutoLaunch::AutoLaunch(std::string identifier, std::string app_name, std::filesystem::path executable,
                       std::vector<std::string> args)
    : identifier_(std::move(identifier)),
      app_name_(std::move(app_name)),
      executable_(std::move(executable)),
      args_(std::move(args)) {}

Result<std::filesystem::path> AutoLaunch::entry_path() const {
  // The identifier names the file; one that could leave the directory is not a file name.
  if (identifier_.empty() || identifier_.find('/') != std::string::npos || identifier_ == "." || identifier_ == "..")
    return fail(fmt::format("invalid application identifier for the autostart entry: {}", identifier_));
  auto dir = autostart_dir();
  if (!dir) return fail(dir.error());
  // Joined as text, so the dots in an identifier like "org.demo.app" stay; replacing an extension
  // would cut off its last part.
  return *dir / (identifier_ + ".desktop");
}

Result<std::string> AutoLaunch::entry_text() const {
  auto exe = exec_argument(executable_.string());
  if (!exe) return fail(fmt::format("the program path cannot be written to an autostart entry: {}", exe.error()));
  std::string exec = *exe;
  for (const auto& arg : args_) {
    auto quoted = exec_argument(arg);
    if (!quoted) return fail(fmt::format("the argument cannot be written to an autostart entry: {}", quoted.error()));
    exec += ' ' + *quoted;
  }
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "StartupNotify=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      string_value(app_name_), exec);
}

Status AutoLaunch::enable() const {
  std::lock_guard guard(mutex_);
  // Path and text are worked out before the disk is touched, so a refused identifier or argument
  // leaves no new folder and no half-written entry.
  auto path = entry_path();
  if (!path) return fail(path.error());
  auto text = entry_text();
  if (!text) return fail(text.error());
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return fail(fmt::format("failed to create {}: {}", path->parent_path().string(), ec.message()));
  // The entry is configuration the desktop reads at the next login: whole and on the disk once enabled.
  util::ReplaceStep step{};
  const int rc = util::replace_file(*path, *text,
                                    {.durability = util::Durability::Durable, .mode = 0666, .failed_step = &step});
  if (rc == 0) return {};
  // The message names the file the failed step worked on: the target if the rename failed,
  // otherwise the temporary beside it.
  const std::string shown = step == util::ReplaceStep::Rename ? path->string() : path->string() + ".tmp";
  return fail(fmt::format("failed to write {}: {}", shown, util::errno_text(rc)));
}

// Callers hold mutex_; without it this could delete the temporary that enable() is filling on
// another thread. mutex_ isn't recursive, so disable() must call this method and not
// remove_leftover_at_start(). Failures are ignored, as this is only tidying.
void AutoLaunch::remove_leftover() const {
  auto path = entry_path();
  if (!path) return;
  // Only the one temporary name enable() fills, and only a file: a link or folder there is not ours.
  const std::filesystem::path temp = path->string() + ".tmp";
  struct stat st {};
  if (::lstat(temp.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(temp.c_str());
}

Status AutoLaunch::disable() const {
  std::lock_guard guard(mutex_);
  auto path = entry_path();
  if (!path) return fail(path.error());
  // A temporary a kill left inside enable() goes with the entry.
  remove_leftover();
  std::error_code ec;
  // A missing file sets no error, so disabling twice succeeds.
  std::filesystem::remove(*path, ec);
  if (ec) return fail(fmt::format("failed to remove {}: {}", path->string(), ec.message()));
  return {};
}

void AutoLaunch::remove_leftover_at_start() const {
  std::lock_guard guard(mutex_);
  remove_leftover();
}

Result<bool> AutoLaunch::is_enabled() const {
  auto path = entry_path();
  if (!path) return fail(path.error());
  std::error_code ec;
  // exists() answers false both for a missing file and for a failed check; only `ec` tells them
  // apart.
  if (!std::filesystem::exists(*path, ec)) {
    if (ec) return fail(fmt::format("failed to read {}: {}", path->string(), ec.message()));
    return false;
  }
  std::ifstream in(*path, std::ios::binary);
  if (!in) return fail(fmt::format("failed to read {}", path->string()));
  std::string line;
  while (std::getline(in, line)) {
    // Files with CRLF line ends leave a "\r" after getline(), which would spoil the comparison
    // below.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "Hidden=true") return false;
  }
  return true;
}

Facility facility(std::vector<std::string> args) {
  return [args = std::move(args)](App& app) -> Result<bool> {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(fmt::format("cannot find the program's own path: {}", ec.message()));
    auto launcher = std::make_shared<AutoLaunch>(app.context().identifier, app.context().product_name, exe, args);
    launcher->remove_leftover_at_start();
    app.manage(launcher);

    auto answer = [](const Invocation& call, Result<nlohmann::json> result) {
      call.respond(std::move(result));
      return true;
    };
    // Each command holds its own shared_ptr copy, so the launcher lives as long as a command can
    // call it.
    app.register_plugin_command("plugin:autostart|enable", [launcher, answer](const Invocation& call) {
      auto s = launcher->enable();
      return answer(call, s ? Result<nlohmann::json>(nullptr) : fail(s.error()));
    });
    app.register_plugin_command("plugin:autostart|disable", [launcher, answer](const Invocation& call) {
      auto s = launcher->disable();
      return answer(call, s ? Result<nlohmann::json>(nullptr) : fail(s.error()));
    });
    app.register_plugin_command("plugin:autostart|is_enabled", [launcher, answer](const Invocation& call) {
      auto on = launcher->is_enabled();
      return answer(call, on ? Result<nlohmann::json>(*on) : fail(on.error()));
    });
    return true;
  };
}

}  // namespace quillmere::framework::autostart
