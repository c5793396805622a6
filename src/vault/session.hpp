// The process-wide vault session (the key of the unlocked vault and the user it belongs to) and the
// vault's access to the database: the pool, the current user, the stored blob and write transactions.
//
// The session mutex is held only while a field is read or replaced, never across a database call, an
// await or a derivation. Every lock raises the epoch; an unlock stores its key only if the epoch is
// still the one it read before it began, so a lock that lands during a slow derivation wins.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/pool.hpp"
#include "dispatch/invoke.hpp"
#include "framework/app.hpp"
#include "util/result.hpp"
#include "vault/blob.hpp"
#include "vault/document.hpp"

namespace quillmere::vault {

inline constexpr std::string_view kBlobSettingKey = "island_vault_blob";
inline constexpr std::string_view kLockedDuringUnlock = "vault:locked:解锁期间密码库已被锁定，请重新解锁";
inline constexpr std::string_view kNotInitialized = "vault:not_initialized:尚未设置主密码";

// ---- session ----------------------------------------------------------------------------------
std::uint64_t session_epoch();
// Raises the epoch and forgets the user and the key (wiped).
void lock_session();
// The key when the session is unlocked for exactly `user_id`.
std::optional<VaultKey> session_key_for_user(std::string_view user_id);
// Stores the key for `user_id` (replacing any) when the epoch is still `expected_epoch`.
Status store_session_key(std::string user_id, const VaultKey& key, std::uint64_t expected_epoch);

// ---- database access (errors carry "vault:tx:") -----------------------------------------------
Result<std::shared_ptr<db::Pool>> db_pool(const framework::App& app);
Result<std::string> current_user_id(db::Pool& pool);
// The stored blob text; nothing when there is no row or its value is empty or white space only.
Result<std::optional<std::string>> read_blob(db::Connection& connection, std::string_view user_id);
Result<std::optional<std::string>> read_blob_pooled(db::Pool& pool, std::string_view user_id);
Status write_blob(db::Connection& connection, std::string_view user_id, std::string_view blob_text);

// Runs `body(Connection&) -> Result<T>` inside BEGIN IMMEDIATE ... COMMIT on one borrowed connection.
// The body's own errors are answered as they are; a failure to borrow, begin or commit as "vault:tx:".
// Any failure rolls back.
template <class T, class F>
Result<T> write_transaction(db::Pool& pool, F&& body) {
  bool body_failed = false;
  Result<T> out = pool.transaction([&](db::Connection& connection) -> Result<T> {
    Result<T> r = body(connection);
    if (!r) body_failed = true;
    return r;
  });
  if (!out && !body_failed) return fail("vault:tx:" + out.error());
  return out;
}

// ---- blocking pool ----------------------------------------------------------------------------
// Runs `body() -> Result<T>` on the app's blocking pool and waits for it. A failure of the task itself
// (an exception, a panic, the task dropped unrun) answers "vault:crypto:" and its description.
template <class T, class F>
Result<T> run_blocking(const framework::App& app, F body) {
  return dispatch::run_blocking<T>(app, std::move(body),
                                   [](const dispatch::TaskFailure& f) { return "vault:crypto:" + dispatch::describe_failure(f); });
}

// ---- composed operations ----------------------------------------------------------------------
// Proves `password` against the stored blob on the blocking pool and answers the key; the session is
// neither read nor changed.
Result<VaultKey> unlock_with_password(const framework::App& app, db::Pool& pool, std::string_view user_id,
                                      SecretText password);
// The entries of the current user's unlocked vault ("vault:locked" / "vault:not_initialized" bare).
Result<std::vector<VaultEntry>> load_entries_unlocked(const framework::App& app);

}  // namespace quillmere::vault
