#include "framework/origins.hpp"

#include <optional>

#include "util/ascii.hpp"

namespace quillmere::framework::origins {

namespace {
// An RFC 3986 reference split into its parts.
struct UrlParts {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The schemes whose URLs the engine treats '\' as '/' in, as browsers do.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

UrlParts split(std::string_view url) {
  UrlParts parts;
  std::size_t i = 0;
  if (!url.empty() && is_alpha(url[0])) {
    std::size_t j = 1;
    while (j < url.size() && (is_alpha(url[j]) || is_digit(url[j]) || url[j] == '+' || url[j] == '-' || url[j] == '.'))
      ++j;
    if (j < url.size() && url[j] == ':') {
      parts.scheme = util::ascii_lower(url.substr(0, j));
      i = j + 1;
    }
  }
  const bool special = parts.scheme && is_special(*parts.scheme);
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (url.size() - i >= 2 && is_slash(url[i]) && is_slash(url[i + 1])) {
    std::size_t end = i + 2;
    while (end < url.size() && !is_slash(url[end]) && url[end] != '?' && url[end] != '#') ++end;
    parts.authority = std::string(url.substr(i + 2, end - i - 2));
    i = end;
  }
  std::size_t path_end = url.find_first_of("?#", i);
  if (path_end == std::string_view::npos) path_end = url.size();
  parts.path = std::string(url.substr(i, path_end - i));
  i = path_end;
  if (i < url.size() && url[i] == '?') {
    std::size_t end = url.find('#', i);
    if (end == std::string_view::npos) end = url.size();
    parts.query = std::string(url.substr(i + 1, end - i - 1));
    i = end;
  }
  if (i < url.size() && url[i] == '#') parts.fragment = std::string(url.substr(i + 1));
  return parts;
}

std::string join(const UrlParts& parts) {
  std::string out;
  if (parts.scheme) out += *parts.scheme + ":";
  if (parts.authority) out += "//" + *parts.authority;
  out += parts.path;
  if (parts.query) out += "?" + *parts.query;
  if (parts.fragment) out += "#" + *parts.fragment;
  return out;
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view input) {
  std::string in(input), out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.erase(0, 3);
    } else if (in.starts_with("./")) {
      in.erase(0, 2);
    } else if (in.starts_with("/./")) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string("/") : in.substr(3);
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      std::size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      if (next == std::string::npos) next = in.size();
      out += in.substr(0, next);
      in.erase(0, next);
    }
  }
  return out;
}

// RFC 3986 section 5.2.2.
UrlParts resolve(const UrlParts& base, const UrlParts& ref) {
  UrlParts target;
  if (ref.scheme) {
    target = ref;
    target.path = remove_dot_segments(ref.path);
    return target;
  }
  target.scheme = base.scheme;
  target.fragment = ref.fragment;
  if (ref.authority) {
    target.authority = ref.authority;
    target.path = remove_dot_segments(ref.path);
    target.query = ref.query;
    return target;
  }
  target.authority = base.authority;
  if (ref.path.empty()) {
    target.path = base.path;
    target.query = ref.query ? ref.query : base.query;
    return target;
  }
  target.query = ref.query;
  if (ref.path.starts_with('/')) {
    target.path = remove_dot_segments(ref.path);
  } else {
    std::string merged;
    if (base.authority && base.path.empty()) {
      merged = "/" + ref.path;
    } else {
      auto slash = base.path.rfind('/');
      merged = (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + ref.path;
    }
    target.path = remove_dot_segments(merged);
  }
  return target;
}

struct Authority {
  bool has_userinfo = false;
  std::string host;  // lower-cased
  std::string port;  // empty when none
};

Authority split_authority(std::string_view authority) {
  Authority out;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    out.has_userinfo = true;
    authority = authority.substr(at + 1);
  }
  std::size_t colon = std::string_view::npos;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':')
      colon = close + 1;
  } else {
    colon = authority.rfind(':');
  }
  out.host = util::ascii_lower(authority.substr(0, colon));
  if (colon != std::string_view::npos) out.port = std::string(authority.substr(colon + 1));
  return out;
}

std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return {};
}

constexpr std::string_view kPatchHost = "hotpatch.localhost";

// Whether the URL addresses the patch host under `scheme` without credentials or a foreign port.
bool on_patch_host(const UrlParts& parts, std::string_view scheme) {
  if (!parts.scheme || *parts.scheme != scheme || !parts.authority) return false;
  auto authority = split_authority(*parts.authority);
  if (authority.has_userinfo || authority.host != kPatchHost) return false;
  return authority.port.empty() || authority.port == default_port(scheme);
}

}  // namespace

std::string to_engine_url(std::string_view url, std::string_view base) {
  UrlParts target = resolve(split(base), split(url));
  if (on_patch_host(target, "http")) {
    target.scheme = std::string(kPatchScheme);
    target.authority = std::string(kPatchHost);
  }
  return join(target);
}

std::string from_engine_url(std::string_view url) {
  UrlParts parts = split(url);
  if (!on_patch_host(parts, kPatchScheme)) return std::string(url);
  parts.scheme = "http";
  parts.authority = std::string(kPatchHost);
  return join(parts);
}

bool is_real_patch_host(std::string_view url) {
  UrlParts parts = split(url);
  if (!parts.scheme || (*parts.scheme != "http" && *parts.scheme != "https") || !parts.authority) return false;
  std::string host = split_authority(*parts.authority).host;
  if (host.ends_with('.')) host.pop_back();  // the same name as an absolute DNS name
  return host == kPatchHost;
}

std::string origin_of(std::string_view url) {
  UrlParts parts = split(url);
  if (!parts.scheme || !parts.authority) return {};
  auto authority = split_authority(*parts.authority);
  if (authority.host.empty()) return {};
  // A port that is not digits, or a second ':' ("http://h:80:/"), makes an address no engine loads: it has
  // no origin (read as "h:80" it would not even read back as itself).
  if (!authority.host.starts_with('[') && authority.host.find(':') != std::string::npos) return {};
  for (char c : authority.port)
    if (!is_digit(c)) return {};
  std::string out = *parts.scheme + "://" + authority.host;
  if (!authority.port.empty() && authority.port != default_port(*parts.scheme)) out += ":" + authority.port;
  return out;
}

std::string path_of(std::string_view url) {
  UrlParts parts = split(url);
  if (parts.path.empty()) return "/";
  if (parts.scheme && is_special(*parts.scheme))
    for (char& c : parts.path)
      if (c == '\\') c = '/';
  return parts.path;
}

bool has_origin(std::string_view url, std::string_view origin) {
  if (origin.empty()) return false;
  if (url.starts_with(origin) &&
      (url.size() == origin.size() || url[origin.size()] == '/' || url[origin.size()] == '?' || url[origin.size()] == '#'))
    return true;
  return origin_of(url) == origin;
}

bool is_own_content(std::string_view url, std::string_view dev_url) {
  // The common spellings first, without taking the address apart (every IPC call asks).
  for (std::string_view own : {kAppOrigin, kPatchOrigin, kPatchProgramOrigin})
    if (url.starts_with(own) && (url.size() == own.size() || url[own.size()] == '/' || url[own.size()] == '?' ||
                                 url[own.size()] == '#'))
      return true;
  if (!dev_url.empty()) {
    // The development address is the same on every call: its origin is kept per thread.
    thread_local std::string last_dev_url, last_dev_origin;
    if (last_dev_url != dev_url) {
      last_dev_origin = origin_of(dev_url);
      last_dev_url = std::string(dev_url);
    }
    if (!last_dev_origin.empty() && has_origin(url, last_dev_origin)) return true;
  }
  const std::string origin = origin_of(url);
  if (origin.empty()) return false;
  if (origin == kAppOrigin || origin == kPatchOrigin || origin == kPatchProgramOrigin) return true;
  if (dev_url.empty()) return false;
  const std::string dev = origin_of(dev_url);
  return !dev.empty() && origin == dev;
}

}  // namespace quillmere::framework::origins
