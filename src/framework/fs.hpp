// The file-system facility for the front end. Every path is checked against the calling window's scope
// (the check the facility is built with) before anything is read or written; the work runs on the
// blocking pool.
//
// A path is absolute, or relative to `options.baseDir` ("AppConfig", "AppData", "AppLocalData",
// "AppCache", "AppLog"). Commands:
//   read_text_file {path}                        -> string (UTF-8)
//   read_file      {path}                        -> [byte, ...]
//   write_text_file {path, data: string, options?: {append?, create? (true)}}   -> null
//   write_file     {path, data: [byte, ...], options?: {append?, create? (true)}} -> null
//   exists {path} -> bool;  stat / lstat {path} -> {isFile, isDirectory, isSymlink, size, mtime, atime,
//   readonly, mode} (times in Unix ms)
//   mkdir {path, options?: {recursive?}};  remove {path, options?: {recursive?}}    -> null
//   read_dir {path} -> [{name, isDirectory, isFile, isSymlink}] (sorted by name)
//   copy_file {fromPath, toPath, options?: {fromPathBaseDir?, toPathBaseDir?}}  -> null
//   rename {oldPath, newPath, options?: {oldPathBaseDir?, newPathBaseDir?}}     -> null
//
// A final symbolic link is never followed where a file or folder is created, replaced or removed, and
// whatever is opened is checked again where it really is, so a link swapped in after the check leads
// nowhere.
#pragma once

#include <filesystem>
#include <functional>

#include "framework/app.hpp"
#include "util/result.hpp"

namespace quillmere::framework::fs {

// `Tree`: the call removes or moves the path with everything below it.
enum class Reach { Path, Tree };

// Whether the call may reach the path (absolute, "..'-free): the permission sets' scope check.
using ScopeCheck = std::function<Status(const Invocation&, const std::filesystem::path&, Reach)>;

// `base_dir` named as in `options.baseDir`; an unknown name fails.
Result<std::filesystem::path> base_directory(const App& app, std::string_view base_dir);

Facility facility(ScopeCheck check);

namespace testing {
// Runs after each path passed its scope check and before it is opened (tests swap files there); empty
// to remove.
void set_after_check(std::function<void(const std::filesystem::path&)> hook);
}  // namespace testing

}  // namespace quillmere::framework::fs
