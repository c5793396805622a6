#include "framework/gtk/url_text.hpp"

#include "framework/origins.hpp"
#include "util/ascii.hpp"
#include "util/percent.hpp"

namespace quillmere::framework::gtk {

namespace {
std::string scheme_of(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  return util::ascii_lower(url.substr(0, colon));
}

bool is_about_blank(std::string_view url) {
  std::string text = util::ascii_lower(url);
  if (!text.starts_with("about:blank")) return false;
  return text.size() == 11 || text[11] == '?' || text[11] == '#';
}
}  // namespace

std::string request_path(std::string_view uri) {
  // Read by the same parser that gives the origin, so the two never disagree on where the authority ends
  // ("http:\/h/x" is host "h", path "/x").
  return util::percent_decode(origins::path_of(uri));
}

bool main_frame_allowed(std::string_view engine_url, WindowKind kind, std::string_view dev_origin) {
  if (is_about_blank(engine_url)) return true;
  const std::string origin = origins::origin_of(engine_url);
  if (origin.empty() || origins::is_real_patch_host(engine_url)) return false;
  const std::string scheme = scheme_of(engine_url);
  if (kind == WindowKind::Session) return scheme == "http" || scheme == "https";
  if (origin == origins::kAppOrigin || origin == origins::kPatchOrigin) return true;
  return !dev_origin.empty() && origin == origins::origin_of(dev_origin);
}

}  // namespace quillmere::framework::gtk
