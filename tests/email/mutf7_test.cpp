// Modified UTF-7 of mailbox names: what decodes, and every malformed form that is refused.
#include "email/mutf7.hpp"

#include <gtest/gtest.h>

namespace quillmere::email::mutf7 {
namespace {

TEST(ModifiedUtf7, DecodesWellFormedNamesAndRefusesEveryOtherForm) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"INBOX", "INBOX"},
      {"", ""},
      {"&X1JoYw- &AMQ-rchiv", "归档 Ärchiv"},
      {"&XfJT0ZAB-", "已发送"},
      {"&g0l6P3ux-", "草稿箱"},
      {"&V4NXPpCuTvY-", "垃圾邮件"},
      {"a&-b", "a&b"},
      {"&2D3eAA-", "\xF0\x9F\x98\x80"},  // a surrogate pair
      {"&AMQ-&AMQ-", "ÄÄ"},              // two runs side by side still say what they mean
      {"&X1J-", std::nullopt},           // stray bits in the last symbol
      {"&X1JoYw", std::nullopt},         // not closed
      {"&X1JoYw-&", std::nullopt},
      {"&AGE-", std::nullopt},           // "a" must stand for itself
      {"&AMQ", std::nullopt},
      {"&A-", std::nullopt},             // one symbol is no byte
      {"&AMQA-", std::nullopt},          // an odd byte count is half a UTF-16 unit
      {"&2D0-", std::nullopt},           // a lone high surrogate
      {"&3gA-", std::nullopt},           // a lone low surrogate
      {"&2D3YPQ-", std::nullopt},        // a high surrogate followed by another
      {"&X1/oYw-", std::nullopt},        // "/" is not a symbol of the form
      {"&X1=oYw-", std::nullopt},
      {"归档", std::nullopt},            // raw UTF-8 is not this form: callers keep it as sent
      {std::string("a\tb"), std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quillmere::email::mutf7
