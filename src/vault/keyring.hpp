// Remembered unlock. This build keeps no master password in a credential store: after their checks the
// three commands answer the platform's unsupported text, and the session is never read or changed.
#pragma once

#include <string_view>

#include "dispatch/invoke.hpp"
#include "framework/app.hpp"
#include "util/result.hpp"
#include "vault/blob.hpp"

namespace quillmere::vault::keyring {

inline constexpr std::string_view kUnsupported = "vault:keyring:unsupported:当前平台不支持记住解锁";

// Proves the password against the stored blob (the key is dropped), then answers kUnsupported.
Status vault_keyring_save(const framework::App& app, vault::SecretText master_password);
Status vault_keyring_load(const framework::App& app);
Status vault_keyring_clear(const framework::App& app);

void register_commands(dispatch::Registry& registry);

}  // namespace quillmere::vault::keyring
