// Attachment file names and save paths: name cleaning, the guarded join into a folder, the MIME-type
// extension of the save dialog's default name, clash names, and the two ways files are written: a new
// file created exclusively (never through a symbolic link), or a chosen file replaced without following
// a link.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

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

// Text of a path, invalid UTF-8 replaced.
std::string path_to_string(const std::filesystem::path& path);

// Creates `path` (O_EXCL|O_NOFOLLOW, 0666 before umask) and writes `bytes`. False with errno EEXIST when
// something (a file, a folder, a dangling link) is already there.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes, bool& existed);
// Writes `bytes` to `path`, replacing a regular file's contents; a symbolic link there is refused.
Status write_replacing(const std::filesystem::path& path, std::string_view bytes);
// Creates the folder and its missing parents (0777 before umask).
Status create_dirs(const std::filesystem::path& dir);

}  // namespace quillmere::email
