// Temporaries of the database-file operations and what a kill leaves of them. Every temporary this
// installation makes beside a database, a backup, the sync record or the sync lock is named
// "<file>.tmp-<installation id>-<host>-<pid>-<n>" (with any "-journal", "-wal" or "-shm" SQLite gave
// it): the installation id is a random id kept in the configuration folder ("installation-id", made
// once), the host a digest of the machine id the system keeps (/etc/machine-id, else
// /var/lib/dbus/machine-id), which a rename of the host does not change, or of the host name where
// there is none. The database folder may be one the user chose and other devices share, so the sweep
// removes only names that carry this installation's id and this host (the host-name digest of this
// host's current name counts too: temporaries made before the machine id was used carry it), and of
// those only the ones whose process is gone; a user's file or another installation's
// temporary stays, whatever it is named. In the configuration folder, which is this installation's
// own, the sweep also removes "db_config.json.tmp" and "installation-id.tmp". A temporary that an
// operation of this process is still filling is registered while it lives and is never taken for a
// leftover.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "util/result.hpp"

namespace quillmere::taskdata {

// The mark of this installation's temporaries: the id (16 lowercase hex digits) and the host (8).
struct InstallationMark {
  std::string id;
  std::string host;
  bool operator==(const InstallationMark&) const = default;
};

// Where the host part comes from: the machine-id files in turn, then the host name (the system's when
// not given). Tests name their own.
struct HostSources {
  std::vector<std::filesystem::path> machine_id_files;
  std::optional<std::string> host_name;
};
void set_host_sources(HostSources sources);

// Reads the id from "installation-id" in the configuration folder, making it on first use (written
// whole, flushed; a file that holds no id is replaced). The error text when that folder is unknown or
// cannot be written.
Result<InstallationMark> installation_mark();

// "<file_name>.tmp-<id>-<host>-<pid>-<n>".
std::string marked_temporary_name(std::string_view file_name, const InstallationMark& mark, pid_t pid,
                                  std::uint64_t n);

// The parts of a marked temporary's name (the SQLite suffix dropped), or nothing for any other name.
struct MarkedTemporary {
  InstallationMark mark;
  pid_t pid = 0;
  std::string name;  // the temporary's own name, without a SQLite suffix
};
std::optional<MarkedTemporary> parse_marked_temporary(std::string_view file_name);

// Removes this installation's leftovers in `dir` as described above. Errors are ignored: what cannot
// be removed now is tried again next time.
void remove_leftovers(const std::filesystem::path& dir);

// At start: the configuration folder (with its own state-file temporaries) and the database folder.
void remove_leftovers_at_start(const framework::App& app);

// A marked temporary file beside `beside`, created empty and exclusively with `mode`, registered as in
// use until it is released or destroyed; destruction removes it unless it was released. On failure
// `error_number`, when given, receives the errno of the step that failed.
class TemporaryFile {
 public:
  static Result<TemporaryFile> create(const std::filesystem::path& beside, mode_t mode = 0600,
                                      int* error_number = nullptr);
  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  TemporaryFile(const TemporaryFile&) = delete;
  ~TemporaryFile();
  const std::filesystem::path& path() const { return path_; }
  // The file was renamed away: nothing to remove any more.
  void release();

 private:
  TemporaryFile(std::filesystem::path path, std::uint64_t dev, std::uint64_t ino)
      : path_(std::move(path)), dev_(dev), ino_(ino) {}
  void unregister();
  std::filesystem::path path_;
  std::uint64_t dev_ = 0, ino_ = 0;  // of its folder: the key it is registered under, with its name
};

// write_file_atomic (db_location.hpp) through a TemporaryFile, for a file in a folder that other devices
// write too: their temporaries and this one never share a name.
Status write_shared_file_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace quillmere::taskdata
