// Which Content-IDs a message's HTML body mentions: "cid:" followed by the id anywhere in the
// ASCII-lowered HTML (also as the start of a longer reference). All ids are matched together in one pass
// over the HTML, so a message with thousands of parts costs the HTML's length plus the ids' lengths, not
// their product.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::email {

class CidMentions {
 public:
  // `ids` as normalize_content_id gives them; repeated ids are fine.
  CidMentions(std::string_view lowered_html, const std::vector<std::string>& ids);
  // True when the HTML holds "cid:" followed by `id`, for an id given to the constructor.
  bool mentioned(std::string_view id) const { return found_.contains(id); }

 private:
  std::set<std::string, std::less<>> found_;
};

}  // namespace quillmere::email
