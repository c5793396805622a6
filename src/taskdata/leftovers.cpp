#include "taskdata/leftovers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "config/context.hpp"
#include "framework/contained_dir.hpp"
#include "framework/paths.hpp"
#include "taskdata/db_location.hpp"
#include "util/ascii.hpp"
#include "util/file_io.hpp"
#include "util/siphash.hpp"

namespace quillmere::taskdata {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIdFile = "installation-id";
constexpr std::string_view kMark = ".tmp-";

bool is_hex(std::string_view s, std::size_t size) {
  if (s.size() != size) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::mutex& host_sources_mutex() {
  static std::mutex m;
  return m;
}

HostSources& host_sources() {
  static HostSources sources{{"/etc/machine-id", "/var/lib/dbus/machine-id"}, std::nullopt};
  return sources;
}

HostSources current_host_sources() {
  std::lock_guard guard(host_sources_mutex());
  return host_sources();
}

// The digest of the host name: the host part of temporaries made before the machine id was used, and
// of every one on a system that keeps no machine id.
std::string host_name_digest(const HostSources& sources) {
  std::string name;
  if (sources.host_name) {
    name = *sources.host_name;
  } else {
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof buffer - 1) == 0) name = buffer;
  }
  return fmt::format("{:08x}", static_cast<std::uint32_t>(util::siphash13(0, 0, name)));
}

// The machine id the system keeps (32 hex digits and a line break), which a rename of the host leaves
// as it is; a digest of it under a key of its own, so it never reads as some host name's digest.
std::optional<std::string> machine_id_digest(const HostSources& sources) {
  for (const auto& file : sources.machine_id_files) {
    auto text = util::read_peer_file(file, 64);
    if (!text) continue;
    std::string_view id = *text;
    if (id.ends_with('\n')) id.remove_suffix(1);
    if (!is_hex(id, 32)) continue;
    return fmt::format("{:08x}", static_cast<std::uint32_t>(util::siphash13(0, 1, id)));
  }
  return std::nullopt;
}

std::string host_digest() {
  const HostSources sources = current_host_sources();
  if (auto machine = machine_id_digest(sources)) return *machine;
  return host_name_digest(sources);
}

std::optional<std::string> read_id(const fs::path& file) {
  auto id = util::read_peer_file(file, 32);
  if (!id || !is_hex(*id, 16)) return std::nullopt;
  return std::move(*id);
}

Result<std::string> random_id() {
  unsigned char bytes[8];
  for (std::size_t got = 0; got < sizeof bytes;) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(std::string(std::strerror(n < 0 ? errno : EIO)));
    got += static_cast<std::size_t>(n);
  }
  return util::hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Installed without replacing, so two first starts agree on one id; a file that holds no id is
// replaced. Under lock_db_config(), like the sweep that removes a killed write's temporary
// ("installation-id.tmp").
Result<std::string> installation_id(int& error_number, bool create = true) {
  auto lock = lock_db_config();
  auto dir = framework::app_config_dir(config::context::kIdentifier);
  if (!dir) {
    error_number = ENOENT;
    return fail(dir.error());
  }
  const fs::path file = *dir / std::string(kIdFile);
  if (auto id = read_id(file)) return *id;
  if (!create) {
    error_number = ENOENT;
    return fail(std::string(std::strerror(ENOENT)));
  }
  std::error_code ec;
  fs::create_directories(*dir, ec);
  auto id = random_id();
  if (!id) {
    error_number = EIO;
    return id;
  }
  const int rc = util::replace_file(file, *id,
                                    {.durability = util::Durability::Durable, .mode = 0600, .no_replace = true});
  if (rc == 0) return id;
  if (rc != EEXIST) {
    error_number = rc;
    return fail(std::string(std::strerror(rc)));
  }
  if (auto standing = read_id(file)) return *standing;
  if (auto written = write_file_atomic(file, *id); !written) {
    error_number = EIO;
    return fail(written.error());
  }
  return id;
}

Result<InstallationMark> mark_or_errno(int& error_number, bool create = true) {
  auto id = installation_id(error_number, create);
  if (!id) return fail(id.error());
  return InstallationMark{*id, host_digest()};
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A leftover of this installation: its id, this host (the mark of now, or the host-name mark it was
// made with before the machine id was used, for this host's current name), and a process that is gone
// (or this process, when no temporary of its own holds the name). Another machine's temporary in a
// shared folder carries its own host part and stays, even under a copied installation id: its
// process cannot be looked up here.
bool own_leftover(const std::string& name, const InstallationMark& mine, const std::string& old_host,
                  std::uint64_t dev, std::uint64_t ino) {
  auto temp = parse_marked_temporary(name);
  if (!temp || temp->mark.id != mine.id) return false;
  if (temp->mark.host != mine.host && temp->mark.host != old_host) return false;
  // A name of this process exists unregistered only once its owner failed to remove it: names are
  // registered before they are created and never made again.
  if (temp->pid == ::getpid()) return !framework::temporaries::contains(dev, ino, temp->name);
  return process_gone(temp->pid);
}

void sweep(const fs::path& dir, bool configuration_folder) {
  // No state file is written while the folder is swept.
  auto lock = lock_db_config();
  // Without an id this installation has made no temporary yet; none is made here.
  int ignored = 0;
  auto mine = mark_or_errno(ignored, false);
  const std::string old_host = host_name_digest(current_host_sources());
  // The folder is one the user chose (or the configuration directory): it is opened as given, and
  // everything in it is reached by name relative to it.
  auto folder = framework::ContainedDir::open(dir.empty() ? fs::path(".") : dir, {});
  if (!folder) return;
  struct stat st {};
  if (::fstat(folder->fd(), &st) != 0) return;
  for (const auto& entry : folder->list()) {
    if (entry.type != framework::DirEntry::Type::File) continue;
    bool leftover = mine && own_leftover(entry.name, *mine, old_host, st.st_dev, st.st_ino);
    // Written and renamed under lock_db_config(), which is held here.
    if (configuration_folder && (entry.name == "db_config.json.tmp" || entry.name == "installation-id.tmp"))
      leftover = true;
    if (leftover) (void)folder->remove_file(entry.name);
  }
}

}  // namespace

void set_host_sources(HostSources sources) {
  std::lock_guard guard(host_sources_mutex());
  host_sources() = std::move(sources);
}

Result<InstallationMark> installation_mark() {
  int ignored = 0;
  return mark_or_errno(ignored);
}

std::string marked_temporary_name(std::string_view file_name, const InstallationMark& mark, pid_t pid,
                                  std::uint64_t n) {
  return fmt::format("{}{}{}-{}-{}-{}", file_name, kMark, mark.id, mark.host, pid, n);
}

std::optional<MarkedTemporary> parse_marked_temporary(std::string_view name) {
  for (std::string_view sqlite_suffix : {"-journal", "-wal", "-shm"}) {
    if (name.ends_with(sqlite_suffix)) {
      name.remove_suffix(sqlite_suffix.size());
      break;
    }
  }
  // From the right: <n>, <pid>, <host>, <id>, then ".tmp-" after a name of at least one byte.
  std::string_view rest = name;
  std::string_view fields[4];
  for (auto& field : fields) {
    std::size_t dash = rest.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    field = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
  }
  const std::string_view n = fields[0], pid_text = fields[1], host = fields[2], id = fields[3];
  if (!util::all_ascii_digits(n) || !util::all_ascii_digits(pid_text) || !is_hex(host, 8) || !is_hex(id, 16)) return std::nullopt;
  if (!rest.ends_with(".tmp") || rest.size() <= 4) return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc() || pid <= 0) return std::nullopt;
  return MarkedTemporary{InstallationMark{std::string(id), std::string(host)}, pid, std::string(name)};
}

void remove_leftovers(const fs::path& dir) { sweep(dir, false); }

void remove_leftovers_at_start(const framework::App& app) {
  if (auto config = db_config_path(app)) sweep(config->parent_path(), true);
  if (auto dir = resolve_db_directory(app)) sweep(*dir, false);
}

Result<TemporaryFile> TemporaryFile::create(const fs::path& beside, mode_t mode, int* error_number) {
  static std::atomic<std::uint64_t> counter{0};
  int err = 0;
  auto failed = [&](std::string text) -> Result<TemporaryFile> {
    if (error_number) *error_number = err;
    return fail(std::move(text));
  };
  auto mark = mark_or_errno(err);
  if (!mark) return failed(mark.error());
  const fs::path dir = beside.parent_path();
  struct stat st {};
  if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0) {
    err = errno;
    return failed(std::strerror(err));
  }
  const std::string file_name = beside.filename().native();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = marked_temporary_name(file_name, *mark, ::getpid(), counter.fetch_add(1));
    fs::path path = dir / name;
    framework::temporaries::add(st.st_dev, st.st_ino, name);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      ::close(fd);
      return TemporaryFile(std::move(path), st.st_dev, st.st_ino);
    }
    err = errno;
    framework::temporaries::drop(st.st_dev, st.st_ino, name);
    if (err == EEXIST) continue;
    return failed(std::strerror(err));
  }
  err = EEXIST;
  return failed(std::strerror(err));
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : path_(std::move(other.path_)), dev_(other.dev_), ino_(other.ino_) {
  other.path_.clear();
}

void TemporaryFile::unregister() { framework::temporaries::drop(dev_, ino_, path_.filename().native()); }

void TemporaryFile::release() {
  if (path_.empty()) return;
  unregister();
  path_.clear();
}

TemporaryFile::~TemporaryFile() {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  for (const char* suffix : {"-journal", "-wal", "-shm"}) ::unlink((path_.native() + suffix).c_str());
  unregister();
}

Status write_shared_file_atomic(const fs::path& target, std::string_view bytes) {
  auto temp = TemporaryFile::create(target, 0666);
  if (!temp) {
    fs::path shown = target;
    shown += ".tmp";
    return fail(fmt::format("写入临时文件失败 ({}): {}", shown.string(), temp.error()));
  }
  // The temporary exists, made and registered by this process just now; on failure it goes with `temp`.
  const util::TempHooks existing{
      .open = [](int dir, const std::string& name, mode_t) {
        const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        return fd < 0 ? -errno : fd;
      },
      .gone = {},
  };
  util::ReplaceStep step{};
  const int rc = util::replace_file(target, bytes,
                                    {.durability = util::Durability::Durable,
                                     .mode = 0666,
                                     .temp_name = temp->path().filename().native(),
                                     .hooks = &existing,
                                     .keep_temp_on_failure = true,
                                     .failed_step = &step});
  if (rc == 0) temp->release();
  return replacement_status(rc, step, temp->path(), target);
}

}  // namespace quillmere::taskdata
