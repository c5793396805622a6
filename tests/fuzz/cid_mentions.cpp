// Content-ID mentions in an HTML body: the one-pass search over any HTML and ids answers, for every id,
// exactly what a plain search of the HTML for "cid:" and that id answers.
#include <string>
#include <vector>

#include "email/cid_mentions.hpp"
#include "fuzz_check.hpp"

using namespace quillmere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // the HTML, then the ids, separated as fuzz::fields separates them
  const auto parts = fuzz::fields(fuzz::text(data, size), 9);
  const std::string_view html = parts[0];
  std::vector<std::string> ids(parts.begin() + 1, parts.end());
  const email::CidMentions mentions(html, ids);
  for (const auto& id : ids) FUZZ_CHECK(mentions.mentioned(id) == (html.find("cid:" + id) != std::string_view::npos));
  return 0;
}
