// The embedded front end: Brotli-compressed files looked up by exact key, with the script hashes that the
// served pages' content-security policy admits.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::framework {

struct EmbeddedAsset {
  std::string_view key;  // "/index.html"
  const unsigned char* data;
  std::size_t size;  // compressed
};

struct PageHashes {
  std::string_view key;
  std::span<const std::string_view> hashes;
};

class AssetTable {
 public:
  AssetTable(std::span<const EmbeddedAsset> assets, std::span<const std::string_view> script_hashes,
             std::span<const PageHashes> page_hashes);

  // The key that serves a request path: exact, then ".html", then "/index.html"; a path ending in "/"
  // is tried with "index.html". Nothing when none exists.
  std::optional<std::string_view> resolve(std::string_view path) const;
  // Decompressed bytes of an exact key.
  std::optional<std::string> get(std::string_view key) const;
  // Script hashes followed by the page's own hashes.
  std::vector<std::string> csp_hashes(std::string_view key) const;
  std::size_t size() const { return assets_.size(); }
  std::span<const EmbeddedAsset> entries() const { return assets_; }
  std::span<const std::string_view> script_hashes() const { return script_hashes_; }

 private:
  const EmbeddedAsset* find(std::string_view key) const;
  std::span<const EmbeddedAsset> assets_;  // sorted by key
  std::span<const std::string_view> script_hashes_;
  std::span<const PageHashes> page_hashes_;
};

// Brotli decompression; nothing on corrupt input.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> compressed);

// Content type by the key's extension ("application/octet-stream" when unknown).
std::string content_type_for(std::string_view key);

// The policy with `hashes` added to the script sources: appended to an existing script-src, otherwise a
// script-src with default-src's sources ("'self'" without one) plus the hashes is added (never to style-src,
// which would disable its 'unsafe-inline'). No hashes: the policy unchanged.
std::string csp_with_hashes(std::string_view policy, const std::vector<std::string>& hashes);

}  // namespace quillmere::framework
