/*
 * Changes which directory the task database is used from, either by copying the files or by only
 * recording a new place. The copying pair takes a DatabaseFileOperation, copies, and then updates
 * the configuration, so a failed copy leaves the configuration naming the old place. The recording
 * pair first requires a database file at the destination. A reset clears the recorded directory,
 * and the default is quillmere.db in the configuration directory.
 */
#include "taskdata/relocation.hpp"

#include <sys/stat.h>

#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "taskdata/db_files.hpp"
#include "taskdata/db_location.hpp"
#include "taskdata/db_paths.hpp"
#include "taskdata/leftovers.hpp"

namespace quillmere::taskdata {

namespace fs = std::filesystem;

namespace {

// Does nothing when the path exists. Otherwise missing parents are created too, and the error text
// comes from the system error number.
Status make_directory(const fs::path& dir) {
  if (file_exists(dir)) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("创建目录失败 ({}): {}", dir.string(), std::strerror(ec.value())));
  return {};
}

// Copies the database from `from` to `to` (the caller holds the file operation); a database already at
// `to` is kept beside it.
Status move_database(const fs::path& from, const fs::path& to) {
  // Both directories are cleared of leftovers before either file is tested or copied.
  remove_leftovers(from.parent_path());
  remove_leftovers(to.parent_path());
  // The copy is kept only if there is a source to replace the target. If keeping it fails, the
  // move stops with the target still in place.
  if (file_exists(from) && file_exists(to)) {
    auto kept = keep_database_copy(to, to.parent_path() / fmt::format("quillmere.db.bak.{}", unix_secs_now()));
    if (!kept) return fail(fmt::format("迁移数据库文件失败: {}", kept.error()));
  }
  if (auto copied = copy_database_files(from, to); !copied) return fail(fmt::format("迁移数据库文件失败: {}", copied.error()));
  return {};
}

}  // namespace

Status set_db_directory(const framework::App& app, std::string_view path) {
  if (path.empty() || !path.starts_with('/')) return fail(fmt::format("目录必须为绝对路径: {}", path));
  auto current = resolve_db_directory(app);
  if (!current) return fail(current.error());
  auto config_dir = app.config_dir();
  if (!config_dir) return fail(fmt::format("无法获取应用配置目录: {}", config_dir.error()));
  // The path is accepted under either of two roots: the directory in use now or, failing that, the
  // configuration directory.
  auto target = ensure_path_within(current->native(), path);
  if (!target) target = ensure_path_within(config_dir->native(), path);
  if (!target) return fail(fmt::format("目录不在允许的应用数据目录内: {}", path));
  const fs::path dir(*target);
  // The directory is created only after the check against the roots, so a refused path leaves
  // nothing behind on disk.
  if (auto made = make_directory(dir); !made) return made;
  auto old_path = db_file_path(app);
  if (!old_path) return fail(old_path.error());
  const fs::path new_path = dir / "quillmere.db";
  // The same file under another name (a linked directory) is no move at all.
  if (same_file(*old_path, new_path)) return {};
  // Held until the new location is recorded: a load meanwhile would reopen the old file.
  DatabaseFileOperation operation(app);
  if (auto moved = move_database(*old_path, new_path); !moved) return moved;
  // Records the text as the caller gave it, while the copy went to the checked form in `target`.
  return update_db_config(app, [&](DbConfig& config) { config.db_dir = std::string(path); });
}

// Unlike set_db_directory, this takes any absolute directory and copies nothing. The path is
// normalized first, and the normalized form is what gets tested, though the caller's text is
// recorded.
Status set_db_directory_path(const framework::App& app, std::string_view path) {
  auto normal = normalize_path_lexically(path);
  if (!normal) return fail(fmt::format("目录路径包含非法的上级目录成分（..）: {}", path));
  if (normal->empty() || !normal->starts_with('/')) return fail(fmt::format("目录必须为绝对路径: {}", path));
  const fs::path dir(*normal);
  if (auto made = make_directory(dir); !made) return made;
  const fs::path file = dir / "quillmere.db";
  if (!file_exists(file)) return fail("目标数据库文件不存在，请先使用 VACUUM INTO 迁移数据");
  // The open database's header is known good; reading it here would drop SQLite's locks on it.
  if (!is_open_pool_file(app, file)) {
    if (auto header = check_sqlite_header(file); !header) return header;
  }
  return update_db_config(app, [&](DbConfig& config) { config.db_dir = std::string(path); });
}

Status reset_db_directory(const framework::App& app) {
  auto current = db_file_path(app);
  if (!current) return fail(current.error());
  auto config_dir = app.config_dir();
  if (!config_dir) return fail(fmt::format("无法获取应用配置目录: {}", config_dir.error()));
  const fs::path default_path = *config_dir / "quillmere.db";
  // Copying a file onto itself is avoided: when the database is already at the default place, the
  // call succeeds without moving anything.
  if (same_file(*current, default_path)) return {};
  // Lives until the function has returned its result, so the configuration update below is covered
  // as well as the copy.
  DatabaseFileOperation operation(app);
  if (auto moved = move_database(*current, default_path); !moved) return moved;
  return update_db_config(app, [](DbConfig& config) { config.db_dir.reset(); });
}

Status reset_db_directory_path(const framework::App& app) {
  auto config_dir = app.config_dir();
  if (!config_dir) return fail(fmt::format("无法获取应用配置目录: {}", config_dir.error()));
  // Clearing the setting without a file there would point the application at a database that does
  // not exist.
  if (!file_exists(*config_dir / "quillmere.db")) return fail("默认位置数据库文件不存在，请先使用 VACUUM INTO 迁移数据");
  return update_db_config(app, [](DbConfig& config) { config.db_dir.reset(); });
}

void register_relocation_commands(dispatch::Registry& registry) {
  using nlohmann::json;
  // Shared by the four handlers: success becomes a JSON null, failure keeps its text. It captures
  // nothing, so each handler holds its own copy.
  auto answer = [](const Status& s) -> Result<json> {
    if (!s) return fail(s.error());
    return nullptr;
  };
  registry.add({"set_db_directory", dispatch::Run::Async, {dispatch::required("path", dispatch::ArgType::String)},
                [answer](const framework::Invocation& call, const dispatch::Args& args) -> Result<json> {
                  return answer(set_db_directory(call.app(), args.get<std::string>("path")));
                }});
  registry.add({"set_db_directory_path", dispatch::Run::Async, {dispatch::required("path", dispatch::ArgType::String)},
                [answer](const framework::Invocation& call, const dispatch::Args& args) -> Result<json> {
                  return answer(set_db_directory_path(call.app(), args.get<std::string>("path")));
                }});
  registry.add({"reset_db_directory", dispatch::Run::Async, {},
                [answer](const framework::Invocation& call, const dispatch::Args&) -> Result<json> {
                  return answer(reset_db_directory(call.app()));
                }});
  registry.add({"reset_db_directory_path", dispatch::Run::Async, {},
                [answer](const framework::Invocation& call, const dispatch::Args&) -> Result<json> {
                  return answer(reset_db_directory_path(call.app()));
                }});
}

}  // namespace quillmere::taskdata
