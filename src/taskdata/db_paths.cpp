/*
 * Cuts each path into a root flag and a list of names and bases every check on that one form, so
 * normalising, containment and equality agree on what "/" and "." mean. A ".." is recorded, never
 * resolved: normalising and containment refuse it, while equality compares it like an ordinary
 * name.
 */
#include "taskdata/db_paths.hpp"

#include <fmt/format.h>

#include "taskdata/db_location.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace quillmere::taskdata {

namespace fs = std::filesystem;

namespace {

// The names are views into the text given to split(), so that text must outlive this value.
struct Components {
  bool root = false;
  std::vector<std::string_view> names;  // ".." kept as it stands
  bool has_parent_step = false;
};

Components split(std::string_view path) {
  Components out;
  out.root = path.starts_with('/');
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    // Empty parts come from leading, repeated or trailing separators: "//a/./b/" yields the root
    // flag and the names a, b.
    if (!part.empty() && part != ".") {
      if (part == "..") out.has_parent_step = true;
      out.names.push_back(part);
    }
    i = j + 1;
  }
  return out;
}

std::string join(const Components& c) {
  std::string out = c.root ? "/" : "";
  for (std::size_t k = 0; k < c.names.size(); ++k) {
    if (k > 0) out += '/';
    out += c.names[k];
  }
  return out;
}

}  // namespace

std::optional<std::string> normalize_path_lexically(std::string_view path) {
  Components c = split(path);
  if (c.has_parent_step) return std::nullopt;
  return join(c);
}

Result<std::string> ensure_path_within(std::string_view base, std::string_view path) {
  Components b = split(base);
  if (b.has_parent_step) return fail(fmt::format("基目录路径包含非法的上级目录成分: {}", base));
  Components p = split(path);
  if (p.has_parent_step) return fail(fmt::format("路径包含非法的上级目录成分（..）: {}", path));
  // Whole names are compared, so /data/app2 is not inside /data/app, as a text prefix test would
  // claim. The base itself counts as inside. The size test keeps the loop from reading past the
  // end of p.names.
  bool inside = b.root == p.root && p.names.size() >= b.names.size();
  for (std::size_t k = 0; inside && k < b.names.size(); ++k) inside = p.names[k] == b.names[k];
  if (!inside) return fail(fmt::format("路径越界：{} 不在允许的目录 {} 内", join(p), join(b)));
  return join(p);
}

bool paths_equal(std::string_view a, std::string_view b) {
  Components x = split(a), y = split(b);
  return x.root == y.root && x.names == y.names;
}

bool passes_database_name_rule(std::string_view file_name) {
  // Lower-casing only ASCII is enough: no other character lower-cases into these needles.
  const std::string lower = util::ascii_lower(util::utf8::lossy(file_name));
  return lower.starts_with("quillmere.db") || lower.ends_with(".db") || lower.ends_with(".sqlite");
}

Result<std::string> validate_database_file_path(const framework::App& app, std::string_view path) {
  auto db_dir = resolve_db_directory(app);
  if (!db_dir) return fail(db_dir.error());
  auto config_dir = app.config_dir();
  if (!config_dir) return fail(fmt::format("无法获取应用配置目录: {}", config_dir.error()));
  if (path.empty() || !path.starts_with('/')) return fail(fmt::format("路径必须为绝对路径: {}", path));
  auto normal = ensure_path_within(db_dir->native(), path);
  // The text of either refusal is dropped; the message below stands for both.
  if (!normal) normal = ensure_path_within(config_dir->native(), path);
  if (!normal) return fail(fmt::format("路径不在允许的应用数据目录内: {}", path));
  Components c = split(*normal);
  // The normal form can be "/" when an allowed directory is the root, and back() needs at least
  // one name.
  if (c.names.empty() || !passes_database_name_rule(c.names.back()))
    return fail(fmt::format("仅允许 SQLite 数据库文件（.db/.sqlite 或 quillmere.db 衍生文件）: {}", *normal));
  return normal;
}

fs::path wal_path(const fs::path& database) {
  fs::path out = database;
  out += "-wal";
  return out;
}

fs::path shm_path(const fs::path& database) {
  fs::path out = database;
  out += "-shm";
  return out;
}

}  // namespace quillmere::taskdata
