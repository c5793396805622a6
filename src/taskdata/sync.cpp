#include "taskdata/sync.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "taskdata/db_files.hpp"
#include "taskdata/db_location.hpp"
#include "taskdata/db_paths.hpp"
#include "taskdata/leftovers.hpp"
#include "taskdata/sync_lock.hpp"
#include "util/file_io.hpp"
#include "util/log.hpp"
#include "util/strict_json.hpp"
#include "util/utf8.hpp"

namespace quillmere::taskdata {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecord = "struct SyncMeta";

std::optional<fs::path> meta_path(const framework::App& app, std::string* error) {
  auto dir = resolve_db_directory(app);
  if (!dir) {
    *error = dir.error();
    return std::nullopt;
  }
  return *dir / kSyncMetaFile;
}

Status copy_failed(std::string_view prefix, const Status& copy) {
  return fail(fmt::format("{}{}", prefix, copy.error()));
}

}  // namespace

Result<SyncMeta> parse_sync_meta(std::string_view text) {
  auto object = util::strict_json::parse_object(text, kRecord);
  if (!object) return fail(object.error());
  SyncMeta meta;
  // Type faults in document order, then missing fields in declaration order.
  for (const auto& m : object->members) {
    if (m.key == "last_write_at" || m.key == "version") {
      auto v = util::strict_json::i64_value(m);
      if (!v) return fail(v.error());
      (m.key == "version" ? meta.version : meta.last_write_at) = *v;
    } else if (m.key == "last_write_by") {
      if (!m.value.is_string()) return fail(util::strict_json::type_error(m, "a string"));
      meta.last_write_by = m.value.get<std::string>();
    }
  }
  for (std::string_view key : {"last_write_at", "last_write_by", "version"}) {
    if (!object->find(key)) {
      return fail(util::strict_json::missing_field(key, object->end.line, object->end.column));
    }
  }
  return meta;
}

std::string serialize_sync_meta(const SyncMeta& meta) {
  return util::strict_json::write_flat_object({{"last_write_at", meta.last_write_at},
                                         {"last_write_by", meta.last_write_by},
                                         {"version", meta.version}});
}

Result<std::optional<SyncMeta>> load_sync_meta(const framework::App& app) {
  std::string error;
  auto path = meta_path(app, &error);
  if (!path) return fail(error);
  if (!util::entry_exists(*path)) return std::optional<SyncMeta>{};
  // A peer writes this file: whatever stands at the name other than a small regular file is unparsable.
  auto read = util::read_peer_file(*path);
  std::string fault;
  if (read) {
    if (!util::utf8::valid(*read)) return fail("读取同步元数据失败: stream did not contain valid UTF-8");
    auto parsed = parse_sync_meta(*read);
    if (parsed) return std::optional<SyncMeta>(*parsed);
    fault = parsed.error();
  } else if (auto refused = util::peer_file_refusal(read.error())) {
    fault = *refused;
  } else {
    return fail(fmt::format("读取同步元数据失败: {}", std::strerror(read.error())));
  }
  if (auto archived = archive_corrupt_file(*path)) {
    util::log_line(fmt::format("[sync_meta] 同步元数据解析失败（{}），已归档为 {}", fault, archived->string()));
  }
  return std::optional<SyncMeta>{};
}

Status save_sync_meta(const framework::App& app, const SyncMeta& meta) {
  std::string error;
  auto path = meta_path(app, &error);
  if (!path) return fail(error);
  return write_shared_file_atomic(*path, serialize_sync_meta(meta));
}

Status bump_sync_metadata(const framework::App& app) {
  // One writer at a time in this process: two records never read the same version.
  auto lock = lock_db_config();
  const std::int64_t now = unix_ms_now();
  auto device = get_or_create_device_id(app);
  if (!device) return fail(device.error());
  auto meta = load_sync_meta(app);
  if (!meta) return fail(meta.error());
  std::int64_t version = 1;
  if (*meta) version = (*meta)->version == std::numeric_limits<std::int64_t>::max() ? (*meta)->version : (*meta)->version + 1;
  if (auto saved = save_sync_meta(app, SyncMeta{now, *device, version}); !saved) return saved;
  return update_db_config(app, [now](DbConfig& config) { config.last_sync_at = now; });
}

nlohmann::ordered_json to_json(const SyncConflictStatus& s) {
  auto opt = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["has_conflict"] = s.has_conflict;
  out["remote_write_at"] = opt(s.remote_write_at);
  out["remote_device"] = opt(s.remote_device);
  out["local_sync_at"] = opt(s.local_sync_at);
  out["locked"] = s.locked;
  out["lock_by"] = opt(s.lock_by);
  out["lock_since"] = opt(s.lock_since);
  return out;
}

Result<SyncConflictStatus> check_sync_conflict(const framework::App& app) {
  auto lock = lock_db_config();
  auto config = load_db_config(app);
  if (!config) return fail(config.error());
  auto meta = load_sync_meta(app);
  if (!meta) return fail(meta.error());
  auto dir = resolve_db_directory(app);
  if (!dir) return fail(dir.error());
  SyncConflictStatus status;
  if (auto held = read_fresh_sync_lock(*dir, unix_secs_now())) {
    status.locked = true;
    status.lock_by = held->device_id;
    std::int64_t ms;
    if (__builtin_mul_overflow(held->timestamp, std::int64_t{1000}, &ms))
      ms = held->timestamp < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    status.lock_since = ms;
  }
  status.local_sync_at = config->last_sync_at;
  if (*meta) {
    status.remote_write_at = (*meta)->last_write_at;
    status.remote_device = (*meta)->last_write_by;
    status.has_conflict = !config->last_sync_at || (*meta)->last_write_at > *config->last_sync_at;
  }
  return status;
}

Status resolve_sync_conflict(const framework::App& app, bool use_remote, const std::optional<std::string>& remote_path) {
  // The pools close first, whatever follows; loads wait until the copies are done.
  DatabaseFileOperation operation(app);
  auto local = db_file_path(app);
  if (!local) return fail(local.error());
  if (remote_path) {
    auto checked = validate_database_file_path(app, *remote_path);
    if (!checked) return fail(checked.error());
    const fs::path remote(*checked);
    remove_leftovers(local->parent_path());
    remove_leftovers(remote.parent_path());
    if (use_remote) {
      if (!file_exists(remote)) return fail(fmt::format("远端数据库不存在: {}", remote.string()));
      // Two names of one file (also through a link): nothing to copy.
      if (!same_file(remote, *local)) {
        if (file_exists(*local)) {
          auto kept = keep_database_copy(*local, local->parent_path() / fmt::format("quillmere.db.conflict.{}", unix_ms_now()));
          if (!kept) return copy_failed("备份本机数据失败: ", kept);
        }
        if (auto copied = copy_database_files(remote, *local); !copied)
          return copy_failed("使用远端数据覆盖本机失败: ", copied);
      }
    } else {
      if (!file_exists(*local)) return fail(fmt::format("本机数据库不存在: {}", local->string()));
      if (!same_file(remote, *local)) {
        fs::path parent = remote.parent_path();
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return fail(fmt::format("创建远端目录失败 ({}): {}", parent.string(), std::strerror(ec.value())));
        if (auto copied = copy_database_files(*local, remote); !copied)
          return copy_failed("使用本机数据覆盖远端失败: ", copied);
      }
    }
  }
  return bump_sync_metadata(app);
}

void register_sync_commands(dispatch::Registry& registry) {
  using nlohmann::json;
  registry.add({"update_sync_metadata", dispatch::Run::Async, {},
                [](const framework::Invocation& call, const dispatch::Args&) -> Result<json> {
                  if (auto bumped = bump_sync_metadata(call.app()); !bumped) return fail(bumped.error());
                  return nullptr;
                }});
  registry.add({"check_sync_conflict", dispatch::Run::Async, {},
                [](const framework::Invocation& call, const dispatch::Args&) -> Result<nlohmann::ordered_json> {
                  auto status = check_sync_conflict(call.app());
                  if (!status) return fail(status.error());
                  return to_json(*status);
                }});
  registry.add({"resolve_sync_conflict", dispatch::Run::Async,
                {dispatch::required("useRemote", dispatch::ArgType::Bool), dispatch::optional("remotePath", dispatch::ArgType::String)},
                [](const framework::Invocation& call, const dispatch::Args& args) -> Result<json> {
                  auto resolved = resolve_sync_conflict(call.app(), args.get<bool>("useRemote"),
                                                        args.opt<std::string>("remotePath"));
                  if (!resolved) return fail(resolved.error());
                  return nullptr;
                }});
}

}  // namespace quillmere::taskdata
