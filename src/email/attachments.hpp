// Attachment file names and save paths: name cleaning, the guarded join into a folder, the MIME-type
// extension of the save dialog's default name, clash names, and the two ways files are written: a new
// file that appears under its name only whole (never through a symbolic link), or a chosen file
// replaced through a temporary renamed over it (a link there refused).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace quillmere::email {

// Never empty, at most 200 characters and 255 bytes (whole characters, the extension kept), no path
// separators or control characters, never a leading "." ("_" put before it).
std::string sanitize_filename(std::string_view name);

// The joined path when it stays inside `dir` (lexically), else "附件保存路径非法: {guard's text}".
Result<std::string> attachment_target_path(std::string_view dir, std::string_view file_name);

// "pdf", "png", ... for the fifteen known types (cut at ";", trimmed, lower-cased), else "bin".
std::string extension_for_mime(std::string_view mime_type);
// The save dialog's default name: the cleaned name, or "attachment.{ext}" when no name was usable.
std::string suggested_file_name(std::string_view attachment_name, std::string_view mime_type);

// "{stem} ({n}).{ext}", or "{stem} ({n})" without extension; a leading dot starts no extension.
std::string clash_name(std::string_view name, unsigned long long n);

std::string err_create_dir(std::string_view cause);
std::string err_write_file(std::string_view cause);
std::string err_resolve_save_dir(std::string_view cause);
std::string err_write_file_at(std::string_view path, std::string_view cause);

// Creates `path` with `bytes`, 0666 before umask: written to a temporary beside it and given the name
// only when whole (a rename that never replaces), so a kill leaves no cut file under the name. False
// with errno EEXIST's text and `existed` when something (a file, a folder, a dangling link) is there.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes, bool& existed);
// Replaces the file at `path` with `bytes` through a temporary beside it renamed over it, so a kill
// leaves the earlier file or the new one; the earlier file's mode is kept; a symbolic link there is
// refused ("目标是符号链接").
Status write_replacing(const std::filesystem::path& path, std::string_view bytes);
// Saves each (name as the message gives it, content) in the folder `base` under its cleaned name, a
// clash name when that is taken; the written paths in order.
Result<std::vector<std::string>> save_new_files(const std::filesystem::path& base,
                                                const std::vector<std::pair<std::string, std::string_view>>& files);
// The saving temporaries ".quillmere-save-<pid>-<n>.tmp": a kill leaves them, the next save into their
// folder removes them (unless this process is filling them).
bool is_save_temporary(std::string_view name);
void remove_save_temporaries(const std::filesystem::path& dir);
// Creates the folder and its missing parents (0777 before umask).
Status create_dirs(const std::filesystem::path& dir);

}  // namespace quillmere::email
