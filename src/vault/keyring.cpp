#include "vault/keyring.hpp"

#include "vault/session.hpp"

namespace quillmere::vault::keyring {

namespace {

using nlohmann::json;

// The database must be ready and the current user readable before the platform answer.
Status check_user(const framework::App& app) {
  auto pool = vault::db_pool(app);
  if (!pool) return fail(pool.error());
  auto user = vault::current_user_id(**pool);
  if (!user) return fail(user.error());
  return {};
}

}  // namespace

Status vault_keyring_save(const framework::App& app, vault::SecretText master_password) {
  auto pool = vault::db_pool(app);
  if (!pool) return fail(pool.error());
  auto user = vault::current_user_id(**pool);
  if (!user) return fail(user.error());
  auto key = vault::unlock_with_password(app, **pool, *user, std::move(master_password));
  if (!key) return fail(key.error());
  return fail(std::string(kUnsupported));
}

Status vault_keyring_load(const framework::App& app) {
  if (auto ok = check_user(app); !ok) return ok;
  return fail(std::string(kUnsupported));
}

Status vault_keyring_clear(const framework::App& app) {
  if (auto ok = check_user(app); !ok) return ok;
  return fail(std::string(kUnsupported));
}

void register_commands(dispatch::Registry& registry) {
  using dispatch::ArgType;
  using dispatch::Run;
  const auto answer = [](Status s) -> Result<json> {
    if (!s) return fail(s.error());
    return json(nullptr);
  };
  registry.add({"vault_keyring_save", Run::Async, {dispatch::required("masterPassword", ArgType::String)},
                [=](const framework::Invocation& call, const dispatch::Args& args) -> Result<json> {
                  return answer(vault_keyring_save(call.app(), vault::SecretText(args.get<std::string>("masterPassword"))));
                }});
  registry.add({"vault_keyring_load", Run::Async, {},
                [=](const framework::Invocation& call, const dispatch::Args&) -> Result<json> {
                  return answer(vault_keyring_load(call.app()));
                }});
  registry.add({"vault_keyring_clear", Run::Async, {},
                [=](const framework::Invocation& call, const dispatch::Args&) -> Result<json> {
                  return answer(vault_keyring_clear(call.app()));
                }});
}

}  // namespace quillmere::vault::keyring
