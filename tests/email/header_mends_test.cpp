// Header values mended before the MIME parser reads them: a Date's 12-hour clock and three-digit zone,
// and an angle address of several words.
#include "email/header_mends.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillmere::email {
namespace {

TEST(HeaderMends, DateClockAndZone) {
  const struct {
    const char* raw;
    std::optional<std::string> mended;
  } cases[] = {
      {" Wed 29 May 2019 06:09:22 PM EDT", " Wed 29 May 2019 18:09:22    EDT"},
      {" Wed, 29 May 2019 12:09:22 AM -0400", " Wed, 29 May 2019 00:09:22    -0400"},
      {" Wed, 29 May 2019 12:09:22 PM -0400", " Wed, 29 May 2019 12:09:22    -0400"},
      {" Wed, 29 May 2019 6:09 am -0400", " Wed, 29 May 2019 06:09    -0400"},
      {" Wed, 29 May 2019 11:59:59 AM +0000", " Wed, 29 May 2019 11:59:59    +0000"},
      // an hour no 12-hour clock has: left as written
      {" Wed, 29 May 2019 18:09:22 PM -0400", std::nullopt},
      {" Wed, 29 May 2019 00:09:22 AM -0400", std::nullopt},
      // no time before the mark: "PM" is some other word
      {" PM Wed, 29 May 2019 06:09:22 -0400", std::nullopt},
      {" Tue, 05 Mar 2024 10:00:00 -600", " Tue, 05 Mar 2024 10:00:00 -0600"},
      {" Tue, 05 Mar 2024 10:00:00 PM -600", " Tue, 05 Mar 2024 22:00:00    -0600"},
      {" Tue, 05 Mar 2024 10:00:00 +0800", std::nullopt},
      {"", std::nullopt},
      {" 1:", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(header_mends::date(c.raw), c.mended) << c.raw;
}

TEST(HeaderMends, AngleAddressOfSeveralWordsKeepsItsAddress) {
  const struct {
    const char* list;
    std::optional<std::string> mended;
  } cases[] = {
      {"\"postmaster@\" <sending_domain.tld postmaster@sending_domain.tld>", "\"postmaster@\" <postmaster@sending_domain.tld>"},
      {"A <x y@z.test>, B <b@z.test>", "A <y@z.test>, B <b@z.test>"},
      // the last word with an "@" inside wins; one at a word's end is no address
      {"<a@b.test c@d.test>", "<c@d.test>"},
      {"<a@b.test postmaster@>", "<a@b.test>"},
      // a quoted "<" is part of a name
      {"\"x <a b@c.test>\" <d e@f.test>", "\"x <a b@c.test>\" <e@f.test>"},
      // nothing to mend
      {"\"postmaster@\" <postmaster@x.test>", std::nullopt},
      {"<no address here>", std::nullopt},
      {"<unclosed a b@c.test", std::nullopt},
      // an angle address holds no "<" or quote: the inner one is the address
      {"<x <a b@c.test>", "<x <b@c.test>"},
      {"<\"q\" a@b.test>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(header_mends::angle_words(c.list), c.mended) << c.list;
}

}  // namespace
}  // namespace quillmere::email
