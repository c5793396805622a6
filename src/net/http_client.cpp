/*
 * Runs HTTP requests over libcurl and decodes the text of their responses. A request is checked
 * first, then performed one hop at a time: the callbacks collect status, headers and body into a
 * per-hop record, and the loop either returns that response, turns a libcurl failure into an
 * error, or checks the redirect target and goes round again. Redirects are followed here and not
 * by libcurl, so that the scheme, loopback and caller's rules apply before each hop. A Client adds
 * shared connections, DNS entries and TLS sessions between requests, while a plain fetch shares
 * nothing.
 */
#include "net/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <iconv.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace quillmere::net {

namespace {

// Every path that reaches libcurl comes through here first, so callers need no set-up step. The
// once flag lets threads race to the first request.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The end also loses CR and LF, because header lines arrive from libcurl with their line ending.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 'a' (0x61). No character
  // outside the letters lands in the range this way.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the terminating NUL of its list, so a zero byte has to be excluded
  // separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Owns a string handed out by curl_url_get, which must be released with curl_free.
struct CurlString {
  char* p = nullptr;
  ~CurlString() { curl_free(p); }
};

// The handle goes to the transfer and the plain fields serve the checks. Both come from one parse,
// so the host that was checked is the host that is contacted.
struct ParsedUrl {
  UrlHandle handle;
  Url url;
};

std::expected<ParsedUrl, std::string> parse_handle(std::string_view text) {
  global_init();
  // libcurl reads a C string and would stop at the NUL, so the rest of the text would go unseen.
  if (text.find('\0') != std::string_view::npos) return std::unexpected("invalid url: it holds a NUL byte");
  UrlHandle h(curl_url());
  if (!h) return std::unexpected("invalid url: out of memory");
  std::string owned(text);
  // With no flags libcurl guesses no scheme, so "example.com/x" is an error and not an http URL.
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, owned.c_str(), 0);
  if (rc != CURLUE_OK) return std::unexpected(fmt::format("invalid url: {}", curl_url_strerror(rc)));
  ParsedUrl out;
  {
    CurlString scheme;
    if (curl_url_get(h.get(), CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK || scheme.p == nullptr)
      return std::unexpected("invalid url: no scheme");
    // Scheme and host are lower-cased so that the later comparisons can be exact.
    out.url.scheme = util::ascii_lower(scheme.p);
  }
  if (out.url.scheme != "http" && out.url.scheme != "https")
    return std::unexpected(fmt::format("unsupported url scheme: {} (only http and https)", out.url.scheme));
  {
    CurlString host;
    if (curl_url_get(h.get(), CURLUPART_HOST, &host.p, 0) != CURLUE_OK || host.p == nullptr || *host.p == '\0')
      return std::unexpected("invalid url: no host");
    out.url.host = util::ascii_lower(host.p);
  }
  {
    CurlString port;
    if (curl_url_get(h.get(), CURLUPART_PORT, &port.p, CURLU_DEFAULT_PORT) == CURLUE_OK && port.p != nullptr)
      out.url.port = std::atoi(port.p);
  }
  {
    CurlString whole;
    if (curl_url_get(h.get(), CURLUPART_URL, &whole.p, 0) != CURLUE_OK || whole.p == nullptr)
      return std::unexpected("invalid url: cannot be rendered");
    out.url.text = whole.p;
  }
  out.handle = std::move(h);
  return out;
}

// The address a loopback-only request may open a socket to.
bool is_loopback_address(const sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    return ntohl(in->sin_addr.s_addr) == INADDR_LOOPBACK;
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      const std::uint8_t* b = in6->sin6_addr.s6_addr;
      return b[12] == 127 && b[13] == 0 && b[14] == 0 && b[15] == 1;
    }
  }
  return false;
}

std::string address_text(const sockaddr* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, buf, sizeof buf);
  else if (addr->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, buf, sizeof buf);
  else
    return "an address of another family";
  return buf;
}

// What one transfer (one hop) collects.
struct Transfer {
  // No value means no limit on the body.
  std::optional<std::size_t> cap;
  bool too_large = false;
  // Set once a connection is ready for the request. It separates a connect timeout from a request
  // timeout in classify.
  bool connected = false;
  bool loopback_only = false;
  // Set when the socket callback turns an address down. libcurl itself reports only that it could
  // not connect.
  std::optional<std::string> refused_address;
  bool have_status = false;
  Response response;
};

// Takes a chunk whole or not at all. With a cap of 10 and 8 bytes held, a chunk of 2 is stored,
// while a chunk of 3 stops the transfer and leaves the 8 in place.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (t->cap && t->response.body.size() + len > *t->cap) {
    t->too_large = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  t->response.body.append(data, len);
  return len;
}

// libcurl calls this once for each complete header line, the status line and the closing blank
// line included.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new response begins (an interim 1xx, or the next one): only the last counts.
    Response& r = t->response;
    r.headers.clear();
    r.body.clear();
    r.status_line = std::string(trim_ows(line));
    // "HTTP/1.1 404 Not Found" leaves "404 Not Found" here, hence the code 404 and the reason "Not
    // Found". "HTTP/2 200" gives an empty reason, and a line without a space gives code 0.
    std::string_view rest = r.status_line;
    std::size_t sp = rest.find(' ');
    rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
    int code = 0;
    std::size_t i = 0;
    for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) code = code * 10 + (rest[i] - '0');
    r.status = code;
    r.reason = std::string(trim_ows(rest.substr(std::min(rest.size(), i))));
    t->have_status = true;
    return len;
  }
  std::string_view content = trim_ows(line);
  // The blank line that ends the headers.
  if (content.empty()) return len;
  // Only the untrimmed line still shows the leading blank that marks a continuation. Without an
  // earlier header there is nothing to extend, and the line is treated as an ordinary one.
  if ((line.front() == ' ' || line.front() == '\t') && !t->response.headers.empty()) {
    // An obsolete folded continuation of the previous value.
    t->response.headers.back().value += ' ';
    t->response.headers.back().value += content;
    return len;
  }
  std::size_t colon = content.find(':');
  if (colon == std::string_view::npos) return len;
  // Repeated names are kept as separate entries in the order they arrived.
  t->response.headers.push_back(
      {std::string(trim_ows(content.substr(0, colon))), std::string(trim_ows(content.substr(colon + 1)))});
  return len;
}

// libcurl calls this after the connection is set up or reused, TLS included, and before the
// request is sent.
int on_prereq(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

// Sees the resolved address, which the check on the host name cannot: a "localhost" that resolves
// to some other machine is stopped here. The refused attempt normally ends as
// CURLE_COULDNT_CONNECT, and classify then uses the recorded address for its message.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (t->loopback_only && !is_loopback_address(&address->addr)) {
    t->refused_address = address_text(&address->addr);
    return CURL_SOCKET_BAD;
  }
  // Close-on-exec keeps the socket out of programs this process starts.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The environment's no-proxy list with the loopback addresses added: a proxy never sees a local request.
std::string no_proxy_list() {
  // The lower-case variable wins, and the upper-case one is read only when the first is unset or
  // empty.
  std::string list = env_or_empty("no_proxy");
  if (list.empty()) list = env_or_empty("NO_PROXY");
  // libcurl takes "*" as a wildcard only when it stands alone, so nothing may be appended to it.
  if (list == "*") return list;
  if (!list.empty()) list += ',';
  list += "localhost,127.0.0.0/8,::1";
  return list;
}

// These methods send a body even when it is empty. For any other method a body is sent only when
// the request holds one.
bool method_sends_body(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

Error make_error(ErrorKind kind, std::string message) {
  Error e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

// The error buffer usually says more than the general text for the code, but libcurl may leave it
// empty.
std::string curl_detail(CURLcode rc, const char* errbuf) {
  if (errbuf != nullptr && *errbuf != '\0') {
    std::string_view s(errbuf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
  }
  return curl_easy_strerror(rc);
}

// Turns a libcurl result into the client's error kinds. The code alone is not enough: the hop's
// record tells a refusal from a failed connect, a body over the cap from another write error, and
// whether a timeout struck before or after the connection was ready.
Error classify(CURLcode rc, const Transfer& t, const char* errbuf, const std::string& scheme) {
  std::string detail = curl_detail(rc, errbuf);
  Error e;
  e.while_connecting = !t.connected;
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      e.kind = ErrorKind::Timeout;
      e.message = fmt::format("{}: {}", t.connected ? "request timed out" : "connect timed out", detail);
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      e.kind = ErrorKind::Connect;
      e.while_connecting = true;
      e.message = fmt::format("dns error: {}", detail);
      break;
    case CURLE_COULDNT_CONNECT:
      if (t.refused_address) {
        e.kind = ErrorKind::Refused;
        e.message = fmt::format("refused to connect to {}: only loopback addresses are allowed", *t.refused_address);
      } else {
        e.kind = ErrorKind::Connect;
        e.message = fmt::format("connect error: {}", detail);
      }
      e.while_connecting = true;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      e.kind = ErrorKind::Connect;
      e.while_connecting = true;
      e.message = fmt::format("tls error while connecting: {}", detail);
      break;
    case CURLE_WRITE_ERROR:
      // on_body stops a transfer by returning 0, which libcurl reports as a write error, so the
      // flag tells the cap apart from other causes.
      if (t.too_large) {
        e.kind = ErrorKind::BodyTooLarge;
        e.message = fmt::format("response body exceeds the limit of {} bytes", t.cap.value_or(0));
      } else {
        e.kind = ErrorKind::Request;
        e.message = fmt::format("error reading the response body: {}", detail);
      }
      break;
    case CURLE_SEND_ERROR:
    case CURLE_READ_ERROR:
      e.kind = ErrorKind::Request;
      e.message = fmt::format("error sending the request: {}", detail);
      break;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Before any status line the URL itself was unusable. Once a response has begun, the same
      // code counts as a receive failure.
      if (rc == CURLE_UNSUPPORTED_PROTOCOL && !t.have_status) {
        e.kind = ErrorKind::InvalidRequest;
        e.message = fmt::format("unsupported url scheme: {}", scheme);
        break;
      }
      e.kind = ErrorKind::Request;
      e.message = fmt::format("error receiving the response: {}", detail);
      break;
    case CURLE_URL_MALFORMAT:
      e.kind = ErrorKind::InvalidRequest;
      e.message = fmt::format("invalid url: {}", detail);
      break;
    default:
      e.kind = ErrorKind::Other;
      e.message = fmt::format("http client error: {}", detail);
      break;
  }
  // A transfer that broke after its status line still hands over what arrived, such as the status,
  // the headers and the part of the body under the cap.
  if (t.have_status) e.response = t.response;
  return e;
}

// Other 3xx codes, such as 300 and 304, are returned as ordinary answers.
bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool same_origin(const Url& a, const Url& b) { return a.scheme == b.scheme && a.host == b.host && a.port == b.port; }

void drop_headers(Headers& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const Header& h) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return util::ascii_iequals(h.name, n); });
  });
}

// One mutex for each kind of shared data, indexed by curl_lock_data, so that a DNS lookup does not
// wait for the connection cache.
struct ShareLocks {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

// The access mode is ignored: readers take the lock as exclusively as writers do.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ShareLocks*>(user)->locks[static_cast<std::size_t>(data)].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<ShareLocks*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

// Performs one request with its redirects. `share` may be null, and then nothing is kept for later
// requests.
Outcome perform(const Request& request, CURLSH* share) {
  global_init();
  using clock = std::chrono::steady_clock;
  // Fixed once, so the time limit covers all hops together.
  const auto deadline = clock::now() + request.timeout;

  std::string method = request.method;
  if (!is_token(method)) return std::unexpected(make_error(ErrorKind::InvalidRequest, "invalid http method"));
  // Headers go to libcurl as finished lines, so a line break inside a value would start another
  // header.
  for (const Header& h : request.headers)
    if (auto why = check_header(h.name, h.value)) return std::unexpected(make_error(ErrorKind::InvalidRequest, *why));

  auto parsed = parse_handle(request.url);
  if (!parsed) return std::unexpected(make_error(ErrorKind::InvalidRequest, parsed.error()));
  // The first of two loopback checks. This one refuses by name before anything is resolved, and
  // on_open_socket checks the address afterwards.
  if (request.loopback_only && !is_loopback_host(parsed->url.host))
    return std::unexpected(make_error(
        ErrorKind::Refused, fmt::format("refused: {} is not a loopback host", parsed->url.host)));

  // One easy handle serves all hops, which lets a redirect on the same host reuse its connection.
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(make_error(ErrorKind::Other, "http client error: cannot create a transfer"));
  CURL* h = easy.get();

  // Copies, because a redirect may drop headers, empty the body and change the method while the
  // request itself is const.
  Headers headers = request.headers;
  std::string body = request.body;
  bool send_body = method_sends_body(method) || !body.empty();
  const std::string no_proxy = no_proxy_list();
  const std::string ca_file = env_or_empty("SSL_CERT_FILE");
  const std::string ca_dir = env_or_empty("SSL_CERT_DIR");

  int hops = 0;
  for (;;) {
    // A fresh record per hop: the headers and body of a followed redirect do not leak into the
    // final response.
    Transfer t;
    t.cap = request.max_body_bytes;
    t.loopback_only = request.loopback_only;
    char errbuf[CURL_ERROR_SIZE] = {};

    // After 3 s of a 10 s limit the next hop gets 7 s. Zero must not reach libcurl, where a
    // timeout of 0 means no limit. A request whose own timeout is zero or less stops here before
    // its first transfer.
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (remaining.count() <= 0) {
      Error e = make_error(ErrorKind::Timeout, "request timed out: the time limit ran out during redirects");
      return std::unexpected(std::move(e));
    }

    // Clears the options of the previous hop, such as its POST body, but keeps the handle's open
    // connections.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for timeouts, which do not work well with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // libcurl uses this handle without taking it over, so `parsed` must stay untouched until the
    // transfer has ended.
    curl_easy_setopt(h, CURLOPT_CURLU, parsed->handle.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // A redirect must come back as a response, so that the checks further down run before the next
    // request.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    // Connecting never gets more than what is left of the whole limit.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min(remaining, request.connect_timeout).count()));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
    if (!ca_dir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, ca_dir.c_str());
    if (request.loopback_only)
      curl_easy_setopt(h, CURLOPT_PROXY, "");  // an empty proxy: none, whatever the environment says
    else
      curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
    // Otherwise a proxy's answer to CONNECT would pass through on_header and be taken for a
    // response from the server.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
    if (share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share);

    if (method == "GET" && !send_body) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD" && !send_body) {
      // Tells libcurl to expect no body. With only the method word changed it would wait for the
      // bytes Content-Length announces.
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (send_body) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // libcurl keeps this pointer and copies nothing, so `body` may not change until the transfer
      // is over. The explicit size lets the body hold NUL bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      // PUT and PATCH go out the same way as a POST, with only the method word replaced.
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    std::unique_ptr<curl_slist, SlistDeleter> list;
    auto add_line = [&](const std::string& line) {
      // Appending returns the head of the list, normally the same pointer the owner already holds.
      // The owner therefore has to let go of it before the reset, which would otherwise free the
      // list it is about to keep.
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (next != nullptr) {
        (void)list.release();
        list.reset(next);
      }
    };
    bool caller_expect = false;
    for (const Header& hd : headers) {
      if (util::ascii_iequals(hd.name, "Expect")) caller_expect = true;
      // "Name:" with nothing after it would delete the header in libcurl; "Name;" sends it empty.
      add_line(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
    }
    // A name with nothing after the colon removes a header libcurl would add itself. For larger
    // bodies that is "Expect: 100-continue", which holds the body back while it waits for an
    // interim answer. A caller's own Expect header is left alone.
    if (send_body && !caller_expect) add_line("Expect:");
    // libcurl does not copy the list, so it lives until the end of this pass, after the transfer.
    if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) return std::unexpected(classify(rc, t, errbuf, parsed->url.scheme));

    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    t.response.status = static_cast<int>(code);
    t.response.effective_url = parsed->url.text;

    if (request.redirects.mode == RedirectMode::None || !is_redirect_status(t.response.status))
      return std::move(t.response);

    // libcurl resolves the Location against the current URL, so a relative one arrives here
    // absolute. The string belongs to the easy handle and must not be freed.
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (location == nullptr) return std::move(t.response);  // a 3xx without Location is the answer

    // A refused redirect still hands the caller the 3xx response that asked for it.
    auto fail_hop = [&](ErrorKind kind, std::string message) {
      Error e = make_error(kind, std::move(message));
      e.response = t.response;
      return std::unexpected(std::move(e));
    };
    // With max_hops at 5, five redirects are followed and the sixth is an error. With 0 the first
    // one already fails.
    if (hops >= request.redirects.max_hops)
      return fail_hop(ErrorKind::Redirect, fmt::format("too many redirects (more than {})", request.redirects.max_hops));
    auto next = parse_handle(location);
    if (!next) return fail_hop(ErrorKind::Redirect, fmt::format("redirect to an unusable location: {}", next.error()));
    // Only the step from https down to http is refused, and http to https passes.
    if (request.redirects.mode == RedirectMode::SameSchemeNoDowngrade && parsed->url.scheme == "https" &&
        next->url.scheme == "http")
      return fail_hop(ErrorKind::Refused, "refused redirect from https to http");
    if (request.loopback_only && !is_loopback_host(next->url.host))
      return fail_hop(ErrorKind::Refused, fmt::format("refused redirect: {} is not a loopback host", next->url.host));
    // The caller's check comes after the built-in ones and gets the current and the next URL. A
    // text it returns refuses the hop and becomes the error message.
    if (request.redirects.check)
      if (auto why = request.redirects.check(parsed->url, next->url)) return fail_hop(ErrorKind::Refused, *why);

    // 303, and 301/302 after a POST, continue as a GET without the body (as browsers do).
    int s = t.response.status;
    // 307 and 308 match neither case and repeat the method and body unchanged, as does a 301 after
    // a PUT. A HEAD stays a HEAD.
    if ((s == 303 && method != "HEAD") || ((s == 301 || s == 302) && method == "POST")) {
      method = "GET";
      body.clear();
      send_body = false;
      // These headers describe the body that was just dropped.
      drop_headers(headers, {"Content-Type", "Content-Length", "Transfer-Encoding"});
    }
    // Credentials meant for one origin are not passed to another. They leave the working copy for
    // good, so a later hop back to the first origin goes without them too.
    if (!same_origin(parsed->url, next->url)) drop_headers(headers, {"Authorization", "Cookie", "Proxy-Authorization"});
    // Comes after the comparisons above, which still need the URL of the hop just made.
    parsed = std::move(next);
    ++hops;
  }
}

}  // namespace

std::expected<Url, std::string> parse_url(std::string_view text) {
  auto parsed = parse_handle(text);
  if (!parsed) return std::unexpected(parsed.error());
  return std::move(parsed->url);
}

// Compares text and resolves nothing. The IPv6 form has brackets because that is how libcurl
// returns such a host from a parsed URL.
bool is_loopback_host(std::string_view host) {
  return util::ascii_iequals(host, "127.0.0.1") || util::ascii_iequals(host, "localhost") ||
         util::ascii_iequals(host, "[::1]");
}

// Nothing means the header may be sent, and a text says why not.
std::optional<std::string> check_header(std::string_view name, std::string_view value) {
  if (!is_token(name)) return std::string("invalid header name");
  // Unsigned, because bytes from 0x80 up would be negative as signed chars and fail the control
  // character test. UTF-8 values pass, and so does a tab.
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return fmt::format("invalid header value for {}: CR, LF or NUL", name);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return fmt::format("invalid header value for {}: control character", name);
  }
  return std::nullopt;
}

// The first match wins when a name is repeated, and the comparison ignores ASCII case.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const Header& h : headers)
    if (util::ascii_iequals(h.name, name)) return h.value;
  return std::nullopt;
}

std::string Response::text() const { return decode_text(body, header("Content-Type").value_or("")); }

Outcome fetch(const Request& request) { return perform(request, nullptr); }

// Lives on the heap because libcurl keeps the address of `locks` for its callbacks, so that
// address has to stay fixed.
struct Client::Shared {
  CURLSH* share = nullptr;
  ShareLocks locks;
};

Client::Client() : shared_(std::make_unique<Shared>()) {
  global_init();
  shared_->share = curl_share_init();
  // Without a share object the client still works: perform gets null, and each request then stands
  // alone.
  if (shared_->share != nullptr) {
    // The lock functions and their data are set before anything is shared, so no shared data is
    // used without a lock.
    curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, share_lock);
    curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
    curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, &shared_->locks);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

Client::~Client() {
  // Runs before `shared_` is destroyed, since the cleanup still calls the lock functions. libcurl
  // refuses to free a share that a transfer is using, so every send must have returned by then.
  if (shared_->share != nullptr) curl_share_cleanup(shared_->share);
}

Outcome Client::send(const Request& request) const { return perform(request, shared_->share); }

std::optional<std::string_view> standard_reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

// 404 gives "404 Not Found", and 299, which the table lacks, gives "299 <unknown status code>".
// The number is padded to three digits, so 0 becomes "000".
std::string status_text(int status) {
  return fmt::format("{:03} {}", status, standard_reason(status).value_or("<unknown status code>"));
}

namespace {

// Walks the parameters after the media type: `text/html; Charset="GBK"` gives "gbk". The result is
// empty when no parameter has that name.
std::string charset_of(std::string_view content_type) {
  std::size_t semi = content_type.find(';');
  while (semi != std::string_view::npos) {
    std::string_view rest = content_type.substr(semi + 1);
    std::size_t next = rest.find(';');
    std::string_view param = trim_ows(rest.substr(0, next));
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && util::ascii_iequals(trim_ows(param.substr(0, eq)), "charset")) {
      std::string_view v = trim_ows(param.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return util::ascii_lower(v);
    }
    // `next` counts from the start of `rest`, so it is moved back to a position in the whole text.
    // In "a/b; x=1; charset=gbk" the first semicolon is at 3 and `next` is 4, which gives 3 + 1 +
    // 4 = 8, the second one.
    semi = next == std::string_view::npos ? next : semi + 1 + next;
  }
  return {};
}

// Converts to UTF-8 and puts U+FFFD where input cannot be converted, so one bad byte does not cost
// the rest of the text. A charset iconv does not know falls back to reading the bytes as UTF-8.
std::string iconv_lossy(std::string_view bytes, const char* from) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return util::utf8::lossy(bytes);
  std::string out;
  std::string buf(4096, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* o = buf.data();
    std::size_t o_left = buf.size();
    std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    // Taken before the result is looked at, because iconv also writes what it converted ahead of
    // an error.
    out.append(buf.data(), buf.size() - o_left);
    if (r != static_cast<std::size_t>(-1)) continue;
    // A full output buffer is no fault of the input. The next pass goes on from where `in` stands,
    // with the buffer empty again.
    if (errno == E2BIG) continue;
    out += "\xEF\xBF\xBD";
    if (errno == EINVAL) break;  // cut off at the end
    ++in;                        // EILSEQ: skip one byte and go on
    --in_left;
    // Puts the converter back in its initial state, so the skipped byte does not affect what
    // follows.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  return out;
}

}  // namespace

std::string decode_text(std::string_view body, std::string_view content_type) {
  // A byte order mark beats the charset of the Content-Type and is cut off before decoding.
  if (body.starts_with("\xEF\xBB\xBF")) return util::utf8::lossy(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return iconv_lossy(body.substr(2), "UTF-16LE");
  if (body.starts_with("\xFE\xFF")) return iconv_lossy(body.substr(2), "UTF-16BE");
  std::string cs = charset_of(content_type);
  if (cs.empty() || cs == "utf-8" || cs == "utf8" || cs == "unicode-1-1-utf-8") return util::utf8::lossy(body);
  // Web servers often use these labels for Windows-1252 text. It agrees with Latin-1 except in
  // 0x80 to 0x9F, where Latin-1 has only control characters: 0x80 becomes the euro sign.
  if (cs == "iso-8859-1" || cs == "latin1" || cs == "us-ascii" || cs == "ascii" || cs == "windows-1252")
    return iconv_lossy(body, "WINDOWS-1252");
  // GB18030 extends GBK, which extends GB2312, so one decoder serves all of these labels.
  if (cs == "gbk" || cs == "gb2312" || cs == "gb18030" || cs == "x-gbk") return iconv_lossy(body, "GB18030");
  return iconv_lossy(body, cs.c_str());
}

}  // namespace quillmere::net
