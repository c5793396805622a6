/*
 * Answers HTTP or HTTPS requests over real sockets, one request per connection. The constructor is
 * listening before it starts the acceptor thread, so a client can connect as soon as it returns.
 * accept_loop gives each accepted socket a worker thread, where serve reads the request, records
 * it, asks the handler for a reply and writes it. mutex_ guards the recorded requests, the worker
 * list and the stop flag, and a pipe wakes the acceptor at shutdown. make_test_ca produces
 * certificate files that the TLS mode can load.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace quillmere::testing {

namespace {

// The casts to unsigned char matter: std::tolower is undefined for negative values, which a plain
// char above 127 may be.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// One connection, plain or TLS.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  // Both branches return the bytes read, or 0 or less at the end of the stream or on an error, so
  // callers need one check for plain and TLS.
  long read(char* buf, std::size_t n) {
    if (ssl != nullptr) return SSL_read(ssl, buf, static_cast<int>(n));
    return ::recv(fd, buf, n, 0);
  }
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      // A send may take just part of the data, hence the loop. On the plain path MSG_NOSIGNAL
      // turns a vanished peer into an error return, where SIGPIPE would end the test process.
      long w = ssl != nullptr ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                              : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (w <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
  }
};

// Gives nullopt when the peer closes before the blank line that ends the head, or when more than 1
// MiB has arrived without completing it.
std::optional<HttpRequest> read_request(Conn& c) {
  std::string data;
  char buf[4096];
  std::size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    long n = c.read(buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > (1u << 20)) return std::nullopt;
  }
  HttpRequest req;
  std::string_view head(data.data(), head_end);
  std::size_t eol = head.find("\r\n");
  std::string_view first = head.substr(0, eol);
  std::size_t sp1 = first.find(' ');
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
  // position 4, "/a".
  std::size_t sp2 = first.find(' ', sp1 + 1);
  req.method = std::string(first.substr(0, sp1));
  req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t content_length = 0;
  // A head without header lines has no line break, and starting at its end skips the loop.
  std::size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    std::size_t next = head.find("\r\n", pos);
    // The last header line has no line break of its own, because head stops just before the blank
    // line.
    if (next == std::string_view::npos) next = head.size();
    std::string_view line = head.substr(pos, next - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      // A value that is not a number counts as 0, and a repeated Content-Length replaces the
      // earlier one.
      if (iequals(name, "Content-Length")) content_length = std::strtoul(std::string(value).c_str(), nullptr, 10);
      req.headers.emplace_back(std::move(name), std::string(value));
    }
    pos = next + 2;
  }
  // The reads for the head may already hold the start of the body: with Content-Length 10 and 4
  // bytes here, the loop waits for 6 more. Without the header nothing more is read.
  req.body = data.substr(head_end + 4);
  while (req.body.size() < content_length) {
    long n = c.read(buf, sizeof buf);
    // A peer that stops early still yields a request, with the shorter body.
    if (n <= 0) break;
    req.body.append(buf, static_cast<std::size_t>(n));
  }
  return req;
}

}  // namespace

std::vector<std::string> HttpRequest::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) out.push_back(v);
  return out;
}

// Content-Length is computed from the body, "ok" giving 2, and is added after the caller's
// headers, so they should not carry their own.
HttpReply HttpReply::make(int status, std::string reason, std::string body,
                          std::vector<std::pair<std::string, std::string>> headers) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
  for (const auto& [n, v] : headers) out += fmt::format("{}: {}\r\n", n, v);
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
  out += body;
  return HttpReply{std::move(out), false, false};
}

HttpServer::HttpServer(Handler handler, std::string address, std::optional<TlsFiles> tls)
    : handler_(std::move(handler)), address_(std::move(address)) {
  // A colon occurs in IPv6 literals and not in IPv4 ones, so it picks the address family.
  ipv6_ = address_.find(':') != std::string::npos;
  if (tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, tls->cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls->key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("test server: cannot load the TLS files");
    tls_ctx_ = ctx;
  }
  listen_fd_ = ::socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Zeroed storage leaves the port at 0, which asks the system for a free one; getsockname reads
  // back the choice.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ipv6_) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, address_.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, address_.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error(fmt::format("test server: cannot listen on {}: {}", address_, std::strerror(errno)));
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ipv6_ ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // The pipe has to exist before the thread starts, since accept_loop polls its read end.
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("test server: pipe");
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  {
    // Setting the flag under the lock keeps a worker from missing the notification between testing
    // the flag and going to sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // The notification releases workers held by a stalling reply; the byte in the pipe releases the
  // acceptor from its poll without a timeout.
  stopped_cv_.notify_all();
  (void)!::write(wake_[1], "x", 1);
  // Once the acceptor has ended, no worker can be added to the list taken below.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // The threads are moved out and joined without the lock, because a worker may still need it to
    // record its request or to leave its wait. The sockets and the TLS context go after the joins,
    // as workers use the context.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  if (tls_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tls_ctx_));
}

std::string HttpServer::base_url() const {
  return fmt::format("{}://{}:{}", tls_ctx_ ? "https" : "http", ipv6_ ? "[" + address_ + "]" : address_, port_);
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Tested before the accept, so a stop wins over a connection that is waiting.
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before any TLS handshake or read, so connections() can exceed the number of
    // requests.
    connections_.fetch_add(1);
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpServer::serve(int fd) {
  Conn c{fd, nullptr};
  auto hold_until_stop = [&] {
    std::unique_lock lock(mutex_);
    // The predicate covers a stop that came before the wait as well as spurious wake-ups.
    stopped_cv_.wait(lock, [&] { return stopping_; });
  };
  bool ok = true;
  if (tls_ctx_ != nullptr) {
    c.ssl = SSL_new(static_cast<SSL_CTX*>(tls_ctx_));
    SSL_set_fd(c.ssl, fd);
    ok = SSL_accept(c.ssl) == 1;
  }
  if (ok) {
    // A failed handshake or an unreadable request closes the connection with no reply and no
    // record.
    if (auto req = read_request(c)) {
      {
        std::lock_guard lock(mutex_);
        // Recorded ahead of the handler and the reply, so a client that has its answer finds the
        // request in requests().
        requests_.push_back(*req);
      }
      // The handler runs without the lock on this connection's thread. It may call requests(), but
      // state it shares between connections needs its own protection.
      HttpReply reply = handler_(*req);
      if (reply.stall_before) {
        hold_until_stop();
      } else {
        c.write_all(reply.bytes);
        if (reply.stall_after) hold_until_stop();
      }
    }
  }
  if (c.ssl != nullptr) {
    SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// A command that exits with 3 gives 3; one whose shell was ended by a signal gives -1.
int run_command(const std::string& command) {
  int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TestCa make_test_ca(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::string d = dir.string();
  // The steps are joined with &&, so the first failure fails the whole script. The host names come
  // from ext.cnf at signing time, because clients match the host against subjectAltName. Both
  // certificates last 2 days, so they are meant to be made afresh for a run.
  const std::string script = fmt::format(
      "cd '{0}' && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
      "-days 2 -subj /CN=QuillmereTestCA >/dev/null 2>&1 && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
      "-subj /CN=127.0.0.1 >/dev/null 2>&1 && "
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile ext.cnf >/dev/null 2>&1",
      d);
  if (run_command(script) != 0) throw std::runtime_error("make_test_ca: openssl failed");
  return TestCa{dir / "ca.pem", TlsFiles{dir / "server.pem", dir / "server.key"}};
}

}  // namespace quillmere::testing
