// Where hot patching gets its feed and which key proves the patches. Both are settings of the build: the
// feed host is the build's update host (CMake QUILLMERE_UPDATE_HOST), the key is the updater's public key
// of the built-in configuration (facility setting updater.pubkey, the update key by default). In test
// mode only, the end-to-end tests may name a feed host and a key of their own through the environment
// (QUILLMERE_E2E_HOTPATCH_FEED_HOST, QUILLMERE_E2E_HOTPATCH_PUBKEY); test mode also keeps every patch in
// its own root, so nothing of a normal run is reached.
#pragma once

#include <string>

#include "framework/app.hpp"

namespace quillmere::hotpatch {

inline constexpr std::string_view kFeedPath = "/api/hotpatch/hotpatch.json";

// "https://" + feed host + kFeedPath.
std::string feed_url(const framework::App& app);

// The Base64 text of the minisign public-key file the patches are verified with.
std::string update_public_key(const framework::App& app);

}  // namespace quillmere::hotpatch
