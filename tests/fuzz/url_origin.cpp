// Address checks: an origin read again is itself and lower-case, own content is one of our origins, an address
// on the real patch host is never shown, the percent decoder inverts full encoding, and the request path
// of an absolute address is absolute.
#include <string>

#include "framework/gtk/url_text.hpp"
#include "framework/origins.hpp"
#include "fuzz_check.hpp"
#include "util/percent.hpp"

using namespace quillmere::framework;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto url = quillmere::fuzz::text(data, size);

  const std::string origin = origins::origin_of(url);
  if (!origin.empty()) {
    FUZZ_CHECK(origins::origin_of(origin) == origin);
    const std::size_t host_end = origin.find(':', origin.find("://") + 3);
    for (char c : std::string_view(origin).substr(0, host_end))
      FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  }
  if (origins::is_own_content(url, "")) {
    FUZZ_CHECK(origin == origins::kAppOrigin || origin == origins::kPatchOrigin ||
               origin == origins::kPatchProgramOrigin);
  }
  if (origins::is_real_patch_host(url)) {
    FUZZ_CHECK(!gtk::main_frame_allowed(url, gtk::WindowKind::App, ""));
    FUZZ_CHECK(!gtk::main_frame_allowed(url, gtk::WindowKind::Session, ""));
    FUZZ_CHECK(!gtk::main_frame_allowed(origins::to_engine_url(url, origins::kAppOrigin), gtk::WindowKind::Session, ""));
  }
  (void)origins::from_engine_url(origins::to_engine_url(url, origins::kAppOrigin));

  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : url) {
    encoded += '%';
    encoded += kHex[c >> 4];
    encoded += kHex[c & 0x0F];
  }
  FUZZ_CHECK(quillmere::util::percent_decode(encoded) == url);
  (void)quillmere::util::percent_decode(url);

  const std::string path = gtk::request_path(url);
  if (!origin.empty()) FUZZ_CHECK(!path.empty() && path.front() == '/');
  return 0;
}
