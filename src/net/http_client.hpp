// The one HTTP client of the native side, on libcurl. Every native request goes through it so that the same
// rules hold everywhere:
// - http and https only, for the first URL and for every redirect (libcurl would otherwise read file://);
// - header names must be tokens and values may not hold CR, LF, NUL or other control bytes (HTAB allowed);
//   a refused header fails the request before anything is sent;
// - the response body is capped (`max_body_bytes`); no "Expect: 100-continue" round trip;
// - redirects are followed by this wrapper, hop by hop, so a caller can check every target;
// - the environment proxy is never used for loopback addresses; TLS verification is always on
//   (SSL_CERT_FILE / SSL_CERT_DIR name the trust store when set, as they do for OpenSSL);
// - failure texts say what happened in plain words: "timed out", "dns", "connect", so subsystems that
//   classify errors by their text find them.
// The API blocks: callers run it on the blocking pool. Calls are independent and thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::net {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// A URL as libcurl itself reads it (its URL API): the host here is the host a request connects to.
struct Url {
  std::string text;    // the whole URL as libcurl renders it
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case; an IPv6 address in brackets ("[::1]"), without a zone id
  int port = 0;        // the explicit port or the scheme's default
};

// Parses an absolute http or https URL. Errors: "invalid url: ..." or "unsupported url scheme: ...".
std::expected<Url, std::string> parse_url(std::string_view text);

// "127.0.0.1", "localhost" or "[::1]" (ASCII case ignored): the hosts a loopback-only request may name.
bool is_loopback_host(std::string_view host);

// A refusal text for a header name or value that may not be sent, or nothing when it may.
std::optional<std::string> check_header(std::string_view name, std::string_view value);

// Answers a refusal text to stop at this hop, or nothing to follow it.
using HopCheck = std::function<std::optional<std::string>(const Url& from, const Url& to)>;

enum class RedirectMode {
  None,                   // a 3xx response is the answer
  Follow,                 // follow up to `max_hops`, asking `check` (when set) before each hop
  SameSchemeNoDowngrade,  // as Follow, and a hop from https to http is refused
};

struct RedirectPolicy {
  RedirectMode mode = RedirectMode::None;
  int max_hops = 10;
  HopCheck check;  // optional, for Follow and SameSchemeNoDowngrade
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // added in order; a repeated name is sent twice
  // Sent for POST, PUT and PATCH, and for any other method when not empty.
  std::string body;
  std::chrono::milliseconds timeout{30'000};         // the whole exchange, body and redirects included
  std::chrono::milliseconds connect_timeout{10'000};  // name resolution, TCP and TLS of one connection
  std::optional<std::size_t> max_body_bytes = std::size_t{32} << 20;  // nothing: no cap
  RedirectPolicy redirects;
  // Only "127.0.0.1", "localhost" and "[::1]" may be named (first URL and every hop), the socket may only
  // be opened to a loopback address, and no proxy is used.
  bool loopback_only = false;
};

struct Response {
  int status = 0;
  std::string status_line;  // "HTTP/1.1 404 Not Found", without the line end
  std::string reason;       // the reason phrase as the server sent it (may be empty)
  Headers headers;          // of the final response, in arrival order
  std::string body;         // raw bytes
  std::string effective_url;

  // The first value of a header, name compared without ASCII case.
  std::optional<std::string> header(std::string_view name) const;
  // The body as UTF-8 text: charset from Content-Type (UTF-8 by default; a BOM wins and is dropped),
  // invalid sequences replaced by U+FFFD.
  std::string text() const;
};

enum class ErrorKind {
  InvalidRequest,  // URL that does not parse, a scheme other than http/https, a refused header or method
  Refused,         // a policy of the request refused the destination (loopback only, a hop check, downgrade)
  Timeout,         // a timer ran out (while connecting or later)
  Connect,         // name resolution, TCP connection or TLS handshake failed
  Request,         // sending the request or receiving the response failed
  BodyTooLarge,    // the response body went past `max_body_bytes`
  Redirect,        // too many redirects, or a redirect without a usable Location
  Other,
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
  bool while_connecting = false;  // the failure came before a connection was made
  // Set when the status line and headers had arrived before the failure (the body is what was read).
  std::optional<Response> response;

  bool is_timeout() const { return kind == ErrorKind::Timeout; }
  bool is_connect() const { return kind == ErrorKind::Connect || (kind == ErrorKind::Timeout && while_connecting); }
  bool is_request() const { return kind == ErrorKind::Request || kind == ErrorKind::BodyTooLarge; }
};

using Outcome = std::expected<Response, Error>;

// One request on a connection of its own.
Outcome fetch(const Request& request);

// Requests that share connections, DNS answers and TLS sessions. Thread-safe.
class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Outcome send(const Request& request) const;

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

// "200 OK", "404 Not Found"; a code without a standard phrase: "599 <unknown status code>".
std::string status_text(int status);
// The standard reason phrase, or nothing.
std::optional<std::string_view> standard_reason(int status);

// Decoding shared with Response::text, for callers that hold the bytes and the Content-Type value.
std::string decode_text(std::string_view body, std::string_view content_type);

}  // namespace quillmere::net
