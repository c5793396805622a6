/*
 * Checks signed update feeds for a newer version and answers the page's updater commands.
 * Updater::build reads the settings and from_config validates them, so check() starts from https
 * endpoints, a key text and a readable current version. check() goes through the endpoints in
 * order, fetching a feed and its signature, and parses the feed only after verify_minisign accepts
 * its exact bytes. compare_versions then decides whether the feed is newer. Nothing is downloaded
 * or installed here: the result carries the package's URL.
 */
#include "framework/updater.hpp"

#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "net/http_client.hpp"
#include "util/ascii.hpp"
#include "util/base64.hpp"
#include "util/strict_json.hpp"

namespace quillmere::framework::updater {

namespace {

// Upper bounds handed to the HTTP client for each body: 1 MiB for a feed, 64 KiB for a signature.
constexpr std::size_t kMaxFeedBytes = 1u << 20;
constexpr std::size_t kMaxSignatureBytes = 64u << 10;

// Only blanks and line breaks: any other byte around a key or signature makes it invalid.
std::string_view trim(std::string_view s) { return util::trim_ascii(s, " \t\r\n"); }

// Strict standard Base64 ("=" padding, no white space, no stray bits).
std::optional<std::string> base64_decode(std::string_view text) {
  auto out = util::base64::decode(text);
  if (!out) return std::nullopt;
  return std::move(*out);
}

// Lines split on "\n" with a preceding "\r" dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": a final
  // line break adds no empty line, but an empty line in the middle is kept.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};

// The endpoint with ".minisig" added to its path (query and fragment kept where they are).
Result<std::string> signature_url(const std::string& endpoint) {
  // The URL is taken apart by curl because appending to the whole text would land after a query:
  // /feed.json?c=1 has to become /feed.json.minisig?c=1. Strings from curl_url_get belong to the
  // caller, so they are copied and then freed with curl_free.
  std::unique_ptr<CURLU, UrlDeleter> h(curl_url());
  if (!h || curl_url_set(h.get(), CURLUPART_URL, endpoint.c_str(), 0) != CURLUE_OK)
    return fail(fmt::format("invalid updater endpoint: {}", endpoint));
  char* path = nullptr;
  if (curl_url_get(h.get(), CURLUPART_PATH, &path, 0) != CURLUE_OK) return fail("invalid updater endpoint path");
  std::string sig_path = std::string(path) + ".minisig";
  curl_free(path);
  char* out = nullptr;
  if (curl_url_set(h.get(), CURLUPART_PATH, sig_path.c_str(), 0) != CURLUE_OK ||
      curl_url_get(h.get(), CURLUPART_URL, &out, 0) != CURLUE_OK)
    return fail("invalid updater endpoint path");
  std::string text(out);
  curl_free(out);
  return text;
}

Result<std::string> get_body(const std::string& url, std::size_t cap, std::chrono::milliseconds timeout,
                             std::string_view what, bool* no_content) {
  net::Request req;
  req.url = url;
  req.timeout = timeout;
  // Connecting gets at most 10 s of the whole time: a timeout of 30 s gives 10 s, one of 4 s gives
  // 4 s.
  req.connect_timeout = std::min(timeout, std::chrono::milliseconds(10'000));
  req.max_body_bytes = cap;
  req.redirects.mode = net::RedirectMode::SameSchemeNoDowngrade;
  req.headers = {{"Accept", "application/json"}};
  auto out = net::fetch(req);
  if (!out) return fail(fmt::format("could not fetch the {}: {}", what, out.error().message));
  // A caller that passes no_content can tell "nothing to report" from an empty body. With a null
  // pointer, 204 counts as any other success and returns its body.
  if (no_content != nullptr && out->status == 204) {
    *no_content = true;
    return std::string();
  }
  if (out->status < 200 || out->status > 299)
    return fail(fmt::format("the {} answered HTTP {}", what, net::status_text(out->status)));
  return std::move(out->body);
}

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

// "0" is a number, "01" is not. from_chars reports values beyond 64 bits, which are refused
// instead of wrapped.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!util::all_ascii_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "v1.4.0-beta.2+b7" loses the "v", then everything from "+", then splits at the first "-" into
// the core "1.4.0" and the pre-release identifiers "beta" and "2". The "+" part goes first so that
// a dash inside it is not taken for the start of a pre-release.
Result<Version> parse_version(std::string_view text) {
  std::string_view s = trim(text);
  if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  std::string_view core = s, pre;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    pre = s.substr(dash + 1);
    if (pre.empty()) return fail(fmt::format("invalid version: {}", text));
  }
  Version v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = core.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return fail(fmt::format("invalid version: {}", text));
    auto n = number(core.substr(0, dot));
    if (!n) return fail(fmt::format("invalid version: {}", text));
    *parts[i] = *n;
    core = dot == std::string_view::npos ? std::string_view{} : core.substr(dot + 1);
  }
  while (!pre.empty()) {
    std::size_t dot = pre.find('.');
    std::string_view id = pre.substr(0, dot);
    if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        }))
      return fail(fmt::format("invalid version: {}", text));
    v.pre.emplace_back(id);
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
    // A trailing dot, as in "1.0.0-rc.", leaves nothing for the loop to look at and would
    // otherwise pass unnoticed.
    if (pre.empty()) return fail(fmt::format("invalid version: {}", text));
  }
  return v;
}

// Numeric identifiers are compared as text, shorter first, so "9" sorts before "10" and numbers
// too long for 64 bits need no conversion. Equal lengths compare digit by digit; anything not
// numeric compares by byte value.
int compare_identifiers(const std::string& a, const std::string& b) {
  bool an = util::all_ascii_digits(a), bn = util::all_ascii_digits(b);
  if (an && bn) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (an != bn) return an ? -1 : 1;  // numeric identifiers sort first
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// A missing date or body is sent as null, so the keys are present in every answer.
nlohmann::json update_json(const Update& u) {
  return nlohmann::json{{"currentVersion", u.current_version},
                        {"version", u.version},
                        {"date", u.date ? nlohmann::json(*u.date) : nlohmann::json()},
                        {"body", u.notes ? nlohmann::json(*u.notes) : nlohmann::json()},
                        {"rawJson", u.raw}};
}

}  // namespace

// Two signatures have to hold: one over the message and one that binds the trusted comment to it.
// The public key is Base64 twice over: the outer layer wraps a whole key file, whose second line
// is the encoded key.
Status verify_minisign(std::string_view pubkey_base64, std::string_view message, std::string_view signature_file) {
  // sodium_init may be called repeatedly; it returns 1 when the library is already initialised, so
  // only a negative result is a failure.
  if (sodium_init() < 0) return fail("the signature library cannot start");
  auto key_file = base64_decode(trim(pubkey_base64));
  if (!key_file) return fail("invalid public key: not Base64");
  auto key_lines = lines_of(*key_file);
  if (key_lines.size() < 2) return fail("invalid public key: no key line");
  auto key = base64_decode(trim(key_lines[1]));
  // 42 bytes are a 2-byte algorithm mark, an 8-byte key id and the 32-byte Ed25519 key. The
  // signature's 74 bytes below have the same first two fields, followed by 64 bytes of signature.
  if (!key || key->size() != 42 || (key->compare(0, 2, "Ed") != 0 && key->compare(0, 2, "ED") != 0))
    return fail("invalid public key");

  auto sig_lines = lines_of(signature_file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (sig_lines.size() < 4 || !sig_lines[0].starts_with("untrusted comment:") || !sig_lines[2].starts_with(kTrusted))
    return fail("invalid signature file");
  auto sig = base64_decode(trim(sig_lines[1]));
  auto global = base64_decode(trim(sig_lines[3]));
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
    return fail("invalid signature file: bad encoding");

  std::string signed_bytes;
  // The mark says what was signed: "Ed" the message itself, "ED" its 64-byte BLAKE2b hash.
  if (sig->compare(0, 2, "Ed") == 0) {
    signed_bytes.assign(message);
  } else if (sig->compare(0, 2, "ED") == 0) {
    signed_bytes.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash(reinterpret_cast<unsigned char*>(signed_bytes.data()), signed_bytes.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(), nullptr, 0);
  } else {
    return fail("unsupported signature algorithm");
  }
  // Comparing the key ids first gives a clearer error than a failed verification. The id proves
  // nothing by itself; the check below does.
  if (sig->compare(2, 8, *key, 2, 8) != 0) return fail("the signature was made with a different key");
  const unsigned char* pk = bytes(*key) + 10;
  if (crypto_sign_verify_detached(bytes(*sig) + 10, bytes(signed_bytes), signed_bytes.size(), pk) != 0)
    return fail("signature verification failed");
  // The second signature covers the 64 raw bytes of the first one followed by the comment text, so
  // a trusted comment cannot be moved to another signature. The text is used untrimmed, since each
  // byte of it is signed.
  std::string global_message = sig->substr(10) + std::string(sig_lines[2].substr(kTrusted.size()));
  if (crypto_sign_verify_detached(bytes(*global), bytes(global_message), global_message.size(), pk) != 0)
    return fail("trusted comment verification failed");
  return {};
}

// Returns -1, 0 or 1. For 1.2.0-rc.2 against 1.2.0-rc.10 the cores and "rc" are equal, then 2
// against 10 gives -1. When all shared identifiers are equal the shorter list sorts first, so "rc"
// comes before "rc.1".
Result<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a);
  if (!va) return fail(va.error());
  auto vb = parse_version(b);
  if (!vb) return fail(vb.error());
  auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(va->major, vb->major)) return c;
  if (int c = cmp(va->minor, vb->minor)) return c;
  if (int c = cmp(va->patch, vb->patch)) return c;
  // A pre-release sorts before its release.
  if (va->pre.empty() || vb->pre.empty()) return va->pre.empty() == vb->pre.empty() ? 0 : (va->pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i)
    if (int c = compare_identifiers(va->pre[i], vb->pre[i])) return c;
  return cmp(va->pre.size(), vb->pre.size());
}

// The result is the key check() looks up under the feed's "platforms", so the spelling must match
// the feed's. It follows the architecture the program was built for.
std::string current_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

// A malformed endpoint list is an error here. An absent section or a pubkey that is not a string
// leaves the Config values untouched, for from_config to judge.
Result<Updater> Updater::build(const App& app) {
  Config config;
  const nlohmann::json& plugins = app.context().plugins;
  const nlohmann::json* settings = nullptr;
  if (plugins.is_object())
    if (auto it = plugins.find("updater"); it != plugins.end() && it->is_object()) settings = &*it;
  if (settings != nullptr) {
    if (auto it = settings->find("endpoints"); it != settings->end()) {
      if (!it->is_array()) return fail("updater configuration: endpoints must be a list of URLs");
      for (const auto& e : *it) {
        if (!e.is_string()) return fail("updater configuration: endpoints must be a list of URLs");
        config.endpoints.push_back(e.get<std::string>());
      }
    }
    if (auto it = settings->find("pubkey"); it != settings->end() && it->is_string())
      config.pubkey = it->get<std::string>();
  }
  config.current_version = app.context().package.version;
  config.target = current_target();
  return from_config(std::move(config));
}

// The key is only tested for being non-blank; a malformed one shows up when verify_minisign
// decodes it.
Result<Updater> Updater::from_config(Config config) {
  if (config.endpoints.empty()) return fail("the updater has no endpoints configured");
  for (const std::string& e : config.endpoints) {
    auto url = net::parse_url(e);
    if (!url) return fail(fmt::format("invalid updater endpoint {}: {}", e, url.error()));
    if (url->scheme != "https") return fail(fmt::format("updater endpoints must use https: {}", e));
  }
  if (trim(config.pubkey).empty()) return fail("the updater has no public key configured");
  if (auto v = parse_version(config.current_version); !v)
    return fail(fmt::format("the current version is not valid: {}", v.error()));
  return Updater(std::move(config));
}

// A failed fetch, a bad signature or a feed that is no JSON object moves on to the next endpoint,
// and last_error keeps the latest reason. The first feed that passes is final: a fault in its
// fields ends the check with an error and no further endpoint is asked.
Result<std::optional<Update>> Updater::check() const {
  std::string last_error;
  std::optional<nlohmann::json> feed;
  for (const std::string& endpoint : config_.endpoints) {
    bool no_content = false;
    auto body = get_body(endpoint, kMaxFeedBytes, config_.timeout, "update feed", &no_content);
    if (!body) {
      last_error = body.error();
      continue;
    }
    // A 204 ends the whole check with no update; the remaining endpoints are not asked.
    if (no_content) return std::optional<Update>{};
    auto sig_url = signature_url(endpoint);
    if (!sig_url) return fail(sig_url.error());
    auto sig = get_body(*sig_url, kMaxSignatureBytes, config_.timeout, "update feed signature", nullptr);
    if (!sig) {
      last_error = sig.error();
      continue;
    }
    // Verified over the bytes as received, before parsing, so unverified text does not reach the
    // JSON parser.
    if (auto ok = verify_minisign(config_.pubkey, *body, *sig); !ok) {
      last_error = fmt::format("the update feed signature is not valid: {}", ok.error());
      continue;
    }
    auto parsed = util::strict_json::parse_value(*body);
    if (!parsed || !parsed->is_object()) {
      last_error = "the update feed is not a JSON object";
      continue;
    }
    feed = std::move(*parsed);
    break;
  }
  if (!feed) return fail(last_error);

  auto version = feed->find("version");
  if (version == feed->end() || !version->is_string()) return fail("the update feed has no version");
  auto newer = compare_versions(version->get<std::string>(), config_.current_version);
  if (!newer) return fail(fmt::format("the update feed's version is not valid: {}", newer.error()));
  // An equal or older version counts as no update, so a correctly signed but outdated feed offers
  // no downgrade.
  if (*newer <= 0) return std::optional<Update>{};

  Update u;
  u.version = version->get<std::string>();
  u.current_version = config_.current_version;
  u.raw = *feed;
  // Notes that are absent or null are left out, while any other type is an error. A pub_date that
  // is not a string is ignored.
  if (auto notes = feed->find("notes"); notes != feed->end() && !notes->is_null()) {
    if (!notes->is_string()) return fail("the update feed's notes are not a text");
    u.notes = notes->get<std::string>();
  }
  if (auto date = feed->find("pub_date"); date != feed->end() && date->is_string()) u.date = date->get<std::string>();
  const nlohmann::json* entry = nullptr;
  if (auto platforms = feed->find("platforms"); platforms != feed->end() && platforms->is_object())
    if (auto it = platforms->find(config_.target); it != platforms->end() && it->is_object()) entry = &*it;
  // Reached only for a newer version, so a feed without this platform is no error while the
  // program is up to date.
  if (entry == nullptr) return fail(fmt::format("the update feed offers no package for {}", config_.target));
  auto url = entry->find("url");
  if (url == entry->end() || !url->is_string()) return fail(fmt::format("the update feed has no url for {}", config_.target));
  auto parsed_url = net::parse_url(url->get<std::string>());
  if (!parsed_url) return fail(fmt::format("the update feed's url is not valid: {}", parsed_url.error()));
  u.download_url = parsed_url->text;
  return std::optional<Update>(std::move(u));
}

Facility facility() {
  return [](App& app) -> Result<bool> {
    app.register_plugin_command("plugin:updater|check", [](const Invocation& call) {
      // check() waits on the network, so it runs as a blocking task on its own copy of the
      // invocation. The optional lets that copy be dropped right after the answer, without waiting
      // for the closure to be destroyed.
      call.app().runtime().spawn_blocking([call = std::optional<Invocation>(call)]() mutable {
        Result<nlohmann::json> answer = [&]() -> Result<nlohmann::json> {
          auto updater = Updater::build(call->app());
          if (!updater) return fail(updater.error());
          auto update = updater->check();
          if (!update) return fail(update.error());
          if (!*update) return nlohmann::json();
          return update_json(**update);
        }();
        call->respond(std::move(answer));
        call.reset();
      });
      return true;
    });
    // These commands are still registered so that a page calling them gets a clear rejection.
    for (const char* name : {"download", "install", "download_and_install"}) {
      app.register_plugin_command(fmt::format("plugin:updater|{}", name), [](const Invocation& call) {
        call.reject("the updater does not download or install updates on this platform");
        return true;
      });
    }
    return true;
  };
}

}  // namespace quillmere::framework::updater
