/*
 * Builds the inputs of patch tests, leaving archives and signatures to python3 and minisign, which
 * it runs through the shell. A PatchSpec is the common source: manifest_text hashes its files, and
 * patch_entries and write_patch_dir pair that manifest with the same contents as archive entries
 * or as a directory tree. make_zip turns entries into archive bytes by way of files in a work
 * directory. make_minisign_key has to come before minisign_field, which signs with the secret key
 * file and keeps its scratch files beside it.
 */
#include "support/hotpatch_fixture.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "hotpatch/manifest.hpp"

namespace quillmere::testing {

namespace fs = std::filesystem;

namespace {
std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

// Anything but an exit with status 0 throws, so a missing tool stops the test here and not later
// on an absent output file.
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}
}  // namespace

// A file that cannot be opened reads as an empty string, just as an empty file does.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string base64(std::string_view bytes) {
  // The encoded length counts a terminating NUL: 3 bytes need 5 characters here and leave 4 after
  // the resize.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string make_zip(const std::vector<ZipEntry>& entries, const fs::path& work) {
  fs::create_directories(work);
  nlohmann::json layout{{"entries", nlohmann::json::array()}};
  for (const auto& e : entries) {
    // The data travels as Base64 because a JSON string must be valid UTF-8 and entry data may be
    // any bytes.
    nlohmann::json entry{{"name", e.name}, {"data_b64", base64(e.data)}, {"method", e.method},
                         {"encrypted", e.encrypted}, {"corrupt", e.corrupt}, {"mode", e.mode}};
    // The test is on the optional, not on its value, so a declared size of 0 is written too.
    if (e.declared_size) entry["declared_size"] = *e.declared_size;
    layout["entries"].push_back(entry);
  }
  // Both names are fixed, so a second call with the same directory replaces the first call's
  // files.
  const fs::path layout_file = work / "zip-layout.json", out = work / "archive.zip";
  write_file(layout_file, layout.dump());
  run("python3 " + quote(fs::path(QUILLMERE_SOURCE_DIR) / "tests/hotpatch/make_zip.py") + " " + quote(layout_file) +
      " " + quote(out));
  return read_file(out);
}

PatchSpec sample_patch(std::string version) {
  PatchSpec patch;
  patch.version = std::move(version);
  patch.files["index.html"] = "<!doctype html><title>patch " + patch.version + "</title><script src=\"assets/app.js\"></script>";
  patch.files["assets/app.js"] = "console.log('patch " + patch.version + "');\n";
  return patch;
}

std::string manifest_text(const PatchSpec& patch) {
  // Starting from an object makes a patch without files list them as {} and not as null.
  nlohmann::json files = nlohmann::json::object();
  for (const auto& [path, content] : patch.files) files[path] = hotpatch::sha256_hex(content);
  return nlohmann::json{{"version", patch.version}, {"minShell", patch.min_shell}, {"files", files}}.dump(2);
}

std::vector<ZipEntry> patch_entries(const PatchSpec& patch) {
  std::vector<ZipEntry> entries{{"patch-manifest.json", manifest_text(patch)}};
  for (const auto& [path, content] : patch.files) entries.push_back({path, content});
  return entries;
}

void write_patch_dir(const fs::path& dir, const PatchSpec& patch) {
  fs::create_directories(dir);
  write_file(dir / "patch-manifest.json", manifest_text(patch));
  // write_file creates the subfolders, such as assets/ for "assets/app.js". Files already in the
  // directory that the patch does not name stay there.
  for (const auto& [path, content] : patch.files) write_file(dir / path, content);
}

MinisignKey make_minisign_key(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path pub = dir / "key.pub", sec = dir / "key.sec";
  // -W makes a key without a password, so later signing needs no prompt, and -f replaces a key
  // pair left in the directory.
  run("minisign -G -W -f -p " + quote(pub) + " -s " + quote(sec) + " </dev/null >/dev/null 2>&1");
  return {sec, base64(read_file(pub))};
}

std::string minisign_field(const MinisignKey& key, std::string_view bytes, bool legacy,
                           const std::string& trusted_comment) {
  const fs::path dir = key.secret.parent_path();
  // The counter is shared by all keys in the process, so each call gets its own pair of names:
  // message-1 with message-1.minisig, then message-2.
  static int counter = 0;
  const fs::path message = dir / ("message-" + std::to_string(++counter));
  const fs::path signature = dir / ("message-" + std::to_string(counter) + ".minisig");
  write_file(message, bytes);
  fs::path comment_file = dir / "comment.txt";
  write_file(comment_file, trusted_comment);
  // The trusted comment goes through a file and a quoted $(cat ...), so the shell does not
  // interpret its tabs, quotes or dollar signs; trailing newlines are dropped by the substitution.
  run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s " + quote(key.secret) + " -m " + quote(message) +
      " -x " + quote(signature) + " -t \"$(cat " + quote(comment_file) + ")\" </dev/null >/dev/null 2>&1");
  return base64(read_file(signature));
}

std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
  // Directory iteration has no defined order; sorting lets a test compare the result with a fixed
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quillmere::testing
