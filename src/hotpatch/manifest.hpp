// The patch's file manifest ("patch-manifest.json": version, minShell, files -> SHA-256), the rules that
// make an archive entry name or a requested path a safe relative path, the check of a patch directory
// against its manifest, and the lower-case hexadecimal SHA-256 text used wherever digests are compared.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quillmere::hotpatch {

inline constexpr std::string_view kManifestFile = "patch-manifest.json";
inline constexpr std::string_view kManifestSignatureFile = "patch-manifest.sig.b64";

struct PatchFileManifest {
  std::string version;
  std::string min_shell;                     // "minShell"
  std::map<std::string, std::string> files;  // path -> digest text, ascending byte order
};

// Backslashes read as "/"; a name that then begins with "/" or holds ":" is refused as absolute, one with
// a ".." piece as traversal. Everything else comes back unchanged (the empty name as the empty path).
Result<std::string> sanitize_entry_path(std::string_view name);

// Reads and validates "patch-manifest.json" of `dir`.
Result<PatchFileManifest> read_patch_manifest(const std::filesystem::path& dir);
Result<PatchFileManifest> parse_patch_manifest(std::string_view bytes);

// The manifest, when every listed file (ascending key order) exists with its digest; else the first fault.
Result<PatchFileManifest> verify_patch_files(const std::filesystem::path& dir);

std::string sha256_hex(std::string_view bytes);

// The whole content of `relative` inside `dir`, only when it is a regular file whose real path lies
// inside the real path of `dir` (a link out of the directory or a NUL in the name is refused).
Result<std::string> read_file_inside(const std::filesystem::path& dir, std::string_view relative);

// The whole content of a file; the error is the system's description.
Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace quillmere::hotpatch
