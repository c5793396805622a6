// Attachment names, save paths and file writes.
#include "email/attachments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "framework/contained_dir.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"
#include "util/file_io.hpp"
#include "taskdata/db_paths.hpp"
#include "util/white_space.hpp"

namespace quillmere::email {

namespace {

// Decodes one code point of well-formed UTF-8 at `at`; answers its length.
std::size_t next_code_point(std::string_view s, std::size_t at, std::uint32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[at]);
  std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  if (at + len > s.size()) len = s.size() - at;
  cp = len == 1 ? c : (c & (0x7F >> len));
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
  return len;
}

bool is_forbidden(std::uint32_t cp) {
  switch (cp) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
    default: return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
  }
}

std::string trim_dots(std::string_view s) {
  s = util::trim_white_space(s);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(util::trim_white_space(s));
}

constexpr std::size_t kMaxNameChars = 200;
constexpr std::size_t kMaxNameBytes = 255;  // NAME_MAX of Linux file systems

std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) i += util::utf8::decode(s, i).length;
  return count;
}

// The longest prefix of whole characters within both bounds.
std::string_view fit_prefix(std::string_view s, std::size_t max_bytes, std::size_t max_chars) {
  std::size_t end = 0;
  for (std::size_t count = 0; end < s.size() && count < max_chars; ++count) {
    std::size_t next = end + util::utf8::decode(s, end).length;
    if (next > max_bytes) break;
    end = next;
  }
  return s.substr(0, end);
}

// Stem and extension at the last dot; a leading dot starts no extension.
std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

std::string sanitize_filename(std::string_view raw) {
  const std::string text = util::utf8::lossy(raw);
  std::string_view s = util::trim_white_space(text);
  // the last non-empty piece between "/" and "\"
  std::string_view piece;
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t sep = s.find_last_of("/\\", end - 1);
    std::size_t begin = sep == std::string_view::npos ? 0 : sep + 1;
    if (begin < end) {
      piece = s.substr(begin, end - begin);
      break;
    }
    if (sep == std::string_view::npos) break;
    end = sep;
  }
  if (piece.empty()) return "attachment";
  std::string replaced;
  for (std::size_t i = 0; i < piece.size();) {
    std::uint32_t cp = 0;
    std::size_t len = next_code_point(piece, i, cp);
    if (is_forbidden(cp)) replaced += '_';
    else replaced.append(piece.substr(i, len));
    i += len;
  }
  std::string cleaned = trim_dots(replaced);
  if (cleaned.empty() || cleaned == "." || cleaned == "..") return "attachment";
  // A dot name is a hidden start-up file of some program (.bashrc, .gitconfig): the sender must not be
  // able to place one in the user's folder.
  if (cleaned.front() == '.') cleaned.insert(0, 1, '_');
  std::string_view cut = fit_prefix(cleaned, std::string_view::npos, kMaxNameChars);
  if (cut.size() <= kMaxNameBytes) return std::string(cut);
  // 200 characters of CJK text are up to 600 bytes, more than a Linux file name may hold: the stem is
  // cut to whole characters and the extension kept, so the saved file still opens with its program.
  auto [stem, ext] = split_extension(cleaned);
  if (ext.empty() || ext.size() + 1 > kMaxNameBytes / 2) return std::string(fit_prefix(cleaned, kMaxNameBytes, kMaxNameChars));
  const std::size_t ext_chars = char_count(ext) + 1;
  return std::string(fit_prefix(stem, kMaxNameBytes - ext.size() - 1, kMaxNameChars - ext_chars)) + "." +
         std::string(ext);
}

Result<std::string> attachment_target_path(std::string_view dir, std::string_view file_name) {
  std::string joined = (std::filesystem::path(dir) / std::filesystem::path(file_name)).string();
  auto guarded = taskdata::ensure_path_within(dir, joined);
  if (!guarded) return fail("附件保存路径非法: " + guarded.error());
  return guarded;
}

std::string extension_for_mime(std::string_view mime_type) {
  static const std::map<std::string, std::string, std::less<>> kTable = {
      {"application/pdf", "pdf"},
      {"image/png", "png"},
      {"image/jpeg", "jpg"},
      {"image/jpg", "jpg"},
      {"image/gif", "gif"},
      {"image/webp", "webp"},
      {"text/plain", "txt"},
      {"text/html", "html"},
      {"text/csv", "csv"},
      {"application/zip", "zip"},
      {"application/json", "json"},
      {"application/msword", "doc"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
      {"application/vnd.ms-excel", "xls"},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
  };
  std::string_view cut = mime_type.substr(0, mime_type.find(';'));
  const std::string key = util::ascii_lower(util::trim_white_space(cut));
  auto it = kTable.find(key);
  return it == kTable.end() ? "bin" : it->second;
}

std::string suggested_file_name(std::string_view attachment_name, std::string_view mime_type) {
  std::string cleaned = sanitize_filename(attachment_name);
  if (cleaned == "attachment") return "attachment." + extension_for_mime(mime_type);
  return cleaned;
}

std::string clash_name(std::string_view name, unsigned long long n) {
  auto [stem, ext] = split_extension(name);
  if (stem.empty()) stem = "attachment";
  const std::string counter = fmt::format(" ({})", n);
  auto join = [&] { return ext.empty() ? fmt::format("{}{}", stem, counter) : fmt::format("{}{}.{}", stem, counter, ext); };
  std::string out = join();
  if (out.size() <= kMaxNameBytes) return out;
  // The counter must not push a name that just fits over the file system's limit: the stem gives way.
  if (ext.size() + 1 > kMaxNameBytes / 2) {
    stem = name;
    ext = {};
  }
  const std::size_t tail = counter.size() + (ext.empty() ? 0 : ext.size() + 1);
  stem = fit_prefix(stem, kMaxNameBytes - tail, std::string_view::npos);
  return join();
}

std::string err_create_dir(std::string_view cause) { return fmt::format("创建目录失败: {}", cause); }
std::string err_write_file(std::string_view cause) { return fmt::format("写入文件失败: {}", cause); }
std::string err_resolve_save_dir(std::string_view cause) { return fmt::format("解析保存目录失败: {}", cause); }
std::string err_write_file_at(std::string_view path, std::string_view cause) {
  return fmt::format("写入文件失败 ({}): {}", path, cause);
}

namespace {

constexpr std::string_view kTempMark = ".quillmere-save-";

// "<mark><pid>-<n>.tmp": a cleaned attachment name never starts with a dot, so no saved file has it.
std::string temporary_name() {
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("{}{}-{}.tmp", kTempMark, ::getpid(), counter.fetch_add(1));
}

// The folder the file goes in, opened as given (the user chose it), and the file's own name.
struct Place {
  framework::ContainedDir dir;
  std::string name;
};

Result<Place> place_of(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  auto dir = framework::ContainedDir::open(parent.empty() ? std::filesystem::path(".") : parent, {});
  if (!dir) return fail(std::strerror(dir.error().code));
  return Place{std::move(*dir), path.filename().native()};
}

void sweep(const framework::ContainedDir& dir) {
  for (const auto& e : dir.list())
    if (e.type == framework::DirEntry::Type::File && is_save_temporary(e.name)) (void)dir.remove_unused_temporary(e.name);
}

}  // namespace

bool is_save_temporary(std::string_view name) {
  if (!name.starts_with(kTempMark) || !name.ends_with(".tmp")) return false;
  std::string_view rest = name.substr(kTempMark.size(), name.size() - kTempMark.size() - 4);
  const std::size_t dash = rest.find('-');
  return dash != std::string_view::npos && util::all_ascii_digits(rest.substr(0, dash)) && util::all_ascii_digits(rest.substr(dash + 1));
}

void remove_save_temporaries(const std::filesystem::path& dir) {
  if (auto opened = framework::ContainedDir::open(dir, {})) sweep(*opened);
}

Status write_new_file(const std::filesystem::path& path, std::string_view bytes, bool& existed) {
  existed = false;
  auto place = place_of(path);
  if (!place) return fail(place.error());
  const framework::ContainedDir& dir = place->dir;
  const std::string& name = place->name;
  if (name.empty() || name == "." || name == "..") return fail(std::strerror(EINVAL));
  // Already there (a file, a folder, a dangling link): the caller tries the next clash name.
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    existed = true;
    return fail(std::strerror(EEXIST));
  }
  // Whole under its name or not there at all; the name is never taken from a file that appeared meanwhile.
  util::ReplaceStep step{};
  const int rc =
      dir.write_replace(name, bytes, {.mode = 0666, .temp_name = temporary_name(), .failed_step = &step, .no_replace = true});
  if (rc == 0) return {};
  existed = rc == EEXIST && step == util::ReplaceStep::Rename;
  return fail(std::strerror(rc));
}

Result<std::vector<std::string>> save_new_files(const std::filesystem::path& base,
                                                const std::vector<std::pair<std::string, std::string_view>>& files) {
  remove_save_temporaries(base);
  const std::string base_text = base.string();
  std::vector<std::string> written;
  for (const auto& [raw_name, content] : files) {
    const std::string name = sanitize_filename(raw_name);
    auto target = attachment_target_path(base_text, name);
    if (!target) return fail(target.error());
    for (unsigned long long n = 1;; ++n) {
      bool existed = false;
      auto done = write_new_file(*target, content, existed);
      if (done) break;
      if (!existed) return fail(err_write_file_at(*target, done.error()));
      target = attachment_target_path(base_text, clash_name(name, n));
      if (!target) return fail(target.error());
    }
    written.push_back(util::utf8::lossy(*target));
  }
  return written;
}

Status write_replacing(const std::filesystem::path& path, std::string_view bytes) {
  auto place = place_of(path);
  if (!place) return fail(place.error());
  const framework::ContainedDir& dir = place->dir;
  sweep(dir);
  // A new file is made as before (0666 less the umask); a replaced one keeps its mode exactly.
  std::optional<mode_t> kept;
  struct stat st {};
  if (::fstatat(dir.fd(), place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return fail("目标是符号链接");
    if (S_ISREG(st.st_mode)) kept = st.st_mode & 07777;
  }
  const int rc = dir.write_replace(place->name, bytes,
                                   {.durability = util::Durability::Consistent,
                                    .mode = kept.value_or(0666),
                                    .temp_name = temporary_name(),
                                    .exact_mode = kept.has_value()});
  if (rc != 0) return fail(std::strerror(rc));
  return {};
}

Status create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  return {};
}

}  // namespace quillmere::email
