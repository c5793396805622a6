// The embedded capture script is the source file byte for byte, and Node's test runner passes on it.
#include "price_monitor/capture_script.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

TEST(CaptureScript, EmbeddedTextIsTheSourceFile) {
  std::ifstream in(std::string(QUILLMERE_SOURCE_DIR) + "/src/price_monitor/capture_script.js", std::ios::binary);
  ASSERT_TRUE(in);
  std::ostringstream file;
  file << in.rdbuf();
  const std::string_view text = quillmere::price_monitor::capture_script();
  EXPECT_EQ(text, file.str());
  // No terminating NUL inside the view: WebKit takes the script as a C string.
  EXPECT_EQ(text.find('\0'), std::string_view::npos);
}

}  // namespace
