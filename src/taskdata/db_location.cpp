/*
 * Loads and saves the small JSON record db_config.json in the application's configuration
 * directory, and derives the database's directory, file path and connection string from it. The
 * path functions build on one another and end in load_db_config(), so nothing is cached and a
 * changed record takes effect on the next call. Changes are a load, an edit and a save under one
 * process-wide mutex. A record that cannot be parsed is renamed aside and replaced by defaults,
 * while a read error is passed up to the caller.
 */
#include "taskdata/db_location.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "config/main_mode.hpp"
#include "db/pool.hpp"
#include "framework/sql/instances.hpp"
#include "util/file_io.hpp"
#include "util/log.hpp"
#include "util/strict_json.hpp"
#include "util/utf8.hpp"

namespace quillmere::taskdata {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kRecord = "struct DbConfig";

std::int64_t now_unix_ms() {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which becomes 0.
  return ms < 0 ? 0 : ms;
}

// Recursive because update_db_config() and get_or_create_device_id() hold it while calling
// load_db_config(), which locks it again when the record is unparsable; a plain mutex would
// deadlock there.
std::recursive_mutex& db_config_mutex() {
  static std::recursive_mutex m;
  return m;
}
}  // namespace

// The mutex stays held as long as the returned object lives, so the caller must keep it in a named
// variable.
std::unique_lock<std::recursive_mutex> lock_db_config() { return std::unique_lock(db_config_mutex()); }

// `change` runs with the lock held and sees the record as stored, or defaults if it was missing or
// archived. When loading fails, `change` is not called and nothing is written.
Status update_db_config(const framework::App& app, const std::function<void(DbConfig&)>& change) {
  auto lock = lock_db_config();
  auto config = load_db_config(app);
  if (!config) return fail(config.error());
  change(*config);
  return save_db_config(app, *config);
}

// One bad field rejects the whole record: the first error is returned, and `config` is filled only
// after all three fields have been read.
Result<DbConfig> parse_db_config(std::string_view text) {
  auto object = util::strict_json::parse_object(text, kRecord);
  if (!object) return fail(object.error());
  DbConfig config;
  auto db_dir = util::strict_json::optional_string(*object, "db_dir");
  if (!db_dir) return fail(db_dir.error());
  auto last_sync = util::strict_json::optional_i64(*object, "last_sync_at");
  if (!last_sync) return fail(last_sync.error());
  auto device = util::strict_json::optional_string(*object, "device_id");
  if (!device) return fail(device.error());
  config.db_dir = std::move(*db_dir);
  config.last_sync_at = *last_sync;
  config.device_id = std::move(*device);
  return config;
}

std::string serialize_db_config(const DbConfig& config) {
  // An empty optional is handed on as JSON null, so a record with only db_dir "/data" is written
  // from "/data", null and null.
  auto opt = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  return util::strict_json::write_flat_object(
      {{"db_dir", opt(config.db_dir)}, {"last_sync_at", opt(config.last_sync_at)}, {"device_id", opt(config.device_id)}});
}

Result<fs::path> db_config_path(const framework::App& app) {
  auto dir = app.config_dir();
  if (!dir) return fail(dir.error());
  return *dir / "db_config.json";
}

// The new name lies in the same directory, as in "db_config.json.corrupt.1700000000000", so a
// plain rename is enough. On failure the result is empty and the file keeps its name.
std::optional<fs::path> archive_corrupt_file(const fs::path& path) {
  fs::path target = path;
  target += fmt::format(".corrupt.{}", now_unix_ms());
  std::error_code ec;
  fs::rename(path, target, ec);
  if (ec) return std::nullopt;
  return target;
}

namespace {

std::mutex& archive_hook_mutex() {
  static std::mutex m;
  return m;
}

// Access only with archive_hook_mutex() held.
std::function<void()>& archive_hook() {
  static std::function<void()> hook;
  return hook;
}

// One read of db_config.json: the record, or what makes it unparsable (written by another process, so
// a link, a FIFO, a device or a huge file at its name is unparsable too), or a read error.
struct ConfigRead {
  // Set exactly when parsing succeeded; otherwise `fault` holds the reason.
  std::optional<DbConfig> config;
  std::string fault;
};

Result<ConfigRead> read_db_config(const fs::path& path) {
  auto read = util::read_peer_file(path);
  if (!read) {
    // A refusal counts as a broken record, which load_db_config() may archive; other errors fail
    // the load and leave the file alone.
    if (auto refused = util::peer_file_refusal(read.error())) return ConfigRead{std::nullopt, std::string(*refused)};
    return fail(fmt::format("读取数据库配置失败: {}", std::strerror(read.error())));
  }
  // Invalid UTF-8 is reported as a read error, not as a fault, so such a file is never archived or
  // replaced by defaults.
  if (!util::utf8::valid(*read)) return fail("读取数据库配置失败: stream did not contain valid UTF-8");
  auto parsed = parse_db_config(*read);
  if (!parsed) return ConfigRead{std::nullopt, parsed.error()};
  return ConfigRead{std::move(*parsed), {}};
}

}  // namespace

void set_db_config_archive_hook(std::function<void()> hook) {
  std::lock_guard guard(archive_hook_mutex());
  archive_hook() = std::move(hook);
}

Result<DbConfig> load_db_config(const framework::App& app) {
  auto path = db_config_path(app);
  if (!path) return fail(path.error());
  if (!util::entry_exists(*path)) return DbConfig{};
  auto first = read_db_config(*path);
  if (!first) return fail(first.error());
  if (first->config) return std::move(*first->config);
  std::function<void()> hook;
  {
    // The hook is copied out so that it runs without this mutex; a hook that called
    // set_db_config_archive_hook() would otherwise deadlock.
    std::lock_guard guard(archive_hook_mutex());
    hook = archive_hook();
  }
  if (hook) hook();
  // Every writer replaces the file under lock_db_config(): read again under it, so that a file
  // replaced since the first read is used, never archived as the broken one.
  auto lock = lock_db_config();
  // Another thread may have archived the file between the two reads.
  if (!util::entry_exists(*path)) return DbConfig{};
  auto again = read_db_config(*path);
  if (!again) return fail(again.error());
  if (again->config) return std::move(*again->config);
  // Defaults are returned whether or not the rename worked. If it failed, the broken file remains
  // and the next load takes this path again.
  if (auto archived = archive_corrupt_file(*path))
    util::log_line(
        fmt::format("[db_config] 配置解析失败（{}），已归档为 {}，回退默认配置", again->fault, archived->string()));
  else
    util::log_line(fmt::format("[db_config] 配置解析失败（{}），回退默认配置", again->fault));
  return DbConfig{};
}

// `step` matters only when `rc` is nonzero: a failed rename is reported against the target, any
// other step against the temporary file.
Status replacement_status(int rc, util::ReplaceStep step, const fs::path& tmp, const fs::path& target) {
  if (rc == 0) return {};
  if (step == util::ReplaceStep::Rename)
    return fail(fmt::format("原子替换文件失败 ({}): {}", target.string(), std::strerror(rc)));
  return fail(fmt::format("写入临时文件失败 ({}): {}", tmp.string(), std::strerror(rc)));
}

Status write_file_atomic(const fs::path& target, std::string_view bytes) {
  // Used only for the error text; replace_file() is not given this name.
  fs::path tmp = target;
  tmp += ".tmp";
  // A temporary left by a failure stays for the start-up sweep, which takes it under lock_db_config().
  util::ReplaceStep step{};
  const int rc = util::replace_file(target, bytes,
                                    {.durability = util::Durability::Durable,
                                     .mode = 0666,
                                     .keep_temp_on_failure = true,
                                     .failed_step = &step});
  return replacement_status(rc, step, tmp, target);
}

// Takes no lock itself: hold lock_db_config() from the load to this call, or a concurrent change
// can be lost.
Status save_db_config(const framework::App& app, const DbConfig& config) {
  auto path = db_config_path(app);
  if (!path) return fail(path.error());
  // A first save on a fresh installation must not fail for want of the configuration directory.
  std::error_code ec;
  // The error code is not checked, because a directory that is still missing makes the write below
  // fail with its own message.
  fs::create_directories(path->parent_path(), ec);
  return write_file_atomic(*path, serialize_db_config(config));
}

// End-to-end mode wins over a recorded directory. With config_dir "/c" and "/data" recorded, the
// result is "/c/e2e" in that mode and "/data" otherwise; with nothing recorded it is "/c".
fs::path resolve_db_dir(const fs::path& config_dir, const std::optional<std::string>& recorded) {
  if (config::is_e2e_mode()) return config_dir / "e2e";
  if (recorded) return fs::path(*recorded);
  return config_dir;
}

Result<fs::path> resolve_db_directory(const framework::App& app) {
  auto config = load_db_config(app);
  if (!config) return fail(config.error());
  auto dir = app.config_dir();
  if (!dir) return fail(dir.error());
  return resolve_db_dir(*dir, config->db_dir);
}

Result<fs::path> db_file_path(const framework::App& app) {
  auto dir = resolve_db_directory(app);
  if (!dir) return dir;
  std::string text = dir->native();
  // Both "/data" and "/data/" give "/data/quillmere.db".
  if (!text.ends_with('/')) text += '/';
  return fs::path(text + "quillmere.db");
}

Result<std::string> db_connection_string(const framework::App& app) {
  auto path = db_file_path(app);
  if (!path) return fail(path.error());
  fs::path parent = path->parent_path();
  struct stat st {};
  // stat follows links, so a linked directory counts as present and nothing is created.
  if (!parent.empty() && ::stat(parent.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(std::strerror(ec.value()));
  }
  return "sqlite:" + util::utf8::lossy(path->native());
}

// The lock spans load and save, so of two concurrent first calls the second finds the id the first
// one stored. A new id is returned only once it has been saved.
Result<std::string> get_or_create_device_id(const framework::App& app) {
  auto lock = lock_db_config();
  auto config = load_db_config(app);
  if (!config) return fail(config.error());
  if (config->device_id) return *config->device_id;
  std::string id = fmt::format("device-{}", now_unix_ms());
  config->device_id = id;
  if (auto saved = save_db_config(app, *config); !saved) return fail(saved.error());
  return id;
}

// Callers must expect nullptr, which is also the answer when the SQL facility has no state in
// `app`.
std::shared_ptr<db::Pool> get_database_pool(const framework::App& app, std::string_view key) {
  auto instances = app.state<framework::sql::DbInstances>();
  return instances ? instances->get(key) : nullptr;
}

// DatabaseFileOperation calls this after its gate is in place, so pools are closed while the file
// operation is already announced.
void disconnect_database(const framework::App& app) {
  if (auto instances = app.state<framework::sql::DbInstances>()) instances->close_all();
}

void register_commands(dispatch::Registry& registry) {
  using nlohmann::json;
  registry.add({"get_db_connection_string", dispatch::Run::Async, {},
                [](const framework::Invocation& call, const dispatch::Args&) -> Result<json> {
                  // Unlike the two commands below, this one can create the database's parent
                  // directory.
                  auto key = db_connection_string(call.app());
                  if (!key) return fail(key.error());
                  return json(*key);
                }});
  registry.add({"get_db_directory", dispatch::Run::Async, {},
                [](const framework::Invocation& call, const dispatch::Args&) -> Result<json> {
                  auto dir = resolve_db_directory(call.app());
                  if (!dir) return fail(dir.error());
                  // JSON text must be UTF-8, and nlohmann::json throws by default when it
                  // serializes a string that is not, so such a path becomes an ordinary error
                  // here.
                  if (!util::utf8::valid(dir->native())) return fail("无法解析数据库目录");
                  return json(dir->native());
                }});
  registry.add({"get_db_path", dispatch::Run::Async, {},
                [](const framework::Invocation& call, const dispatch::Args&) -> Result<json> {
                  auto path = db_file_path(call.app());
                  if (!path) return fail(path.error());
                  if (!util::utf8::valid(path->native())) return fail("无法解析数据库路径");
                  return json(path->native());
                }});
}

}  // namespace quillmere::taskdata
