// Why our own encoded-word decoder exists: the installed GMime's header decoder loses text on these inputs
// (words after a padded base64 word, unpadded base64 words, a broken word). The test expects the loss; when
// it fails, GMime keeps the text now and our decoder may be replaced by it.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <string>

#include "email/header_text.hpp"

namespace quillmere::email {
namespace {

std::string gmime_decode(const char* raw) {
  g_mime_init();  // counted: safe beside the program's own initialisation
  char* out = g_mime_utils_header_decode_text(nullptr, raw);
  std::string text = out ? out : "";
  g_free(out);
  return text;
}

TEST(GMimePin, GMimeDecoderStillLosesTextOurDecoderKeeps) {
  struct Case {
    const char* raw;
    const char* gmime;  // what the installed GMime gives
    const char* ours;
  } cases[] = {
      // base64 words joined before decoding: the first word's padding ends the text
      {"=?UTF-8?B?YWI=?= =?UTF-8?B?Y2Q=?=", "ab", "abcd"},
      {"=?UTF-8?B?LnBkZg==?= =?UTF-8?B?5a2j5bqm?=", ".pdf", ".pdf季度"},
      {"=?GB2312?B?udjT2rU=?= =?GB2312?B?2sj9vL62?= =?GB2312?B?yNSky+O1?= =?GB2312?B?xM2o1qo=?=", "关于",
       "关于第三季度预算的通知"},
      // a base64 word without its fill, or with stray bits in the last symbol, gives nothing
      {"=?utf-8?B?YWI?=", "", "ab"},
      {"=?utf-8?B?YWJ?=", "", "ab"},
      // a broken word vanishes instead of staying as written
      {"=?utf-8?B?Y?= x", " x", "=?utf-8?B?Y?= x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(header_text::unstructured(c.raw), c.ours);
    EXPECT_EQ(gmime_decode(c.raw), c.gmime)
        << "GMime's header decoder no longer loses this text: the own encoded-word decoder "
           "(email/header_text) may be replaced by GMime's";
  }
}

}  // namespace
}  // namespace quillmere::email
