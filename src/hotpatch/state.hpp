// The patch root and what it holds: the state record ("state.json"), the patch log ("hotpatch.log"), the
// move of the installed patch into quarantine, and the process's boot state.
//
// Every read-modify-write of "state.json" in this process holds state_lock(app), and installs hold
// install_lock(app) (order: install lock, then state lock): without them an install on a worker thread
// and the crash guard or a state command on the main thread could each write back a stale copy and lose
// the other's change (for example the pending mark of a fresh install). Both are held only for short file
// work, never across a download.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/contained_dir.hpp"
#include "util/result.hpp"

namespace quillmere::hotpatch {

inline constexpr std::string_view kPatchOrigin = "http://hotpatch.localhost";
inline constexpr std::string_view kPatchEntry = "http://hotpatch.localhost/index.html";

struct HotpatchState {
  std::optional<std::string> applied_version;
  bool pending = false;
  std::uint32_t boot_count_since_confirm = 0;
  std::optional<std::string> banned_patch_version;

  bool operator==(const HotpatchState&) const = default;
};

// Which front end this process serves; registered once by the boot decision.
struct BootState {
  std::mutex mutex;
  std::optional<std::string> patch_version;
  bool active = false;
};

struct BootSnapshot {
  std::optional<std::string> patch_version;
  bool active = false;
};

// The data directory's "hotpatch" ("e2e/hotpatch" in test mode); nothing without a data home.
std::optional<std::filesystem::path> hotpatch_root(const framework::App& app);

// The patch root entered from the data directory without following a link at any level (made when
// asked); a link there is refused and logged, and the caller leaves the patch files alone.
std::optional<framework::ContainedDir> open_patch_root(const framework::App& app, bool create = false);

// At start, under the install lock: "staging" and "state.json.tmp" (this one under the state lock too)
// that a killed install or write left, and "trash" when "current" stands (without it the old patch in
// "trash" is all there is, and stays).
void remove_install_leftovers(const framework::App& app);

// Defaults on any failure: a missing file, a parse error, a count outside 32 bits, trailing text.
HotpatchState read_state(const std::filesystem::path& root);
HotpatchState parse_state(std::string_view text);
// One compact object, the four keys in order, null for an absent version.
std::string serialize_state(const HotpatchState& state);
// Via "state.json.tmp" (flushed to disk) and one rename.
Status write_state(const std::filesystem::path& root, const HotpatchState& state);

// One "[%Y-%m-%d %H:%M:%S] message" line; a log above 512 KiB moves to "hotpatch.log.old" first.
void append_log(const framework::App& app, std::string_view message);

// Moves "current" to "quarantine/<version or unknown>-<local time>", clears `state.applied_version` when
// it names the moved patch and logs the move. A missing "current" or a failed move changes nothing.
void quarantine_current(const framework::App& app, const std::filesystem::path& root, HotpatchState& state,
                        std::string_view reason);

BootSnapshot boot_state_snapshot(const framework::App& app);

// Process-wide coordination of the patch code (one app per process).
struct Coordination {
  std::mutex state;
  std::mutex install;
  std::atomic<bool> boot_counted{false};  // the crash guard has counted this start
  // Tests only: run by the start-up sweep under both locks, just before it removes "state.json.tmp".
  std::function<void()> before_leftover_removal;
};
Coordination& coordination(const framework::App& app);

// Reads, changes and writes the state under the state lock; `change` answers false to skip the write.
template <class Change>
Status update_state(const framework::App& app, const std::filesystem::path& root, Change&& change) {
  std::lock_guard lock(coordination(app).state);
  HotpatchState state = read_state(root);
  if (!change(state)) return {};
  return write_state(root, state);
}

}  // namespace quillmere::hotpatch
