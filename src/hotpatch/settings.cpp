/*
 * Picks the feed address and the public key for patches. Both ask test_override first and fall
 * back to values of the build or the app's configuration.
 */
#include "hotpatch/settings.hpp"

#include <cstdlib>

#include "config/main_mode.hpp"
#include "config/update_key.hpp"

#ifndef QUILLMERE_UPDATE_HOST
#define QUILLMERE_UPDATE_HOST "update.quillmere.invalid"
#endif

namespace quillmere::hotpatch {

namespace {
std::optional<std::string> test_override(const char* name) {
  // Outside test mode the environment is not even read; inside it, an empty variable counts as
  // unset.
  if (!config::is_e2e_mode()) return std::nullopt;
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}
}  // namespace

std::string feed_url(const framework::App&) {
  std::string host = test_override("QUILLMERE_E2E_HOTPATCH_FEED_HOST").value_or(QUILLMERE_UPDATE_HOST);
  return "https://" + host + std::string(kFeedPath);
}

std::string update_public_key(const framework::App& app) {
  if (auto key = test_override("QUILLMERE_E2E_HOTPATCH_PUBKEY")) return *key;
  const auto& plugins = app.context().plugins;
  // The type is tested at each level before the lookup, so a missing or misshapen entry falls
  // through to the built-in key.
  if (plugins.is_object()) {
    auto updater = plugins.find("updater");
    if (updater != plugins.end() && updater->is_object()) {
      auto key = updater->find("pubkey");
      if (key != updater->end() && key->is_string()) return key->get<std::string>();
    }
  }
  return std::string(config::kUpdatePublicKey);
}

}  // namespace quillmere::hotpatch
