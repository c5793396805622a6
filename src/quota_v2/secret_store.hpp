// The credential half of the quota store: one item of the desktop's Secret Service (on the session bus)
// per scope and key, in the service's default collection. An item is found by exactly three attributes,
// `application` (the application identifier; the test-mode identifier in test mode), `scope` (empty
// without a user) and `settings_key`; its label is the key and its secret the value as text/plain.
//
// Every call blocks on D-Bus round trips (and on the desktop's unlock prompt when the collection is
// locked), so none may run on the main thread: there it fails at once. Each call opens its own bus
// connection, so the store follows the session bus it finds at that moment and keeps nothing open.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quillmere::framework {
class App;
}

namespace quillmere::quota_v2::secret_store {

// No session bus, no Secret Service on it, no default collection, or an unlock that was dismissed.
inline constexpr const char* kUnavailable = "密钥库不可用: 无法访问系统密钥服务";
inline constexpr const char* kOnMainThread = "密钥库不可用: 不在主线程调用系统密钥服务";
// The service refused an operation; its own description follows (it names no secret).
inline constexpr const char* kRefusedPrefix = "密钥库操作失败: ";

// "com.quillmere.app", or "com.quillmere.e2e" in test mode.
std::string_view application_attribute();

// `app` only tells whether the caller is on the main thread; it may be null.
Result<std::optional<std::string>> lookup(const framework::App* app, std::string_view scope, std::string_view key);
// Creates the item, replacing one with the same three attributes.
Status store(const framework::App* app, std::string_view scope, std::string_view key, std::string_view value);
// Removes every item with the three attributes; none is no error.
Status clear(const framework::App* app, std::string_view scope, std::string_view key);

}  // namespace quillmere::quota_v2::secret_store
