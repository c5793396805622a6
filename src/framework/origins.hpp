// The origins of our own content and the translation of the patch origin. WebKit does not let a program
// serve http://, so the patch origin that the program addresses as "http://hotpatch.localhost" is served as
// "hotpatch://hotpatch.localhost"; navigate and current-URL translate between the two.
#pragma once

#include <string>
#include <string_view>

namespace quillmere::framework::origins {

inline constexpr std::string_view kAppScheme = "quillmere";
inline constexpr std::string_view kAppOrigin = "quillmere://localhost";
inline constexpr std::string_view kPatchScheme = "hotpatch";
inline constexpr std::string_view kPatchOrigin = "hotpatch://hotpatch.localhost";
inline constexpr std::string_view kPatchProgramOrigin = "http://hotpatch.localhost";

// The address the engine loads for an address the program gives: relative paths resolve against
// `base` (the app origin, or the development URL in development builds); the program's patch
// address is mapped onto the patch scheme.
std::string to_engine_url(std::string_view url, std::string_view base);
// The address the program sees for the engine's current address (the patch scheme back to http).
std::string from_engine_url(std::string_view url);

// True for pages of our own content: the app origin, the patch origin (in either spelling), and the
// development origin when `dev_url` is not empty. Compared by scheme, host and port; nothing else.
bool is_own_content(std::string_view url, std::string_view dev_url);

// An http or https address on the patch host (any port, with or without user info): never loaded, since
// after translation it would read as the patch origin, our own content.
bool is_real_patch_host(std::string_view url);

// "scheme://host[:port]" of an absolute URL, lower-cased scheme and host; empty when not absolute.
std::string origin_of(std::string_view url);

// The path of a URL as origin_of reads the address ('\' read as '/' in http, https and the other special
// schemes), without query or fragment and not decoded; "/" when it has none.
std::string path_of(std::string_view url);

// Whether `url` is of `origin` (as origin_of spells one): at once when the address is the origin itself
// followed by its path, query or fragment, else by origin_of.
bool has_origin(std::string_view url, std::string_view origin);

}  // namespace quillmere::framework::origins
