// Fixtures of the patch tests: zip archives built by Python's zipfile (tests/hotpatch/make_zip.py, with
// the odd entries zipfile will not write patched in), patch directories with their file manifests, and
// minisign key pairs made at run time with the minisign tool (no secret key lives in the tree).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  std::string method = "deflate";  // "stored", "deflate", "bzip2"
  bool encrypted = false;          // the encryption flag set on the entry
  std::optional<std::uint32_t> declared_size;
  bool corrupt = false;  // one byte of the stored data flipped
  unsigned mode = 0100644;  // Unix mode in the external attributes (0120777: a symbolic link)
};

// The archive's bytes; `work` is a directory for the layout file and the output.
std::string make_zip(const std::vector<ZipEntry>& entries, const std::filesystem::path& work);

struct PatchSpec {
  std::string version = "1.1.1.5";
  std::string min_shell = "1.1.1";
  std::map<std::string, std::string> files;  // path -> content; the manifest lists each one
};

// A patch with an index.html and a script, as `version`.
PatchSpec sample_patch(std::string version = "1.1.1.5");
std::string manifest_text(const PatchSpec& patch);
// The patch's files and "patch-manifest.json" as archive entries.
std::vector<ZipEntry> patch_entries(const PatchSpec& patch);
// The same, written into `dir` (created).
void write_patch_dir(const std::filesystem::path& dir, const PatchSpec& patch);

struct MinisignKey {
  std::filesystem::path secret;
  std::string public_text;  // Base64 of the public-key file, as the configuration holds it
};
MinisignKey make_minisign_key(const std::filesystem::path& dir);
// Base64 of the signature file over `bytes`; prehashed unless `legacy`.
std::string minisign_field(const MinisignKey& key, std::string_view bytes, bool legacy = false,
                           const std::string& trusted_comment = "timestamp:1700000000\tfile:patch.zip");

std::string base64(std::string_view bytes);
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);
// Every regular file below `dir`, as paths relative to it.
std::vector<std::string> files_below(const std::filesystem::path& dir);

}  // namespace quillmere::testing
