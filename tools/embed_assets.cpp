// Build-time asset embedder: turns the front-end directory into a C++ source file holding every file
// Brotli-compressed under its key "/relative/path", the CSP hash of every script file, and for each HTML
// page the hashes of its inline scripts and styles.
//
//   embed_assets <front-end dir> <output .cpp>
//
// The output depends only on the files' paths and bytes (sorted keys, no time stamps), so two builds of
// the same tree give the same file.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Asset {
  std::string key;
  std::string compressed;
  std::optional<std::string> script_hash;  // script files only
  bool page = false;
  std::vector<std::string> page_hashes;  // HTML pages only
};

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

std::optional<std::string> brotli(const std::string& data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;  // 0 means "too large to bound"; never for a front end
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    return std::nullopt;
  out.resize(size);
  return out;
}

// "'sha256-<Base64 of the SHA-256 digest>'"
std::string csp_hash(std::string_view content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr);
  std::string b64(4 * ((length + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(length));
  b64.resize(static_cast<std::size_t>(written));
  return "'sha256-" + b64 + "'";
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The attribute names of a start tag's text (between the tag name and '>'), lower-cased.
std::vector<std::string> attribute_names(std::string_view attrs) {
  std::vector<std::string> names;
  std::size_t i = 0;
  while (i < attrs.size()) {
    while (i < attrs.size() && (is_space(attrs[i]) || attrs[i] == '/')) ++i;
    std::size_t start = i;
    while (i < attrs.size() && !is_space(attrs[i]) && attrs[i] != '=' && attrs[i] != '/') ++i;
    if (i > start) names.push_back(to_lower(attrs.substr(start, i - start)));
    while (i < attrs.size() && is_space(attrs[i])) ++i;
    if (i < attrs.size() && attrs[i] == '=') {
      ++i;
      while (i < attrs.size() && is_space(attrs[i])) ++i;
      if (i < attrs.size() && (attrs[i] == '"' || attrs[i] == '\'')) {
        char quote = attrs[i++];
        while (i < attrs.size() && attrs[i] != quote) ++i;
        if (i < attrs.size()) ++i;
      } else {
        while (i < attrs.size() && !is_space(attrs[i])) ++i;
      }
    }
  }
  return names;
}

// End of a start tag beginning at `from` (index of the '>'), honouring quoted attribute values.
std::size_t tag_end(std::string_view html, std::size_t from) {
  char quote = 0;
  for (std::size_t i = from; i < html.size(); ++i) {
    char c = html[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Hashes of the page's inline <script> (without src) and <style> contents, in document order, each once.
std::vector<std::string> inline_hashes(std::string_view html) {
  std::vector<std::string> hashes;
  const std::string low = to_lower(html);
  std::size_t pos = 0;
  while ((pos = low.find('<', pos)) != std::string::npos) {
    if (low.compare(pos, 4, "<!--") == 0) {
      std::size_t end = low.find("-->", pos + 4);
      if (end == std::string::npos) break;
      pos = end + 3;
      continue;
    }
    std::string_view name;
    for (std::string_view candidate : {std::string_view("script"), std::string_view("style")}) {
      std::size_t after = pos + 1 + candidate.size();
      if (low.compare(pos + 1, candidate.size(), candidate) == 0 && after < low.size() &&
          (is_space(low[after]) || low[after] == '>' || low[after] == '/'))
        name = candidate;
    }
    if (name.empty()) {
      ++pos;
      continue;
    }
    std::size_t attrs_start = pos + 1 + name.size();
    std::size_t gt = tag_end(html, attrs_start);
    if (gt == std::string_view::npos) break;
    auto attrs = attribute_names(html.substr(attrs_start, gt - attrs_start));
    std::string close = "</" + std::string(name);
    std::size_t end = low.find(close, gt + 1);
    if (end == std::string::npos) end = low.size();
    bool external = name == "script" && std::find(attrs.begin(), attrs.end(), "src") != attrs.end();
    if (!external) {
      std::string hash = csp_hash(html.substr(gt + 1, end - gt - 1));
      if (std::find(hashes.begin(), hashes.end(), hash) == hashes.end()) hashes.push_back(std::move(hash));
    }
    pos = end;
  }
  return hashes;
}

// A C++ string literal holding exactly these bytes.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

void emit_bytes(std::ostream& out, std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n   ";
    out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  out << '\n';
}

std::string generate(const std::vector<Asset>& assets) {
  std::ostringstream out;
  out << "// Generated by tools/embed_assets from frontend/. Do not edit.\n"
         "#include <span>\n#include <string_view>\n\n#include \"config/embedded_assets.hpp\"\n\n"
         "namespace quillmere::config {\nnamespace {\n\n"
         "using framework::EmbeddedAsset;\nusing framework::PageHashes;\n\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out << "// " << literal(assets[i].key) << "\nconstexpr unsigned char kData" << i << "[] = {";
    emit_bytes(out, assets[i].compressed);
    out << "};\n\n";
  }
  out << "constexpr EmbeddedAsset kAssets[] = {\n";
  for (std::size_t i = 0; i < assets.size(); ++i)
    out << "    {" << literal(assets[i].key) << ", kData" << i << ", sizeof kData" << i << "},\n";
  if (assets.empty()) out << "    {\"\", nullptr, 0},\n";
  out << "};\n\n";

  out << "constexpr std::string_view kScriptHashes[] = {\n";
  std::size_t script_count = 0;
  for (const auto& asset : assets) {
    if (!asset.script_hash) continue;
    out << "    " << literal(*asset.script_hash) << ",\n";
    ++script_count;
  }
  if (script_count == 0) out << "    \"\",\n";
  out << "};\n\n";

  std::size_t page_count = 0;
  for (std::size_t i = 0; i < assets.size(); ++i) {
    if (!assets[i].page || assets[i].page_hashes.empty()) continue;
    out << "constexpr std::string_view kPage" << i << "[] = {\n";
    for (const auto& hash : assets[i].page_hashes) out << "    " << literal(hash) << ",\n";
    out << "};\n";
  }
  out << "const PageHashes kPages[] = {\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    if (!assets[i].page) continue;
    ++page_count;
    out << "    {" << literal(assets[i].key) << ", ";
    if (assets[i].page_hashes.empty())
      out << "{}";
    else
      out << "kPage" << i;
    out << "},\n";
  }
  if (page_count == 0) out << "    {\"\", {}},\n";
  out << "};\n\n}  // namespace\n\n"
         "std::shared_ptr<const framework::AssetTable> embedded_asset_table() {\n"
         "  static const auto table = std::make_shared<const framework::AssetTable>(\n"
      << "      std::span<const EmbeddedAsset>(kAssets, " << assets.size() << "),\n"
      << "      std::span<const std::string_view>(kScriptHashes, " << script_count << "),\n"
      << "      std::span<const PageHashes>(kPages, " << page_count << "));\n"
      << "  return table;\n}\n\n}  // namespace quillmere::config\n";
  return std::move(out).str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: embed_assets <front-end dir> <output .cpp>\n";
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path output = argv[2];
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    std::cerr << "embed_assets: not a directory: " << root << "\n";
    return 1;
  }

  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path());
  }
  if (ec) {
    std::cerr << "embed_assets: cannot walk " << root << ": " << ec.message() << "\n";
    return 1;
  }

  std::vector<Asset> assets;
  for (const auto& file : files) {
    Asset asset;
    asset.key = "/" + file.lexically_relative(root).generic_string();
    auto data = read_file(file);
    if (!data) {
      std::cerr << "embed_assets: cannot read " << file << "\n";
      return 1;
    }
    auto compressed = brotli(*data);
    if (!compressed) {
      std::cerr << "embed_assets: cannot compress " << file << "\n";
      return 1;
    }
    asset.compressed = std::move(*compressed);
    const std::string ext = file.extension().string();
    if (ext == ".js") {
      asset.script_hash = csp_hash(*data);
    } else if (to_lower(ext) == ".html" || to_lower(ext) == ".htm") {
      asset.page = true;
      asset.page_hashes = inline_hashes(*data);
    }
    assets.push_back(std::move(asset));
  }
  // Byte order of the keys: the table looks keys up by binary search.
  std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.key < b.key; });

  fs::create_directories(output.parent_path(), ec);
  const fs::path tmp = output.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << generate(assets);
    out.flush();
    if (!out) {
      std::cerr << "embed_assets: cannot write " << tmp << "\n";
      return 1;
    }
  }
  fs::rename(tmp, output, ec);
  if (ec) {
    std::cerr << "embed_assets: cannot replace " << output << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
