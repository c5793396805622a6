/*
 * Serves an embedded set of Brotli-compressed files from memory and prepares what a response for
 * them needs. A request path goes through resolve() to the table's own key; get(), csp_hashes()
 * and content_type_for() take such a key, and csp_with_hashes() merges the hashes into a policy.
 * The table holds only spans, so the arrays behind them must outlive it and the views that
 * resolve() hands out. Nothing is cached: a second get() of the same key decompresses again.
 */
#include "framework/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "util/ascii.hpp"

namespace quillmere::framework {

AssetTable::AssetTable(std::span<const EmbeddedAsset> assets, std::span<const std::string_view> script_hashes,
                       std::span<const PageHashes> page_hashes)
    : assets_(assets), script_hashes_(script_hashes), page_hashes_(page_hashes) {}

const EmbeddedAsset* AssetTable::find(std::string_view key) const {
  // A binary search, so the array must be in plain byte order of the keys. Sorted any other way,
  // say ignoring case, existing keys would be missed without an error.
  auto it = std::lower_bound(assets_.begin(), assets_.end(), key,
                             [](const EmbeddedAsset& asset, std::string_view k) { return asset.key < k; });
  // lower_bound gives the first key not less than the wanted one, so equality still has to be
  // checked: "/b" in {"/a", "/c"} lands on "/c".
  if (it == assets_.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::string_view> AssetTable::resolve(std::string_view path) const {
  // The look-up key never carries the query or the fragment.
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  // A path that was only a query, such as "?q=1", is empty by now and becomes "/", which then
  // serves "/index.html".
  std::string request = path.empty() ? std::string("/") : std::string(path);
  if (request.front() != '/') request.insert(request.begin(), '/');

  std::array<std::string, 2> fallbacks;
  if (request.back() == '/') {
    // "/" + ".html" or "/" + "/index.html" would never name a file: a directory path serves its index.
    fallbacks = {request + "index.html", std::string()};
  } else {
    fallbacks = {request + ".html", request + "/index.html"};
  }
  // The exact key wins: "/docs" is tried first, then "/docs.html", then "/docs/index.html". The
  // answer is the table's key and not `request`, a local string whose view would dangle after the
  // return.
  if (const auto* hit = find(request)) return hit->key;
  for (const auto& candidate : fallbacks) {
    if (candidate.empty()) continue;
    if (const auto* hit = find(candidate)) return hit->key;
  }
  return std::nullopt;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  const auto* asset = find(key);
  if (asset == nullptr) return std::nullopt;
  // Nothing here means corrupt data, which a caller can't tell from the unknown key above.
  return brotli_decompress({asset->data, asset->size});
}

std::vector<std::string> AssetTable::csp_hashes(std::string_view key) const {
  std::vector<std::string> out(script_hashes_.begin(), script_hashes_.end());
  for (const auto& page : page_hashes_) {
    if (page.key != key) continue;
    out.insert(out.end(), page.hashes.begin(), page.hashes.end());
    // The first entry for a key counts; a second one with the same key would be ignored.
    break;
  }
  return out;
}

// Inflates through a fixed 64 KiB buffer, since the decompressed size isn't known beforehand. The
// whole input is offered at once, so a decoder that asks for more has met a cut-off stream.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::string out;
  std::size_t available_in = compressed.size();
  const uint8_t* next_in = compressed.data();
  std::array<uint8_t, 64 * 1024> buffer;
  while (true) {
    std::size_t available_out = buffer.size();
    uint8_t* next_out = buffer.data();
    BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Appended before the result is looked at, because the call that reports success can also
    // deliver the last bytes.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the asset is not what the embedder wrote.
        if (available_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // The decoder has advanced next_in and available_in itself; the next round resets only the
        // output side. 150 KiB of output thus needs at least three rounds.
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

std::string content_type_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain; charset=utf-8"},
      {"sql", "text/plain; charset=utf-8"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"svg", "image/svg+xml"},
      {"ico", "image/vnd.microsoft.icon"},
      {"webm", "video/webm"},
      {"mp4", "video/mp4"},
      {"mp3", "audio/mpeg"},
      {"ogg", "audio/ogg"},
      {"wav", "audio/wav"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
  };
  std::string_view name = key;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  auto dot = name.rfind('.');
  // The extension is sought in the last path segment only, so the dot in "/v1.2/readme" doesn't
  // count. A name like ".js" is all name and has no extension.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string ext = util::ascii_lower(name.substr(dot + 1));
  for (const auto& [extension, type] : kTypes)
    if (extension == ext) return std::string(type);
  return "application/octet-stream";
}

namespace {

// A policy's white space has no vertical tab.
std::string_view trim(std::string_view text) { return util::trim_ascii(text, " \t\r\n\f"); }

std::string_view directive_name(std::string_view directive) {
  return directive.substr(0, directive.find_first_of(" \t\r\n\f"));
}

}  // namespace

std::string csp_with_hashes(std::string_view policy, const std::vector<std::string>& hashes) {
  std::vector<std::string> directives;
  // The bound is <= so that an empty policy or one ending in ";" passes through once more with an
  // empty piece, which is dropped. After the last piece `start` is size + 1 and the loop ends.
  for (std::size_t start = 0; start <= policy.size();) {
    auto end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    auto directive = trim(policy.substr(start, end - start));
    if (!directive.empty()) directives.emplace_back(directive);
    start = end + 1;
  }
  if (hashes.empty()) return std::string(policy);

  std::string added;
  for (const auto& hash : hashes) added += " " + hash;

  bool extended = false;
  std::string default_sources;
  for (auto& directive : directives) {
    // `name` views the directive's own buffer, which the append below may reallocate, so it must
    // not be read after that.
    auto name = directive_name(directive);
    if (util::ascii_iequals(name, "script-src")) {
      // Only the first occurrence of a directive counts; later ones are ignored by the engine.
      if (!extended) directive += added;
      extended = true;
    } else if (util::ascii_iequals(name, "default-src") && default_sources.empty()) {
      default_sources = std::string(trim(std::string_view(directive).substr(name.size())));
    }
  }
  if (!extended) {
    // Without a script-src the scripts fall under default-src: keep its sources and add the hashes.
    std::string sources = default_sources.empty() ? std::string("'self'") : default_sources;
    // 'none' is valid only as the sole source, so it is replaced and not extended. Otherwise
    // "default-src 'self' data:" with the hash 'sha256-A' yields "script-src 'self' data:
    // 'sha256-A'", and default-src itself stays as it was.
    if (util::ascii_iequals(sources, "'none'")) directives.push_back("script-src" + added);
    else directives.push_back("script-src " + sources + added);
  }
  std::string out;
  for (const auto& directive : directives) {
    if (!out.empty()) out += "; ";
    out += directive;
  }
  return out;
}

}  // namespace quillmere::framework
