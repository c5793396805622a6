// The embedded front end: key look-up with its fall-backs, decompression, content types, the policy with
// the script hashes, the table that the build embedded from frontend/, and the embedder itself.
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "config/context.hpp"
#include "config/embedded_assets.hpp"
#include "framework/assets.hpp"

namespace qf = quillmere::framework;
namespace fs = std::filesystem;

namespace {

// The size variable carries the capacity in and the compressed length out. The final resize drops
// the unused rest, which would otherwise count as trailing bytes and make decompression fail.
std::string brotli(std::string_view text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
  size_t size = out.size();
  BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// A view and not a copy, so the string must outlive it. Calls such as bytes(brotli("")) work
// because the temporary lives until the whole expression, decompression included, has ended.
std::span<const unsigned char> bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Binary mode keeps the bytes as they are, which the hash and byte-for-byte comparisons need. A
// file that cannot be opened reads as an empty text and not as an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Computed here with OpenSSL's one-shot digest and encoder, apart from the embedder's code.
std::string sha256_source(const std::string& content) {
  unsigned char digest[32];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr), 1);
  // A digest of 32 bytes becomes 44 base64 characters plus a closing zero, which fits. The zero
  // also ends the text for the string built from this buffer.
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// The script-src sources of a policy, in order.
std::vector<std::string> script_sources(const std::string& policy) {
  std::vector<std::string> sources;
  std::istringstream directives(policy);
  std::string directive;
  // Splits at semicolons and takes the first word as the directive's name; reading by words skips
  // the blank after each semicolon. "default-src 'self'; script-src 'self' 'sha256-a'" gives the
  // two entries 'self' and 'sha256-a'.
  while (std::getline(directives, directive, ';')) {
    std::istringstream words(directive);
    std::string name;
    words >> name;
    if (name != "script-src") continue;
    for (std::string w; words >> w;) sources.push_back(w);
  }
  return sources;
}

// ---- look-up on a small table -------------------------------------------------------------------

struct Fixture {
  // These vectors own the text that the asset entries point into. The table is declared last and
  // so destroyed first, before the data it was built on.
  std::vector<std::string> keys, data;
  std::vector<qf::EmbeddedAsset> assets;
  std::vector<std::string_view> scripts{"'sha256-one'", "'sha256-two'"};
  std::vector<std::string_view> index_hashes{"'sha256-inline'"};
  std::vector<qf::PageHashes> pages;
  std::unique_ptr<qf::AssetTable> table;

  Fixture() {
    // Sorted by key, as the embedder writes them.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"/assets/app.js", "export {};"},
        {"/both.html", "both page"},
        {"/both/index.html", "both dir"},
        {"/docs/index.html", "docs"},
        {"/index.html", "<!doctype html>"},
        {"/settings.html", "settings"},
    };
    // All strings are stored before the next loop takes pointers to them. Growing a vector moves
    // its strings, and pointers into short ones would then be stale.
    for (const auto& [key, content] : files) keys.push_back(key), data.push_back(brotli(content));
    for (std::size_t i = 0; i < files.size(); ++i)
      assets.push_back({keys[i], reinterpret_cast<const unsigned char*>(data[i].data()), data[i].size()});
    pages.push_back({"/index.html", index_hashes});
    table = std::make_unique<qf::AssetTable>(assets, scripts, pages);
  }
};

// The query or fragment is cut first, then the exact key is tried, then the fall-backs. For
// "/docs" neither "/docs" nor "/docs.html" is a key, so "/docs/index.html" is found. Letter case
// counts, and ".." is not resolved.
TEST(AssetLookup, ResolvesExactKeysThenFallbacks) {
  Fixture f;
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/index.html", "/index.html"},
      {"/index.html?window=users", "/index.html"},
      {"/index.html#top", "/index.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/?window=main", "/index.html"},
      {"/settings", "/settings.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/both", "/both.html"},  // ".html" is tried before "/index.html"
      {"/assets/app.js", "/assets/app.js"},
      {"/Index.html", std::nullopt},
      {"/ASSETS/app.js", std::nullopt},
      {"/assets", std::nullopt},   // no key for a directory
      {"/assets/", std::nullopt},  // a directory without index
      {"/missing.png", std::nullopt},
      {"/index.html/", std::nullopt},
      {"/docs/../index.html", std::nullopt},  // keys are compared as given
  };
  for (const auto& [path, expected] : cases) {
    auto got = f.table->resolve(path);
    if (expected) {
      ASSERT_TRUE(got) << path;
      EXPECT_EQ(*got, *expected) << path;
    } else {
      // The message reads *got just when the check fails, and that is when it holds a value.
      EXPECT_FALSE(got) << path << " -> " << *got;
    }
  }
}

// Takes a key as it is, without the fall-backs of resolve. "/docs" resolves to a page but yields
// nothing here, so a request path has to go through resolve first.
TEST(AssetLookup, GetDecompressesExactKeysOnly) {
  Fixture f;
  EXPECT_EQ(f.table->get("/docs/index.html"), "docs");
  EXPECT_EQ(f.table->get("/assets/app.js"), "export {};");
  EXPECT_FALSE(f.table->get("/docs"));
  EXPECT_FALSE(f.table->get("/"));
}

// The shared script hashes come first and the page's own follow. A page without an entry in the
// list, such as "/settings.html", gets the shared ones alone.
TEST(AssetLookup, PageHashesFollowTheScriptHashes) {
  Fixture f;
  EXPECT_EQ(f.table->csp_hashes("/index.html"),
            (std::vector<std::string>{"'sha256-one'", "'sha256-two'", "'sha256-inline'"}));
  EXPECT_EQ(f.table->csp_hashes("/settings.html"), (std::vector<std::string>{"'sha256-one'", "'sha256-two'"}));
}

TEST(AssetBrotli, RejectsDamagedStreams) {
  const std::string text(100000, 'q');
  const std::string packed = brotli(text);
  EXPECT_EQ(qf::brotli_decompress(bytes(packed)), text);  // larger than one output buffer
  EXPECT_EQ(qf::brotli_decompress(bytes(brotli(""))), "");
  EXPECT_FALSE(qf::brotli_decompress(bytes(packed.substr(0, packed.size() - 1)))) << "truncated";
  // One extra byte after a complete stream must fail, so the decoder has to use up its input
  // exactly and not just reach the end of the stream.
  EXPECT_FALSE(qf::brotli_decompress(bytes(packed + "x"))) << "trailing bytes";
  EXPECT_FALSE(qf::brotli_decompress(bytes(std::string("\xff\xff\xff\xff not brotli"))));
  // No input at all is an error, unlike the compressed form of an empty text above, which has
  // bytes of its own and decodes to "".
  EXPECT_FALSE(qf::brotli_decompress({}));
}

// The extension is matched without regard to case, as "/icon.PNG" shows. A dot in a folder name
// does not count: "/a.dir/LICENSE" has no extension and gets the general binary type, as unknown
// extensions do.
TEST(AssetContentType, ByExtensionOfTheLastSegment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/app.js", "text/javascript; charset=utf-8"},
      {"/assets/app.css", "text/css; charset=utf-8"},
      {"/icon.PNG", "image/png"},
      {"/backgrounds/beijing.jpg", "image/jpeg"},
      {"/pet/webm/idle.webm", "video/webm"},
      {"/migrations/manifest.json", "application/json"},
      {"/fonts/a.woff2", "font/woff2"},
      {"/pet/LICENSE", "application/octet-stream"},
      {"/a.dir/LICENSE", "application/octet-stream"},
      {"/.hidden", "application/octet-stream"},
      {"/file.unknown", "application/octet-stream"},
  };
  for (const auto& [key, type] : cases) EXPECT_EQ(qf::content_type_for(key), type) << key;
}

// ---- the policy ---------------------------------------------------------------------------------

TEST(AssetPolicy, HashesGoIntoScriptSourcesOnly) {
  const std::vector<std::string> two = {"'sha256-a'", "'sha256-b'"};
  struct Case {
    std::string policy;
    std::vector<std::string> hashes;
    std::string expected;
  };
  // An existing script-src gets the hashes at its end, with its spelling kept. Otherwise a new
  // directive is appended: default-src 'none' leads to the hash alone, since 'none' cannot stand
  // beside other sources, and a policy without default-src leads to 'self' plus the hash. With no
  // hashes the policy comes back unchanged.
  const std::vector<Case> cases = {
      {"default-src 'self'; style-src 'self' 'unsafe-inline'", two,
       "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-a' 'sha256-b'"},
      {"default-src 'self'; script-src 'self' https://cdn.example; style-src 'unsafe-inline'", two,
       "default-src 'self'; script-src 'self' https://cdn.example 'sha256-a' 'sha256-b'; style-src 'unsafe-inline'"},
      {"Script-Src 'self'", {"'sha256-a'"}, "Script-Src 'self' 'sha256-a'"},
      {"default-src 'none'", {"'sha256-a'"}, "default-src 'none'; script-src 'sha256-a'"},
      {"img-src data:;", {"'sha256-a'"}, "img-src data:; script-src 'self' 'sha256-a'"},
      {"default-src 'self'; style-src 'self' 'unsafe-inline'", {},
       "default-src 'self'; style-src 'self' 'unsafe-inline'"},
  };
  for (const auto& c : cases) EXPECT_EQ(qf::csp_with_hashes(c.policy, c.hashes), c.expected) << c.policy;
}

TEST(AssetPolicy, BuiltInPolicyKeepsEveryDirectiveAndAddsTheScriptHashes) {
  const std::string policy(quillmere::config::context::kContentSecurityPolicy);
  auto served = qf::csp_with_hashes(policy, {"'sha256-x'"});
  // Holds as long as the built-in policy has no script-src and no closing semicolon; adding either
  // to the constant changes the expected text.
  EXPECT_EQ(served, policy + "; script-src 'self' 'sha256-x'");
  // The semicolon in the searched text matters: it shows that nothing was added after
  // 'unsafe-inline' in the style directive.
  EXPECT_NE(served.find("style-src 'self' 'unsafe-inline';"), std::string::npos);
}

// ---- the table embedded from frontend/ ----------------------------------------------------------

const fs::path kFrontend = fs::path(QUILLMERE_SOURCE_DIR) / "frontend";

// Builds keys the way the table has them: a slash, then the path relative to the folder with
// forward slashes. The map keeps them sorted, so walking it gives the same order as the embedded
// entries.
std::map<std::string, fs::path> frontend_files() {
  std::map<std::string, fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(kFrontend))
    if (entry.is_regular_file()) files["/" + entry.path().lexically_relative(kFrontend).generic_string()] = entry.path();
  return files;
}

// The folder is read when the test runs, but the table was made during the build. A front-end file
// that is added, removed or edited without a rebuild therefore fails here.
TEST(AssetEmbedded, HoldsEveryFrontEndFileByteForByte) {
  auto table = quillmere::config::embedded_asset_table();
  ASSERT_TRUE(table);
  EXPECT_EQ(table, quillmere::config::embedded_asset_table()) << "one table per process";
  auto files = frontend_files();
  std::set<std::string> keys;
  for (const auto& asset : table->entries()) keys.insert(std::string(asset.key));
  std::set<std::string> expected;
  for (const auto& [key, path] : files) expected.insert(key);
  EXPECT_EQ(keys, expected);
  // Checked on the entries themselves, because the sets compared above sort their content and
  // would hide a wrong order.
  EXPECT_TRUE(std::is_sorted(table->entries().begin(), table->entries().end(),
                             [](const auto& a, const auto& b) { return a.key < b.key; }));
  for (const auto& [key, path] : files) EXPECT_EQ(table->get(key), read_file(path)) << key;
}

TEST(AssetEmbedded, ServesTheEntryPageForTheWindowUrls) {
  auto table = quillmere::config::embedded_asset_table();
  // The query that names the window plays no part in the look-up, so different windows load the
  // same page. "/index" gets there through the ".html" fall-back.
  for (std::string path : {"/", "/index.html", "/index.html?window=users", "/index"})
    EXPECT_EQ(table->resolve(path), "/index.html") << path;
  EXPECT_FALSE(table->resolve("/Index.html"));
  EXPECT_FALSE(table->resolve("/settings"));
  EXPECT_EQ(table->resolve("/assets/app.js"), "/assets/app.js");
  auto page = table->get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("assets/app.js"), std::string::npos);
}

TEST(AssetEmbedded, OneHtmlPageWithoutInlineHashesAndOneHashPerScript) {
  auto table = quillmere::config::embedded_asset_table();
  std::size_t pages = 0;
  std::vector<std::string> expected_hashes;
  for (const auto& [key, path] : frontend_files()) {
    if (key.ends_with(".html")) ++pages;
    // Hashes are collected in key order, and the comparison below depends on that order too.
    if (key.ends_with(".js")) expected_hashes.push_back(sha256_source(read_file(path)));
  }
  EXPECT_EQ(pages, 1u);
  // Two empty lists would compare equal, so the test first makes sure that there is at least one
  // script to check.
  ASSERT_FALSE(expected_hashes.empty());
  std::vector<std::string> script_hashes(table->script_hashes().begin(), table->script_hashes().end());
  EXPECT_EQ(script_hashes, expected_hashes);
  // The entry page adds nothing of its own.
  EXPECT_EQ(table->csp_hashes("/index.html"), expected_hashes);

  auto served = qf::csp_with_hashes(quillmere::config::context::kContentSecurityPolicy, table->csp_hashes("/index.html"));
  std::vector<std::string> expected_sources = {"'self'"};
  expected_sources.insert(expected_sources.end(), expected_hashes.begin(), expected_hashes.end());
  EXPECT_EQ(script_sources(served), expected_sources);
  // The length adds up from 8 characters for the quote and "sha256-", 44 for the base64 digest and
  // 1 for the closing quote.
  for (const auto& hash : expected_hashes) EXPECT_EQ(hash.size(), 53u);
}

// ---- the embedder -------------------------------------------------------------------------------

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer that belongs
    // to this object's constructor and not a constant.
    std::string pattern = (fs::temp_directory_path() / "qm-embed-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code does not throw on a file system error, which matters in a
    // destructor.
    fs::remove_all(path, ec);
  }
};

void write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  // The unnamed stream is closed at the end of this statement, so the content is on file before
  // the embedder is started.
  std::ofstream(path, std::ios::binary) << content;
}

int run_embedder(const fs::path& in, const fs::path& out) {
  const std::string tool = std::string(QUILLMERE_TEST_BINARY_DIR) + "/embed_assets";
  // Single quotes keep a path with blanks together as one argument in the shell. The result is the
  // status from std::system, so callers compare it with 0 and do not read it as an exit code.
  return std::system(("'" + tool + "' '" + in.string() + "' '" + out.string() + "'").c_str());
}

TEST(AssetEmbedder, HashesScriptFilesAndInlineScriptsDeterministically) {
  TempDir dir;
  const fs::path src = dir.path / "front";
  // The line breaks at both ends belong to the script. The hash must cover the exact text between
  // the tags, so trimming it would give a different value. The "<b>" inside must not be taken for
  // markup.
  const std::string inline_script = "\n  console.log('<b>');\n";
  const std::string inline_style = "body{color:red}";
  // Collects the hard cases for the tag scan: a script inside a comment, an external script, an
  // upper-case tag with ">" in a quoted attribute, a style block, and a tag whose name merely
  // begins with "script".
  write(src / "page.html", "<!doctype html><!-- <script>ignored()</script> -->\n"
                           "<script type=\"module\" src=\"a.js\"></script>\n"
                           "<SCRIPT data-x='>'>" + inline_script + "</SCRIPT>\n"
                           "<style media=\"all\">" + inline_style + "</style>\n"
                           "<scripts-not-a-tag></scripts-not-a-tag>");
  write(src / "plain.html", "<!doctype html><script src=\"b.js\"></script>");
  write(src / "z/b.js", "export const b = 2;\n");
  write(src / "a.js", "export const a = 1;\n");
  write(src / "z/LICENSE", "text");
  write(src / "x.mjs", "not hashed");

  ASSERT_EQ(run_embedder(src, dir.path / "out1.cpp"), 0);
  ASSERT_EQ(run_embedder(src, dir.path / "out2.cpp"), 0);
  const std::string out = read_file(dir.path / "out1.cpp");
  EXPECT_EQ(out, read_file(dir.path / "out2.cpp")) << "the output depends only on the files";
  EXPECT_FALSE(fs::exists(dir.path / "out1.cpp.tmp"));

  // Keys in byte order.
  std::vector<std::size_t> at;
  // Byte order puts capitals before small letters, so "/z/LICENSE" comes before "/z/b.js". The
  // brace added in the search ties each match to the start of an entry.
  for (std::string key : {"\"/a.js\",", "\"/page.html\",", "\"/plain.html\",", "\"/x.mjs\",", "\"/z/LICENSE\",",
                          "\"/z/b.js\","}) {
    auto pos = out.find("{" + key);
    ASSERT_NE(pos, std::string::npos) << key;
    at.push_back(pos);
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));

  const std::string a = sha256_source("export const a = 1;\n"), b = sha256_source("export const b = 2;\n");
  auto scripts_at = out.find("kScriptHashes[] = {");
  ASSERT_NE(scripts_at, std::string::npos);
  EXPECT_LT(scripts_at, out.find(a));
  // The hashes follow key order, "/a.js" before "/z/b.js", although b.js was written first.
  EXPECT_LT(out.find(a), out.find(b));
  EXPECT_EQ(out.find(sha256_source("not hashed")), std::string::npos);
  // The count is 2 because "x.mjs" is embedded as a file but not hashed as a script.
  EXPECT_NE(out.find("std::span<const std::string_view>(kScriptHashes, 2)"), std::string::npos);

  // The page's own hashes: its inline script and style, not the external script or the comment.
  EXPECT_NE(out.find(sha256_source(inline_script)), std::string::npos);
  EXPECT_NE(out.find(sha256_source(inline_style)), std::string::npos);
  EXPECT_EQ(out.find(sha256_source("ignored()")), std::string::npos);
  // Hashing the empty body of an external script tag would put the hash of "" into the output.
  EXPECT_EQ(out.find(sha256_source("")), std::string::npos);
  // A page with no inline content still gets an entry, with an empty list, which is why the count
  // of pages below is 2.
  EXPECT_NE(out.find("{\"/plain.html\", {}}"), std::string::npos);
  EXPECT_NE(out.find("std::span<const PageHashes>(kPages, 2)"), std::string::npos);
}

// A failed run must report a status other than 0 and must also leave no output file behind.
TEST(AssetEmbedder, FailsOnAMissingDirectory) {
  TempDir dir;
  EXPECT_NE(run_embedder(dir.path / "absent", dir.path / "out.cpp"), 0);
  EXPECT_FALSE(fs::exists(dir.path / "out.cpp"));
}

}  // namespace
