// The public half of the update-signing key: the Base64 text of a minisign public-key file (its comment
// line and its key line). The updater verifies update signatures with it and the hot-patch verifier holds
// the same text as its built-in key. The secret half is never part of the source tree.
#pragma once

#include <string_view>

namespace quillmere::config {

inline constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgREREQ0ZCM0M5MkQzMUQ5QgpSV1NiSGRPU1BQdmMzUldUcUZycVBaL3NFdklyUHJUQUpaNFZOaWg5ZC8vaUxTUTM0NXpTUzhTYQo=";

}  // namespace quillmere::config
