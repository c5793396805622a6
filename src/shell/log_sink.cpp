#include "shell/log_sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "framework/contained_dir.hpp"
#include "util/ascii.hpp"
#include "util/file_io.hpp"
#include "util/log.hpp"

namespace quillmere::shell::log_sink {

std::mutex LOG_LOCK;

namespace {

constexpr int kOlderGenerations = 4;

bool level_known(std::string_view level) {
  return level == "info" || level == "warn" || level == "debug" || level == "error";
}

}  // namespace

bool window_allowed(std::string_view label) {
  for (auto allowed : ALLOWED_WINDOWS)
    if (allowed == label) return true;
  return false;
}

std::string format_line(std::int64_t unix_ms, std::string_view level, const std::optional<std::string>& scope,
                        std::string_view message, const std::optional<nlohmann::json>& fields) {
  std::int64_t seconds = unix_ms / 1000;
  std::int64_t millis = unix_ms % 1000;
  if (millis < 0) millis += 1000, seconds -= 1;
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::size_t len = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

  std::string line = fmt::format("[{}.{:03}] [{}] ", std::string_view(stamp, len), millis, util::ascii_upper(level));
  if (scope && !scope->empty()) line += fmt::format("[{}] ", *scope);
  line += message;
  if (fields && !fields->is_null()) {
    line += " | fields: ";
    // Objects keep their keys in byte order (the library's map); non-ASCII stays UTF-8.
    line += fields->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  line += '\n';
  return line;
}

Status append_line(const std::filesystem::path& dir, std::string_view name, std::uint64_t limit,
                   std::string_view line) {
  // The log folder is entered without following a link: the rotation never renames over a user's file.
  auto folder = framework::ContainedDir::open(dir.parent_path(), dir.filename(), 0777);
  if (!folder) return fail(folder.error().text());

  const std::string file(name);
  if (auto st = folder->stat(file); st && st->size > limit) {
    // Oldest first, so each generation moves into a free (or expendable) slot; failures are ignored. A
    // rotation cut short by a kill leaves one free slot among the generations: only those below it move,
    // so the next rotation fills it instead of dropping a generation above it.
    auto generation = [&](int n) { return fmt::format("{}.{}", file, n); };
    int top = kOlderGenerations;
    for (int n = 1; n < kOlderGenerations; ++n)
      if (!folder->stat(generation(n))) {
        top = n;
        break;
      }
    for (int from = top - 1; from >= 1; --from) (void)folder->rename(generation(from), generation(from + 1));
    (void)folder->rename(file, generation(1));
  }

  framework::SysResult<util::UniqueFd> out = std::unexpected(EINTR);
  do {
    out = folder->open_file(file, O_WRONLY | O_APPEND | O_CREAT, 0666);
  } while (!out && out.error() == EINTR);
  if (!out) return fail(util::errno_text(out.error()));
  if (int rc = util::write_all(out->get(), line); rc != 0)
    return fail(rc == EIO ? std::string("failed to write whole buffer") : util::errno_text(rc));
  return {};
}

Status log_write(std::string_view window_label, const framework::App& app, std::string_view level,
                 const std::optional<std::string>& scope, std::string_view message,
                 const std::optional<nlohmann::json>& fields, framework::Clock& clock) {
  if (!window_allowed(window_label)) {
    util::log_line(fmt::format("[log_sink] log_write 拒绝窗口: {}", window_label));
    return fail(dispatch::window_denied_error("log_write", window_label));
  }
  auto data = app.data_dir();
  if (!data) return fail(fmt::format("解析应用数据目录失败: {}", data.error()));
  const std::filesystem::path dir = *data / "logs";
  if (!level_known(level)) return fail(fmt::format("未知日志级别: {}", level));

  const std::string line = format_line(clock.now_ms(), level, scope, message, fields);
  const bool to_error_log = level == "warn" || level == "error";

  std::lock_guard lock(LOG_LOCK);
  if (auto s = append_line(dir, MAIN_LOG_NAME, MAIN_LOG_LIMIT, line); !s)
    return fail(fmt::format("写综合日志失败（{}）: {}", (dir / MAIN_LOG_NAME).string(), s.error()));
  if (to_error_log) {
    if (auto s = append_line(dir, ERROR_LOG_NAME, ERROR_LOG_LIMIT, line); !s)
      return fail(fmt::format("写错误日志失败（{}）: {}", (dir / ERROR_LOG_NAME).string(), s.error()));
  }
  return {};
}

void register_commands(dispatch::Registry& registry) {
  using dispatch::ArgType;
  registry.add({"log_write",
                dispatch::Run::Async,
                {dispatch::required("level", ArgType::String), dispatch::optional("scope", ArgType::String),
                 dispatch::required("message", ArgType::String), dispatch::optional("fields", ArgType::Any)},
                [](const framework::Invocation& call, const dispatch::Args& args) -> Result<nlohmann::json> {
                  static const std::shared_ptr<framework::Clock> clock = framework::system_clock();
                  auto app = call.app();
                  auto status = log_write(call.window_label(), app, args.get<std::string>("level"),
                                          args.opt<std::string>("scope"), args.get<std::string>("message"),
                                          args.opt<nlohmann::json>("fields"), *clock);
                  if (!status) return fail(status.error());
                  return nullptr;
                }});
}

}  // namespace quillmere::shell::log_sink
