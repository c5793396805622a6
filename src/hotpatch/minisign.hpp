// minisign signatures over patch archives and file manifests. The public key is the Base64 text of a
// minisign public-key file (comment line, key line) - the application's update key; the signature field
// is the Base64 text of a whole minisign signature file. Legacy ("Ed") and prehashed ("ED") signatures
// verify, and the global signature must cover the trusted comment; the comment is not interpreted.
#pragma once

#include <string_view>

#include "framework/app.hpp"
#include "util/result.hpp"

namespace quillmere::hotpatch {

// Verifies with `public_key_text`; the error is one of the patch verifier's texts.
Status verify_minisign_with_key(std::string_view public_key_text, std::string_view bytes, std::string_view field);

// Verifies with the application's update key (see settings.hpp).
Status verify_minisign(const framework::App& app, std::string_view bytes, std::string_view field);

}  // namespace quillmere::hotpatch
