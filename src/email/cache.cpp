// The raw-message cache.
#include "email/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "util/ascii.hpp"
#include "util/log.hpp"

namespace quillmere::email {

namespace fs = std::filesystem;

// Unsigned arithmetic wraps modulo 2^64, which the hash relies on, and empty input returns the
// starting value unchanged. Results name folders on disk, so any change here orphans the messages
// already cached.
std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  // Reading as unsigned char keeps bytes from 0x80 up from being sign-extended into the upper bits
  // where char is signed.
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// Zero-padded hex turns any key, even a folder name containing "/", into one path component of
// fixed length.
std::string fnv_hex(std::string_view bytes) { return fmt::format("{:016x}", fnv1a64(bytes)); }

// Must stay in step with cache_folder and the file name built in fetch_raw_cached, which spell the
// same layout relative to the data directory.
fs::path cache_file_path(const fs::path& data_dir, std::string_view account_key, std::string_view folder,
                         std::uint32_t uidvalidity, std::uint32_t uid) {
  return data_dir / "email_cache" / fnv_hex(account_key) / fnv_hex(folder) / std::to_string(uidvalidity) /
         (std::to_string(uid) + ".eml");
}

namespace {

constexpr std::string_view kTag = "[imap]";

// The folder of one message's file, relative to the data directory.
fs::path cache_folder(std::string_view account_key, std::string_view folder, std::uint32_t uidvalidity) {
  return fs::path("email_cache") / fnv_hex(account_key) / fnv_hex(folder) / std::to_string(uidvalidity);
}

template <class Visit>
void walk(const framework::ContainedDir& dir, const Visit& visit) {
  for (const auto& e : dir.list()) {
    if (e.type == framework::DirEntry::Type::Dir) {
      // A subfolder that cannot be opened is skipped and the walk goes on with its siblings.
      if (auto sub = dir.sub(e.name)) walk(*sub, visit);
    } else if (e.type == framework::DirEntry::Type::File) {
      visit(dir, e);
    }
  }
}

// A suffix no other write of this process uses: two fetches of one message never share a temporary.
std::string unique_temporary_suffix() {
  static std::atomic<std::uint64_t> counter{0};
  // The pid separates processes and the atomic counter separates threads; is_cache_temporary must
  // keep recognising this shape.
  return fmt::format(".tmp-{}-{}", ::getpid(), counter.fetch_add(1));
}

}  // namespace

void walk_cache_files(const fs::path& dir, std::vector<CacheFile>& out) {
  auto root = framework::ContainedDir::open_logged(kTag, dir.parent_path(), dir.filename());
  if (!root) return;
  walk(*root, [&](const framework::ContainedDir& in, const framework::DirEntry& e) {
    // Times before the epoch become 0, so trimming takes those files first.
    out.push_back({in.path() / e.name, e.size, e.mtime_ms > 0 ? static_cast<std::uint64_t>(e.mtime_ms) : 0});
  });
}

void sort_cache_files(std::vector<CacheFile>& files) {
  std::stable_sort(files.begin(), files.end(),
                   [](const CacheFile& a, const CacheFile& b) { return a.mtime_ms < b.mtime_ms; });
}

// The gap between the bounds keeps trimming from running on every write. With bounds 200 and 160,
// a total of 210 and oldest files of 30, 15 and 10, the total goes 180, 165, 155 and stops.
void trim_cache(const fs::path& cache_root, std::uint64_t above, std::uint64_t to) {
  std::vector<CacheFile> files;
  walk_cache_files(cache_root, files);
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  if (total <= above) return;
  sort_cache_files(files);
  const fs::path base = cache_root.parent_path();
  for (const auto& f : files) {
    if (total <= to) return;
    // Each folder is entered again from the root, so one swapped for a link meanwhile is refused.
    auto folder = framework::ContainedDir::open_logged(kTag, base, f.path.parent_path().lexically_relative(base));
    // Only a successful removal lowers the total, so a file that cannot be deleted makes newer
    // ones go instead.
    if (folder && folder->remove_file(f.path.filename().native()) == 0) total -= std::min(total, f.size);
  }
}

// For "7.eml.tmp-4242-0" the mark is at 1 and the rest "4242-0" splits at its first dash; "7.eml"
// has no mark and is kept.
bool is_cache_temporary(std::string_view name) {
  constexpr std::string_view kMark = ".eml.tmp-";
  const std::size_t mark = name.find(kMark);
  if (mark == std::string_view::npos || !util::all_ascii_digits(name.substr(0, mark))) return false;
  std::string_view rest = name.substr(mark + kMark.size());
  const std::size_t dash = rest.find('-');
  return dash != std::string_view::npos && util::all_ascii_digits(rest.substr(0, dash)) && util::all_ascii_digits(rest.substr(dash + 1));
}

void remove_cache_temporaries(const fs::path& data_dir) {
  auto root = framework::ContainedDir::open_logged(kTag, data_dir, "email_cache");
  if (!root) return;
  walk(*root, [](const framework::ContainedDir& in, const framework::DirEntry& e) {
    if (is_cache_temporary(e.name)) (void)in.remove_unused_temporary(e.name);
  });
}

// A cache hit returns without using the session; a miss, an unreadable file or a refused folder
// falls through to the server.
Result<std::string> fetch_raw_cached(const CacheContext& ctx, ImapSession& session, std::uint32_t current_uidvalidity,
                                     std::uint32_t uid, bool peek) {
  const fs::path below = cache_folder(ctx.account_key, ctx.folder, current_uidvalidity);
  const std::string name = std::to_string(uid) + ".eml";
  // A folder of the tree that is a link leaves the cache out of this fetch altogether.
  bool refused = false;
  // A UID identifies a message only within one UIDVALIDITY, so a caller with an outdated or absent
  // value gets no cached copy.
  if (ctx.data_dir && ctx.known_uidvalidity && *ctx.known_uidvalidity == current_uidvalidity) {
    auto dir = framework::ContainedDir::open(*ctx.data_dir, below);
    if (dir) {
      // An empty file counts as a miss.
      if (auto cached = dir->read_file(name, std::numeric_limits<std::uint64_t>::max() - 1); cached && !cached->empty())
        return std::move(*cached);
    } else if (dir.error().kind != framework::DirError::Kind::Missing) {
      util::log_line(fmt::format("{} {}（跳过缓存）", kTag, dir.error().text()));
      refused = true;
    }
  }
  // BODY.PEEK[] leaves the message's \Seen flag alone, while RFC822 sets it.
  auto fetched = fetch_message_body(session, uid, peek ? "BODY.PEEK[] FLAGS" : "RFC822 FLAGS");
  if (!fetched) return fail(fetched.error());
  // The known UIDVALIDITY is not consulted for storing: the path carries the current one, so a
  // later call that knows it can hit.
  if (ctx.data_dir && !refused) {
    auto dir = framework::ContainedDir::open(*ctx.data_dir, below, 0700);
    if (!dir) {
      if (dir.error().kind == framework::DirError::Kind::Link)
        util::log_line(fmt::format("{} {}（跳过缓存）", kTag, dir.error().text()));
    } else if (dir->write_replace(name, fetched->raw, {.mode = 0600, .temp_name = name + unique_temporary_suffix()}) == 0) {
      trim_cache(*ctx.data_dir / "email_cache");
    }
  }
  // Failing to store the message does not fail the fetch.
  return std::move(fetched->raw);
}

}  // namespace quillmere::email
