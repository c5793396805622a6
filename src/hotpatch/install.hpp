// Installs a patch archive (a zip in memory): unpacks it into "staging", verifies it against its own file
// manifest, stores the launch signature beside it, swaps it into "current" (the previous patch passing
// through "trash") and marks it applied and pending. It takes effect at the next start. Until the record
// names the new patch, "trash" keeps the previous one for the boot decision to put back after a kill.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/contained_dir.hpp"
#include "util/result.hpp"

namespace quillmere::hotpatch {

// Bounds checked before anything is allocated: an archive may declare far more than it holds.
inline constexpr std::size_t kMaxEntries = 10000;
inline constexpr std::uint64_t kMaxEntryBytes = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{512} << 20;

// Installs are serialised. Only stored and deflated entries without encryption are read; every file
// entry becomes a plain file (no modes, times or links); a later entry of the same path replaces an
// earlier one.
Status install_patch_archive(const framework::App& app, std::string_view version,
                             const std::optional<std::string>& manifest_signature, std::string_view archive);

// Opens `archive` and writes its entries below the open folder `staging`, nothing elsewhere, each file
// and folder flushed.
Status unpack_archive(std::string_view archive, const framework::ContainedDir& staging);

}  // namespace quillmere::hotpatch
