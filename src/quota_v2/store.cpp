#include "quota_v2/store.hpp"

#include <chrono>
#include <cstdint>

#include "framework/app.hpp"
#include "quota_v2/secret_store.hpp"
#include "taskdata/task_db.hpp"

namespace quillmere::quota_v2::store {

namespace {

constexpr const char* kGetApp = "SELECT value FROM app_state WHERE key = ?";
constexpr const char* kGetUser = "SELECT value FROM user_settings WHERE user_id = ? AND key = ?";
constexpr const char* kPutApp =
    "INSERT INTO app_state (key, value, updated_at) VALUES (?, ?, ?)\n"
    "                     ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at";
constexpr const char* kPutUser =
    "INSERT INTO user_settings (user_id, key, value, updated_at) VALUES (?, ?, ?, ?)\n"
    "                     ON CONFLICT (user_id, key) DO UPDATE SET value = excluded.value, updated_at = "
    "excluded.updated_at";
constexpr const char* kDeleteApp = "DELETE FROM app_state WHERE key = ?";
constexpr const char* kDeleteUser = "DELETE FROM user_settings WHERE user_id = ? AND key = ?";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<std::shared_ptr<db::Pool>> pool_of(const StoreHandle& store) {
  if (store.app == nullptr) return fail(kDbNotReady);
  return db_pool(*store.app);
}

Result<std::optional<std::string>> table_get(const StoreHandle& store, std::string_view scope, std::string_view key) {
  auto pool = pool_of(store);
  if (!pool) return fail(pool.error());
  auto row = scope.empty() ? (*pool)->query_one(kGetApp, {std::string(key)})
                           : (*pool)->query_one(kGetUser, {std::string(scope), std::string(key)});
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>();
  auto value = (*row)->optional_text("value");
  if (!value) return fail(value.error());
  return std::optional<std::string>(value->value_or(std::string()));
}

Status table_put(const StoreHandle& store, std::string_view scope, std::string_view key, std::string_view value) {
  auto pool = pool_of(store);
  if (!pool) return fail(pool.error());
  auto done = scope.empty()
                  ? (*pool)->execute(kPutApp, {std::string(key), std::string(value), now_ms()})
                  : (*pool)->execute(kPutUser, {std::string(scope), std::string(key), std::string(value), now_ms()});
  if (!done) return fail(done.error());
  return {};
}

Status table_delete(const StoreHandle& store, std::string_view scope, std::string_view key) {
  auto pool = pool_of(store);
  if (!pool) return fail(pool.error());
  auto done = scope.empty() ? (*pool)->execute(kDeleteApp, {std::string(key)})
                            : (*pool)->execute(kDeleteUser, {std::string(scope), std::string(key)});
  if (!done) return fail(done.error());
  return {};
}

}  // namespace

bool is_credential_key(std::string_view key) { return key.starts_with(kCredentialPrefix); }

Result<std::shared_ptr<db::Pool>> db_pool(const framework::App& app) {
  // The map's read lock is held for the lookup alone.
  return taskdata::task_pool(app, kDbNotReady);
}

Result<std::optional<std::string>> get_key(const StoreHandle& store, std::string_view scope, std::string_view key) {
  if (!is_credential_key(key)) return table_get(store, scope, key);
  auto held = secret_store::lookup(store.app, scope, key);
  // Without the secret store nothing is answered, not even a table copy (it stays for a later move).
  if (!held) return fail(held.error());
  if (*held) {
    // A table copy beside a confirmed item is a move that failed halfway; it goes now (best effort).
    if (!store.stop.stop_requested()) {
      auto left = table_get(store, scope, key);
      if (left && *left) (void)table_delete(store, scope, key);
    }
    return held;
  }
  auto row = table_get(store, scope, key);
  if (!row || !*row) return row;
  // Once the runtime is stopped the copy is answered but not moved.
  if (store.stop.stop_requested()) return row;
  // Written by an earlier version: moved into the secret store, and the plaintext row is deleted only
  // once the item reads back with the same text.
  if (auto made = secret_store::store(store.app, scope, key, **row); !made) return fail(made.error());
  auto back = secret_store::lookup(store.app, scope, key);
  if (!back) return fail(back.error());
  if (!*back || **back != **row) return fail(std::string(secret_store::kRefusedPrefix) + "写入的凭据无法读回");
  if (auto gone = table_delete(store, scope, key); !gone) return fail(gone.error());
  return row;
}

Status put_key(const StoreHandle& store, std::string_view scope, std::string_view key, std::string_view value) {
  if (store.stop.stop_requested()) return fail(kRuntimeStopped);
  if (!is_credential_key(key)) return table_put(store, scope, key, value);
  // A credential is never written to a table: a failed item write changes nothing.
  if (auto made = secret_store::store(store.app, scope, key, value); !made) return made;
  // No earlier copy may stay in the table.
  return table_delete(store, scope, key);
}

Status delete_key(const StoreHandle& store, std::string_view scope, std::string_view key) {
  if (store.stop.stop_requested()) return fail(kRuntimeStopped);
  if (!is_credential_key(key)) return table_delete(store, scope, key);
  // The table copy goes first, then the item.
  if (auto gone = table_delete(store, scope, key); !gone) return gone;
  return secret_store::clear(store.app, scope, key);
}

}  // namespace quillmere::quota_v2::store
