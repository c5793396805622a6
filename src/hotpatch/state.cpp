/*
 * Keeps the hot-patch folder: the record in state.json, the log, and the move of a rejected patch
 * into quarantine. The record is read whole, changed in memory by the caller and replaced whole by
 * write_state. Neither read_state nor write_state locks, so a caller holds Coordination's state
 * lock across the pair, as the crash guard does. What the current start serves is kept apart from
 * the record, in the BootState that boot_state_snapshot copies. Writes, moves and removals go
 * through ContainedDir.
 */
#include "hotpatch/state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <vector>
#include <system_error>

#include <fmt/format.h>

#include "config/main_mode.hpp"
#include "util/file_io.hpp"
#include "util/json_record.hpp"
#include "util/json_writer.hpp"
#include "hotpatch/manifest.hpp"

namespace quillmere::hotpatch {

namespace fs = std::filesystem;

namespace {

// 512 KiB. The size is tested before a line is added, so the log may end somewhat above it until
// the next call rotates it.
constexpr std::uintmax_t kLogRotateBytes = 524288;

std::string local_time(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buffer[64];
  // strftime returns 0 when the result does not fit, which would give an empty text; the two
  // formats used here need 19 and 15 characters of the 64.
  std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
  return std::string(buffer, n);
}

Result<HotpatchState> state_from(std::string_view text) {
  auto root = util::strict_json::read_tree(text);
  if (!root) return std::unexpected(root.error());
  auto record = util::strict_json::Record::open(*root, "struct HotpatchState",
                                   {"applied_version", "pending", "boot_count_since_confirm", "banned_patch_version"});
  if (!record) return std::unexpected(record.error());
  HotpatchState out;
  auto applied = record->optional_string("applied_version");
  if (!applied) return std::unexpected(applied.error());
  auto pending = record->optional_bool("pending");
  if (!pending) return std::unexpected(pending.error());
  // The limit matches the 32-bit field, so the cast below loses nothing.
  auto count = record->optional_u64("boot_count_since_confirm", UINT32_MAX);
  if (!count) return std::unexpected(count.error());
  auto banned = record->optional_string("banned_patch_version");
  if (!banned) return std::unexpected(banned.error());
  out.applied_version = std::move(*applied);
  out.pending = pending->value_or(false);
  out.boot_count_since_confirm = static_cast<std::uint32_t>(count->value_or(0));
  out.banned_patch_version = std::move(*banned);
  return out;
}

// An absent text as null, a present one byte for byte.
std::string optional_text(const std::optional<std::string>& text) {
  // null and an empty string stay distinct in the record: an absent version is not a version with
  // no characters.
  if (!text) return "null";
  std::string out;
  util::strict_json::append_string(out, *text);
  return out;
}

}  // namespace

std::optional<fs::path> hotpatch_root(const framework::App& app) {
  auto data = app.data_dir();
  if (!data) return std::nullopt;
  fs::path root = *data;
  if (config::is_e2e_mode()) root /= "e2e";
  return root / "hotpatch";
}

std::optional<framework::ContainedDir> open_patch_root(const framework::App& app, bool create) {
  auto data = app.data_dir();
  if (!data) return std::nullopt;
  // The same place that hotpatch_root names, split into the data folder and the part below it. The
  // two must change together, or the log and quarantine would part from the record.
  const fs::path below = config::is_e2e_mode() ? fs::path("e2e") / "hotpatch" : fs::path("hotpatch");
  return framework::ContainedDir::open_logged("[hotpatch]", *data, below,
                                              create ? std::optional<mode_t>(0777) : std::nullopt);
}

void remove_install_leftovers(const framework::App& app) {
  Coordination& shared = coordination(app);
  // The install lock is taken before the state lock and held to the end, so staging and trash are
  // not removed under an install that holds it. Code that needs both locks must keep this order,
  // or two threads can block each other.
  std::lock_guard install(shared.install);
  auto root = open_patch_root(app);
  if (!root) return;
  {
    // Every write of the record holds the state lock from its temporary's creation to its rename.
    std::lock_guard state(shared.state);
    if (shared.before_leftover_removal) shared.before_leftover_removal();
    (void)root->remove_unused_temporary("state.json.tmp");
  }
  std::vector<std::string> names = {"staging"};
  // "trash" is removed only while "current" is a directory; without one it is left where it is.
  if (auto current = root->stat("current"); current && current->type == framework::DirEntry::Type::Dir)
    names.push_back("trash");
  for (const auto& name : names) {
    if (!root->stat(name)) continue;
    if (int rc = root->remove_tree(name); rc == 0)
      append_log(app, fmt::format("已清理中断安装留下的 {}", name));
  }
}

// Any fault in the text gives the default record as a whole; no field is salvaged from a partly
// valid one.
HotpatchState parse_state(std::string_view text) {
  auto state = state_from(text);
  return state ? *state : HotpatchState{};
}

HotpatchState read_state(const fs::path& root) {
  auto bytes = read_whole_file(root / "state.json");
  // A missing or unreadable file reads as the default record, so a first start needs no special
  // case.
  if (!bytes) return {};
  return parse_state(*bytes);
}

std::string serialize_state(const HotpatchState& state) {
  // Doubled braces are fmt's escape for a single one. The four names must match the list in
  // state_from, or a written record would not read back.
  return fmt::format(R"({{"applied_version":{},"pending":{},"boot_count_since_confirm":{},"banned_patch_version":{}}})",
                     optional_text(state.applied_version), state.pending ? "true" : "false",
                     state.boot_count_since_confirm, optional_text(state.banned_patch_version));
}

Status write_state(const fs::path& root, const HotpatchState& state) {
  // The root's own level is entered without following a link: the record never replaces a user's file.
  auto dir = framework::ContainedDir::open(root.parent_path(), root.filename(), 0777);
  if (!dir) return fail(fmt::format("创建热更目录失败: {}", dir.error().text()));
  std::string bytes;
  try {
    bytes = serialize_state(state);
  } catch (const std::exception& e) {
    return fail(fmt::format("state 序列化失败: {}", e.what()));
  }
  // Flushed with its folder: a power loss must neither leave an empty record (that would drop a ban)
  // nor bring back the one before.
  if (int rc = dir->write_replace("state.json", bytes, {.durability = util::Durability::Durable, .mode = 0666}); rc != 0)
    return fail(fmt::format("写 state 临时文件失败: {}", util::errno_text(rc)));
  return {};
}

void append_log(const framework::App& app, std::string_view message) {
  // By name in the root entered without following a link: the rotation never replaces a user's file.
  auto root = open_patch_root(app, true);
  if (!root) return;
  if (auto log = root->stat("hotpatch.log"); log && log->size > kLogRotateBytes)
    (void)root->rename("hotpatch.log", "hotpatch.log.old");
  std::string line = fmt::format("[{}] {}\n", local_time("%Y-%m-%d %H:%M:%S"), message);
  // Opened by name after the rotation, so O_CREAT starts a new log when the old one was just
  // renamed. Failures here are dropped: logging must not stop the work it reports.
  auto fd = root->open_file("hotpatch.log", O_WRONLY | O_CREAT | O_APPEND, 0666);
  if (!fd) return;
  (void)util::write_all(fd->get(), line);
}

// Moves "current" to quarantine under its version and the local time. Only the `state` in memory
// is changed; the caller compares and writes it, as the crash guard does.
void quarantine_current(const framework::App& app, const fs::path& root, HotpatchState& state,
                        std::string_view reason) {
  const fs::path current = root / "current";
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link named "current" still counts as
  // present.
  if (!fs::exists(fs::symlink_status(current, ec))) return;
  auto manifest = read_patch_manifest(current);
  // The name comes from the manifest in the folder, not from the record, which may name another
  // patch.
  std::string name = manifest ? manifest->version : "unknown";
  const std::string moved = fmt::format("{}-{}", name, local_time("%Y%m%d-%H%M%S"));
  const fs::path target = root / "quarantine" / moved;
  // Both folders are entered without following a link: the patch never moves into a linked folder.
  auto patch_root = open_patch_root(app);
  if (!patch_root) return;
  auto quarantine = patch_root->sub("quarantine", 0777);
  if (!quarantine || patch_root->rename_to("current", *quarantine, moved) != 0) return;
  // Reached only after a successful move, and cleared only when the record names the patch that
  // was moved; with "unknown" a recorded version normally stays.
  if (state.applied_version == name) state.applied_version.reset();
  append_log(app, fmt::format("补丁已隔离({}): {} -> {}", reason, name, target.string()));
}

BootSnapshot boot_state_snapshot(const framework::App& app) {
  auto boot = app.state<BootState>();
  if (!boot) return {};
  // Both fields are copied under one lock, so the version and the active flag belong together.
  std::lock_guard lock(boot->mutex);
  return {boot->patch_version, boot->active};
}

Coordination& coordination(const framework::App& app) {
  auto existing = app.state<Coordination>();
  // The reference outlives this local pointer only because the app keeps the object, so it must
  // not be used after the app lets go of it.
  if (existing) return *existing;
  app.manage(std::make_shared<Coordination>());
  return *app.state<Coordination>();
}

}  // namespace quillmere::hotpatch
