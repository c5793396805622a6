/*
 * Builds the data URL of a cached icon and checks the paths of reveal and drag requests, keeping
 * no state and returning the first refusal it meets.
 */
#include "island/stash_actions.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "island/stash_path.hpp"
#include "util/white_space.hpp"

namespace quillmere::island::stash {

Result<std::string> stash_icon_task(const framework::App& app, std::string_view path, std::string_view kind) {
  auto bytes = read_cached_icon(app, path, kind);
  if (!bytes) return fail(bytes.error());
  // GLib allocates the encoded text, so it is copied into `out` and released with g_free.
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes->data()), bytes->size());
  std::string out = "data:image/png;base64,";
  out += encoded;
  g_free(encoded);
  return out;
}

Status reveal_task(std::string_view path) {
  const std::string_view trimmed = util::trim_white_space(path);
  if (trimmed.empty()) return fail("stash:invalid:空路径");
  if (!trimmed.starts_with('/')) return fail(fmt::format("stash:invalid:非绝对路径 {}", trimmed));
  auto rebuilt = join_checked_components(trimmed);
  if (!rebuilt) return fail(fmt::format("stash:invalid:含上级目录成分 {}", trimmed));
  struct stat st{};
  // The NUL test comes first because c_str() would end at an embedded NUL and stat would then look
  // at a shorter path.
  const bool exists = rebuilt->find('\0') == std::string::npos && ::stat(rebuilt->c_str(), &st) == 0;
  if (!exists) return fail(fmt::format("stash:not_found:{}", trimmed));
  return fail(std::string(kRevealUnsupported));
}

Status start_drag_task(std::string_view path) {
  auto normalized = normalize_stash_path(path);
  if (!normalized) return fail(normalized.error());
  return fail(std::string(kDragUnsupported));
}

}  // namespace quillmere::island::stash
