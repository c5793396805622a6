// The vault commands: set-up, unlock, lock, status, save (with the plain-text index that never holds a
// password), change of the master password and the listing for the island window.
//
// Key derivation always runs on the blocking pool and before any write transaction begins; whatever a
// command read before deriving it reads again inside its BEGIN IMMEDIATE transaction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/window_labels.hpp"
#include "db/pool.hpp"
#include "dispatch/invoke.hpp"
#include "framework/app.hpp"
#include "util/result.hpp"
#include "vault/blob.hpp"
#include "vault/document.hpp"
#include "vault/session.hpp"

namespace quillmere::vault {

inline constexpr std::string_view kListWindow = config::kDynamicIslandWindow;
inline constexpr std::size_t kMaxEntriesJsonBytes = 4194304;
inline constexpr std::size_t kDeleteBatch = 500;

Status vault_init(const framework::App& app, SecretText master_password);
Status vault_unlock(const framework::App& app, SecretText master_password);
void vault_lock();
Result<nlohmann::ordered_json> vault_status(const framework::App& app);
Status vault_save(const framework::App& app, SecretText entries_json);
Status vault_change_master(const framework::App& app, SecretText old_password, SecretText new_password);
Result<nlohmann::ordered_json> vault_list(const framework::App& app, std::string_view window_label);

// The end of an unlock: `key` is what the derivation answered, `epoch_before` the epoch read before the
// blob was read. A lock since then wins and nothing is stored.
Status complete_unlock(std::string user_id, Result<VaultKey> key, std::uint64_t epoch_before);

// A change of the master password in its two halves: the derivations (outside any transaction), and
// the transaction that re-reads the blob, refuses it when it changed since the first read, re-seals the
// entries under the new key and salt, commits and locks the session.
struct PreparedMasterChange {
  std::string first_read;
  VaultKey old_key;
  NewKey new_key;
};
Result<PreparedMasterChange> prepare_master_change(const framework::App& app, db::Pool& pool,
                                                   std::string_view user_id, SecretText old_password,
                                                   SecretText new_password);
Status commit_master_change(db::Pool& pool, std::string_view user_id, const PreparedMasterChange& change);

// One entry as the listing answers it (all nine keys, the password among them).
nlohmann::ordered_json entry_to_json(const VaultEntry& entry);

// vault_init, vault_unlock, vault_lock, vault_status, vault_save, vault_change_master, vault_list.
void register_commands(dispatch::Registry& registry);

}  // namespace quillmere::vault
