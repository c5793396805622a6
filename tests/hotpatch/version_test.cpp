// The patch version rules: the form of a patch version and the comparison of versions.
#include <gtest/gtest.h>

#include "hotpatch/version.hpp"

namespace quillmere::hotpatch {
namespace {

TEST(PatchVersion, FourAllDigitParts) {
  for (const char* yes : {"1.1.1.0", "01.1.1.007", "99999999999999999999.1.1.1"}) EXPECT_TRUE(is_patch_version(yes)) << yes;
  for (const char* no : {"1.1.1", "1.1.1.1.1", "1..1.1", "1.1.1.1.", " 1.1.1.1", "+1.1.1.1", "1.1.1.1a", "1.1.1.-1",
                         "１.1.1.1", ""})
    EXPECT_FALSE(is_patch_version(no)) << no;
}

TEST(PatchVersion, ComparesPartsNumericallyWithMissingPartsAsZero) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"1.1.1", "1.1.1.0", 0},          {"1.1.1", "1.1.1.0.0", 0},   {"1.1.1.1", "1.1.1", 1},
      {"1.10.0.0", "1.9.9.9", 1},       {"1.1.1.01", "1.1.1.1", 0},  {"", "0", 0},
      {" 2 .0", "2.0", 0},              {"+3", "3", 0},              {"1.1.1-rc.2", "1.1.0.2", 0},
      {"1.2.x.4", "1.2.0.4", 0},        {"99999999999999999999.1", "0.1", 0},
      {"1.1.1", "1.2.0", -1},           {"1.1.1.3", "1.1.2", -1},    {"abc", "0.0.0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(compare_versions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace quillmere::hotpatch
