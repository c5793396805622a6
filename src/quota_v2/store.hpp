// The quota key-value store: text values per scope and key in the shared database (`app_state` for the
// empty scope, `user_settings` rows of one user id otherwise). The pool is looked up afresh for every
// operation, so the store follows the database when the front end opens, moves or replaces it.
//
// Credential keys ("quota_credential_v2:" + instance id) never reach a table: their home is the desktop's
// Secret Service (quota_v2/secret_store.hpp), whose calls block, so they are never made on the main
// thread. A table copy written by an earlier version is moved on the first get and its row deleted
// once the item reads back; without the secret store every credential operation fails and no table
// changes (but a delete removes the table copy before it reports the failure).
//
// Writes (put and delete) check the handle's stop token first: once the runtime is stopped no write
// reaches the store, so a view emptied at exit is never saved over the user's documents.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "db/pool.hpp"
#include "util/result.hpp"

namespace quillmere::framework {
class App;
}

namespace quillmere::quota_v2::store {

inline constexpr std::string_view kCredentialPrefix = "quota_credential_v2:";
inline constexpr const char* kDbNotReady = "数据库尚未就绪";
inline constexpr const char* kSecretStoreUnavailable = "密钥库不可用: 无法访问系统密钥服务";  // as secret_store::kUnavailable
inline constexpr const char* kRuntimeStopped = "配额运行时已停止，不再写入";

struct StoreHandle {
  const framework::App* app = nullptr;
  // The owning runtime's stop token; a default token never stops.
  std::stop_token stop;
};

Result<std::shared_ptr<db::Pool>> db_pool(const framework::App& app);

Result<std::optional<std::string>> get_key(const StoreHandle& store, std::string_view scope, std::string_view key);
Status put_key(const StoreHandle& store, std::string_view scope, std::string_view key, std::string_view value);
// Deleting a key that is not stored succeeds.
Status delete_key(const StoreHandle& store, std::string_view scope, std::string_view key);

bool is_credential_key(std::string_view key);

}  // namespace quillmere::quota_v2::store
