// What the stash does with one stashed path: its cached icon as a PNG data URL, and the reveal and
// drag-out requests, which this platform answers with fixed texts once the path has been checked. The
// bodies touch the file system, so the commands run them on the blocking pool.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "dispatch/invoke.hpp"
#include "framework/app.hpp"
#include "util/result.hpp"

namespace quillmere::island::stash {

inline constexpr std::string_view kRevealUnsupported = "stash:reveal:仅支持 Windows";
inline constexpr std::string_view kDragUnsupported = "stash:drag:原生拖出仅支持 Windows";

// "data:image/png;base64," and the cached icon, or the texts of read_cached_icon.
Result<std::string> stash_icon_task(const framework::App& app, std::string_view path, std::string_view kind);
// Always an error: the path's refusal, "stash:not_found:{}", or the unsupported-platform text.
Status reveal_task(std::string_view path);
// Always an error: the normalisation's refusal, or the unsupported-platform text.
Status start_drag_task(std::string_view path);

// Runs `body() -> R` on the app's blocking pool and waits for it. When the body does not run to its end
// (a panic, an escaping exception, the job dropped unrun) the answer is `wrap(description)`.
template <class R>
R run_blocking(const framework::App& app, std::function<R()> body, std::function<R(std::string)> wrap) {
  auto got = dispatch::run_blocking<R>(
      app, [body = std::move(body)]() -> Result<R> { return body(); }, dispatch::describe_failure);
  if (!got) return wrap(got.error());
  return std::move(*got);
}

}  // namespace quillmere::island::stash
