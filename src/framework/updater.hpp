// The updater facility: asks the signed update feed whether a newer version than the running one is
// offered. It only reports; it downloads and installs nothing.
//
// The feed: the configured endpoint (https) serves a JSON document
//   {"version": "1.2.0", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://.../quillmere_1.2.0_amd64.deb"}}}
// ("notes" and "pub_date" optional, "platforms" needed only when the version is newer), and the same URL
// with ".minisig" added to its path serves the minisign signature of the feed's exact bytes, made with
// the update-signing key (`minisign -S -m desktop.json`). The feed is believed only when that signature
// and its trusted comment verify with the configured public key.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "util/result.hpp"

namespace quillmere::framework::updater {

struct Config {
  std::vector<std::string> endpoints;  // tried in order until one answers
  std::string pubkey;                  // Base64 of a minisign public-key file
  std::string current_version;
  std::string target;  // the platforms key, "linux-x86_64"
  std::chrono::milliseconds timeout{30'000};
};

struct Update {
  std::string version;
  std::string current_version;
  std::string download_url;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  nlohmann::json raw;  // the feed document
};

class Updater {
 public:
  // From the app's configuration (the "updater" facility settings: "endpoints", "pubkey") and its
  // package version. Fails when there is no endpoint, an endpoint is not https, or there is no key.
  static Result<Updater> build(const App& app);
  static Result<Updater> from_config(Config config);

  // Blocking. Nothing when no newer version is offered.
  Result<std::optional<Update>> check() const;

  const Config& config() const { return config_; }

 private:
  explicit Updater(Config config) : config_(std::move(config)) {}
  Config config_;
};

// Verifies a minisign signature file over `message` with a Base64-encoded minisign public-key file:
// both the legacy ("Ed") and the prehashed ("ED") form, and the global signature over the trusted comment.
Status verify_minisign(std::string_view pubkey_base64, std::string_view message, std::string_view signature_file);

// Semantic-version precedence (a leading "v" allowed, build metadata ignored): <0, 0, >0; an error
// for a text that is not a version.
Result<int> compare_versions(std::string_view a, std::string_view b);

// This build's platforms key ("linux-x86_64", "linux-aarch64", ...).
std::string current_target();

// Registers "plugin:updater|check" (the same check, answered to pages) and answers the download and
// install commands with a refusal: this platform's updater only reports.
Facility facility();

}  // namespace quillmere::framework::updater
