/*
 * Holds the unlocked vault's key in one process-wide object and keeps the encrypted blob as a row
 * of the user settings table. Database failures gain the "vault:tx:" prefix here, once, and the
 * callers pass them on unchanged. Loading the entries goes from pool to current user, session key,
 * blob and decryption, and stops at the first step that fails.
 */
#include "vault/session.hpp"

#include <chrono>
#include <mutex>

#include "taskdata/task_db.hpp"
#include "util/white_space.hpp"

namespace quillmere::vault {

namespace {

// The mutex guards the other two fields. User and key sit in one optional, so a key can't be
// present without the user it belongs to.
struct VaultSession {
  std::mutex mutex;
  std::uint64_t epoch = 0;
  std::optional<std::pair<std::string, VaultKey>> unlocked;
};

// Built at the first call; the language makes that initialization thread-safe.
VaultSession& session() {
  static VaultSession instance;
  return instance;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string tx_error(const std::string& cause) { return "vault:tx:" + cause; }

}  // namespace

std::uint64_t session_epoch() {
  std::lock_guard lock(session().mutex);
  return session().epoch;
}

void lock_session() {
  std::lock_guard lock(session().mutex);
  // Raised even when nothing is unlocked, because an unlock may still be deriving its key: it read
  // 4, this makes 5, and its store with 4 is refused.
  ++session().epoch;
  session().unlocked.reset();  // the key's destructor wipes it
}

std::optional<VaultKey> session_key_for_user(std::string_view user_id) {
  std::lock_guard lock(session().mutex);
  const auto& unlocked = session().unlocked;
  // Another user's key counts as locked, so a change of the current user needs no extra step to
  // hide the old key.
  if (!unlocked || unlocked->first != user_id) return std::nullopt;
  // The copy is made under the mutex and stays usable after a later lock resets the stored key.
  return unlocked->second;
}

Status store_session_key(std::string user_id, const VaultKey& key, std::uint64_t expected_epoch) {
  std::lock_guard lock(session().mutex);
  // Compared under the same lock that stores the key; with two separate locks a lock_session()
  // could slip in between.
  if (session().epoch != expected_epoch) return fail(std::string(kLockedDuringUnlock));
  session().unlocked.reset();
  session().unlocked.emplace(std::move(user_id), key);
  return {};
}

Result<std::shared_ptr<db::Pool>> db_pool(const framework::App& app) {
  auto pool = taskdata::task_pool(app, "数据库未就绪");
  if (!pool) return fail(tx_error(pool.error()));
  return pool;
}

Result<std::string> current_user_id(db::Pool& pool) {
  // "local" without the row; a NULL value is the empty user.
  auto stored = taskdata::stored_current_user_id(pool);
  if (!stored) return fail(tx_error(stored.error()));
  if (!*stored) return std::string("local");
  return (*stored)->value_or(std::string());
}

Result<std::optional<std::string>> read_blob(db::Connection& connection, std::string_view user_id) {
  auto row = connection.query_one("SELECT value FROM user_settings WHERE user_id = ? AND key = ?",
                                  {std::string(user_id), std::string(kBlobSettingKey)});
  if (!row) return fail(tx_error(row.error()));
  // A missing row is a success without a blob, which lets callers tell "no master password yet"
  // from a database error.
  if (!*row) return std::optional<std::string>();
  auto value = (*row)->optional_text("value");
  if (!value) return fail(tx_error(value.error()));
  if (!*value || util::trim_white_space(**value).empty()) return std::optional<std::string>();
  return std::move(*value);
}

Result<std::optional<std::string>> read_blob_pooled(db::Pool& pool, std::string_view user_id) {
  auto lease = pool.acquire();
  if (!lease) return fail(tx_error(lease.error()));
  return read_blob(**lease, user_id);
}

Status write_blob(db::Connection& connection, std::string_view user_id, std::string_view blob_text) {
  auto done = connection.execute(
      "INSERT INTO user_settings (user_id, key, value, updated_at) VALUES (?, ?, ?, ?)\n"
      "         ON CONFLICT (user_id, key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      {std::string(user_id), std::string(kBlobSettingKey), std::string(blob_text), now_ms()});
  if (!done) return fail(tx_error(done.error()));
  return {};
}

Result<VaultKey> unlock_with_password(const framework::App& app, db::Pool& pool, std::string_view user_id,
                                      SecretText password) {
  auto blob = read_blob_pooled(pool, user_id);
  if (!blob) return fail(blob.error());
  if (!*blob) return fail(std::string(kNotInitialized));
  // The lambda is mutable so that its captures can be moved on; in a const one std::move would not
  // move them.
  return run_blocking<VaultKey>(app, [blob = std::move(**blob), password = std::move(password)]() mutable {
    return unlock_blocking(std::move(blob), std::move(password));
  });
}

Result<std::vector<VaultEntry>> load_entries_unlocked(const framework::App& app) {
  auto pool = db_pool(app);
  if (!pool) return fail(pool.error());
  auto user = current_user_id(**pool);
  if (!user) return fail(user.error());
  // Checked before the blob is read, so a locked session answers "vault:locked" even if no blob is
  // stored.
  auto key = session_key_for_user(*user);
  if (!key) return fail("vault:locked");
  auto blob = read_blob_pooled(**pool, *user);
  if (!blob) return fail(blob.error());
  if (!*blob) return fail("vault:not_initialized");
  auto data = decrypt_blob(*key, **blob);
  if (!data) return fail(data.error());
  return std::move(data->entries);
}

}  // namespace quillmere::vault
