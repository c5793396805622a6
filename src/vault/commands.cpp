#include "vault/commands.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/white_space.hpp"

namespace quillmere::vault {

namespace {

using nlohmann::json;

constexpr std::string_view kSessionLocked = "vault:locked:密码库未解锁";

std::string autofilter_json(const std::vector<std::string>& titles) {
  std::string out = "[";
  for (std::size_t i = 0; i < titles.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, titles[i]);
  }
  out += ']';
  return out;
}

// The entry list that `vault_save` was given, with its id rules.
Result<std::vector<VaultEntry>> read_entry_list(std::string_view text) {
  auto entries = VaultEntry::deserialize(text);
  if (!entries) return fail("vault:json:" + entries.error());
  std::set<std::string_view> ids;
  for (const auto& entry : *entries) {
    if (util::trim_white_space(entry.id).empty()) {
      wipe_passwords(*entries);
      return fail("vault:json:条目缺少 id");
    }
    if (!ids.insert(entry.id).second) {
      wipe_passwords(*entries);
      return fail("vault:json:条目 id 重复");
    }
  }
  return entries;
}

Status delete_index_rows(db::Connection& connection, const std::vector<VaultEntry>& old_entries) {
  for (std::size_t start = 0; start < old_entries.size(); start += kDeleteBatch) {
    const std::size_t n = std::min(kDeleteBatch, old_entries.size() - start);
    std::string sql = "DELETE FROM password_vault WHERE id IN (";
    std::vector<db::Value> ids;
    ids.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      sql += i ? ",?" : "?";
      ids.emplace_back(old_entries[start + i].id);
    }
    sql += ')';
    if (auto done = connection.execute(sql, ids); !done) return fail("vault:tx:" + done.error());
  }
  return {};
}

Status insert_index_rows(db::Connection& connection, const std::vector<VaultEntry>& entries) {
  for (const auto& e : entries) {
    auto done = connection.execute(
        "INSERT INTO password_vault (id, title, username, url, note, autofilter_json, created_at, updated_at)\n"
        "             VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {e.id, e.title, e.username, e.url, e.note, autofilter_json(e.autofilter_window_titles), e.created_at,
         e.updated_at});
    if (!done) return fail("vault:tx:" + done.error());
  }
  return {};
}

}  // namespace

Status vault_init(const framework::App& app, SecretText master_password) {
  auto pool = db_pool(app);
  if (!pool) return fail(pool.error());
  auto user = current_user_id(**pool);
  if (!user) return fail(user.error());
  if (master_password.view().empty()) return fail("vault:weak:主密码不能为空");
  auto existing = read_blob_pooled(**pool, *user);
  if (!existing) return fail(existing.error());
  if (*existing) return fail("vault:already:密码库已初始化");

  auto created = run_blocking<NewVault>(app, [password = std::move(master_password)]() mutable {
    return initialize_blocking(std::move(password));
  });
  if (!created) return fail(created.error());

  return write_transaction<void>(**pool, [&](db::Connection& connection) -> Status {
    auto stored = read_blob(connection, *user);
    if (!stored) return fail(stored.error());
    if (*stored) return fail("vault:already:密码库已初始化");
    return write_blob(connection, *user, created->blob_text);
  });
}

Status complete_unlock(std::string user_id, Result<VaultKey> key, std::uint64_t epoch_before) {
  if (!key) return fail(key.error());
  if (session_epoch() != epoch_before) return fail(std::string(kLockedDuringUnlock));
  return store_session_key(std::move(user_id), *key, epoch_before);
}

Status vault_unlock(const framework::App& app, SecretText master_password) {
  auto pool = db_pool(app);
  if (!pool) return fail(pool.error());
  auto user = current_user_id(**pool);
  if (!user) return fail(user.error());
  const std::uint64_t epoch = session_epoch();
  auto key = unlock_with_password(app, **pool, *user, std::move(master_password));
  return complete_unlock(std::move(*user), std::move(key), epoch);
}

void vault_lock() { lock_session(); }

Result<nlohmann::ordered_json> vault_status(const framework::App& app) {
  auto pool = db_pool(app);
  if (!pool) return fail(pool.error());
  auto user = current_user_id(**pool);
  if (!user) return fail(user.error());
  auto blob = read_blob_pooled(**pool, *user);
  if (!blob) return fail(blob.error());
  const bool unlocked = session_key_for_user(*user).has_value();
  return nlohmann::ordered_json{{"initialized", blob->has_value()},
              {"unlocked", unlocked},
              {"remembered", false},
              {"remember_supported", false}};
}

Status vault_save(const framework::App& app, SecretText entries_json) {
  auto pool = db_pool(app);
  if (!pool) return fail(pool.error());
  auto user = current_user_id(**pool);
  if (!user) return fail(user.error());
  auto key = session_key_for_user(*user);
  if (!key) return fail(std::string(kSessionLocked));
  if (entries_json.view().size() > kMaxEntriesJsonBytes) return fail("vault:too_large:整库内容超过 4MiB 上限");
  auto entries = read_entry_list(entries_json.view());
  entries_json.wipe();
  if (!entries) return fail(entries.error());

  Status saved = write_transaction<void>(**pool, [&](db::Connection& connection) -> Status {
    auto stored = read_blob(connection, *user);
    if (!stored) return fail(stored.error());
    if (!*stored) return fail(std::string(kNotInitialized));
    auto old = decrypt_blob(*key, **stored);
    if (!old) return fail(old.error());
    wipe_passwords(old->entries);
    auto salt = parse_blob_header(**stored);
    if (!salt) return fail(salt.error());
    auto document = serialize_vault_data(*entries);
    if (!document) return fail(document.error());
    SecretText plaintext(std::move(*document));
    auto blob = encrypt_blob(*key, *salt, plaintext.view());
    plaintext.wipe();
    if (!blob) return fail(blob.error());
    if (auto written = write_blob(connection, *user, *blob); !written) return written;
    if (auto deleted = delete_index_rows(connection, old->entries); !deleted) return deleted;
    return insert_index_rows(connection, *entries);
  });
  wipe_passwords(*entries);
  return saved;
}

Result<PreparedMasterChange> prepare_master_change(const framework::App& app, db::Pool& pool,
                                                   std::string_view user_id, SecretText old_password,
                                                   SecretText new_password) {
  if (new_password.view().empty()) return fail("vault:weak:新主密码不能为空");
  auto first = read_blob_pooled(pool, user_id);
  if (!first) return fail(first.error());
  if (!*first) return fail(std::string(kNotInitialized));
  auto old_key = run_blocking<VaultKey>(app, [blob = **first, password = std::move(old_password)]() mutable {
    return derive_key_blocking(std::move(blob), std::move(password));
  });
  if (!old_key) return fail(old_key.error());
  auto new_key = run_blocking<NewKey>(app, [password = std::move(new_password)]() mutable {
    return derive_new_key_blocking(std::move(password));
  });
  if (!new_key) return fail(new_key.error());
  return PreparedMasterChange{std::move(**first), *old_key, *new_key};
}

Status commit_master_change(db::Pool& pool, std::string_view user_id, const PreparedMasterChange& change) {
  Status committed = write_transaction<void>(pool, [&](db::Connection& connection) -> Status {
    auto stored = read_blob(connection, user_id);
    if (!stored) return fail(stored.error());
    if (!*stored) return fail(std::string(kNotInitialized));
    if (**stored != change.first_read) return fail("vault:conflict:密码库刚被修改，请重试");
    auto data = decrypt_blob(change.old_key, **stored);
    if (!data) return fail(data.error());
    auto document = serialize_vault_data(data->entries);
    wipe_passwords(data->entries);
    if (!document) return fail(document.error());
    SecretText plaintext(std::move(*document));
    auto blob = encrypt_blob(change.new_key.key, change.new_key.salt, plaintext.view());
    plaintext.wipe();
    if (!blob) return fail(blob.error());
    return write_blob(connection, user_id, *blob);
  });
  if (!committed) return committed;
  lock_session();
  return {};
}

Status vault_change_master(const framework::App& app, SecretText old_password, SecretText new_password) {
  auto pool = db_pool(app);
  if (!pool) return fail(pool.error());
  auto user = current_user_id(**pool);
  if (!user) return fail(user.error());
  auto prepared = prepare_master_change(app, **pool, *user, std::move(old_password), std::move(new_password));
  if (!prepared) return fail(prepared.error());
  return commit_master_change(**pool, *user, *prepared);
}

nlohmann::ordered_json entry_to_json(const VaultEntry& e) {
  return nlohmann::ordered_json{{"id", e.id},
              {"title", e.title},
              {"username", e.username},
              {"password", e.password},
              {"url", e.url},
              {"note", e.note},
              {"autofilterWindowTitles", e.autofilter_window_titles},
              {"created_at", e.created_at},
              {"updated_at", e.updated_at}};
}

Result<nlohmann::ordered_json> vault_list(const framework::App& app, std::string_view window_label) {
  if (window_label != kListWindow) {
    util::log_line(fmt::format("[vault] vault_list 拒绝窗口: {}", window_label));
    return fail(dispatch::window_denied_error("vault_list", window_label));
  }
  auto pool = db_pool(app);
  if (!pool) return fail(pool.error());
  auto user = current_user_id(**pool);
  if (!user) return fail(user.error());
  auto key = session_key_for_user(*user);
  if (!key) return fail(std::string(kSessionLocked));
  auto blob = read_blob_pooled(**pool, *user);
  if (!blob) return fail(blob.error());
  if (!*blob) return fail(std::string(kNotInitialized));
  auto entries = run_blocking<std::vector<VaultEntry>>(app, [blob = std::move(**blob), key = *key]() mutable {
    return decrypt_with_key_blocking(std::move(blob), key);
  });
  if (!entries) return fail(entries.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : *entries) out.push_back(entry_to_json(e));
  wipe_passwords(*entries);
  return out;
}

void register_commands(dispatch::Registry& registry) {
  using dispatch::ArgType;
  using dispatch::Run;
  const auto null_or = [](Status s) -> Result<json> {
    if (!s) return fail(s.error());
    return json(nullptr);
  };
  const auto text_arg = [](const dispatch::Args& args, std::string_view key) {
    return SecretText(args.get<std::string>(key));
  };

  registry.add({"vault_init", Run::Async, {dispatch::required("masterPassword", ArgType::String)},
                [=](const framework::Invocation& call, const dispatch::Args& args) -> Result<json> {
                  return null_or(vault_init(call.app(), text_arg(args, "masterPassword")));
                }});
  registry.add({"vault_unlock", Run::Async, {dispatch::required("masterPassword", ArgType::String)},
                [=](const framework::Invocation& call, const dispatch::Args& args) -> Result<json> {
                  return null_or(vault_unlock(call.app(), text_arg(args, "masterPassword")));
                }});
  registry.add({"vault_lock", Run::Async, {}, [](const framework::Invocation&, const dispatch::Args&) -> Result<json> {
                  vault_lock();
                  return json(nullptr);
                }});
  registry.add({"vault_status", Run::Async, {},
                [](const framework::Invocation& call, const dispatch::Args&) -> Result<nlohmann::ordered_json> {
                  return vault_status(call.app());
                }});
  registry.add({"vault_list", Run::Async, {},
                [](const framework::Invocation& call, const dispatch::Args&) -> Result<nlohmann::ordered_json> {
                  return vault_list(call.app(), call.window_label());
                }});
  registry.add({"vault_save", Run::Async, {dispatch::required("entriesJson", ArgType::String)},
                [=](const framework::Invocation& call, const dispatch::Args& args) -> Result<json> {
                  return null_or(vault_save(call.app(), text_arg(args, "entriesJson")));
                }});
  registry.add({"vault_change_master", Run::Async,
                {dispatch::required("oldPassword", ArgType::String), dispatch::required("newPassword", ArgType::String)},
                [=](const framework::Invocation& call, const dispatch::Args& args) -> Result<json> {
                  return null_or(vault_change_master(call.app(), text_arg(args, "oldPassword"),
                                                     text_arg(args, "newPassword")));
                }});
}

}  // namespace quillmere::vault
