// Browser logins of Kimi, Volcengine, Zhipu and DeepSeek: a visible Chrome or Edge opens the provider's
// page, the user logs in by hand, and the page is checked every poll until its login secret can be read
// (a token pair, the console cookie, or a token the page has first tried against the provider's API).
// The four members run the same steps with their own page, script and texts. Every call blocks for up
// to about three minutes: the caller runs it off the main thread. No secret is logged or sent as progress.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "quota/browser.hpp"
#include "quota/kimi.hpp"
#include "util/result.hpp"

namespace quillmere::quota {

struct LoginTiming {
  int polls = 90;
  std::chrono::milliseconds interval{2'000};            // monotonic sleep before each check
  std::chrono::milliseconds navigation_wait{30'000};    // the first page's load event
};

}  // namespace quillmere::quota

namespace quillmere::quota::kimi {
Result<Tokens> browser_login(const ProgressSink& progress, std::string_view profile_name, const LoginTiming& timing = {});
Result<Tokens> browser_login_task(const ProgressSink& progress, const std::filesystem::path& executable,
                                  const std::filesystem::path& profile, const LoginTiming& timing = {});
}  // namespace quillmere::quota::kimi

namespace quillmere::quota::volcengine {
// The whole cookie text of the console.
Result<std::string> browser_login(const ProgressSink& progress, std::string_view profile_name,
                                  const LoginTiming& timing = {});
Result<std::string> browser_login_task(const ProgressSink& progress, const std::filesystem::path& executable,
                                       const std::filesystem::path& profile, const LoginTiming& timing = {});
}  // namespace quillmere::quota::volcengine

namespace quillmere::quota::zhipu {
Result<std::string> browser_login(const ProgressSink& progress, std::string_view profile_name,
                                  const LoginTiming& timing = {});
Result<std::string> browser_login_task(const ProgressSink& progress, const std::filesystem::path& executable,
                                       const std::filesystem::path& profile, const LoginTiming& timing = {});
}  // namespace quillmere::quota::zhipu

namespace quillmere::quota::deepseek {
Result<std::string> browser_login(const ProgressSink& progress, std::string_view profile_name,
                                  const LoginTiming& timing = {});
Result<std::string> browser_login_task(const ProgressSink& progress, const std::filesystem::path& executable,
                                       const std::filesystem::path& profile, const LoginTiming& timing = {});
}  // namespace quillmere::quota::deepseek
