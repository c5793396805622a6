// A small HTTP/1.1 server on a loopback address for tests that talk to a real peer: each connection is
// read as one request and answered by the handler (then closed), or held open without an answer. With
// TLS files it speaks HTTPS (OpenSSL). It records every accepted connection and every request it read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quillmere::testing {

struct HttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  // Every value of a header, name compared without ASCII case.
  std::vector<std::string> values(std::string_view name) const;
};

struct HttpReply {
  std::string bytes;        // written as they are
  bool stall_before = false;  // send nothing, keep the connection open until the server stops
  bool stall_after = false;   // after `bytes`, keep the connection open until the server stops

  // A complete response with Content-Length and "Connection: close".
  static HttpReply make(int status, std::string reason, std::string body,
                        std::vector<std::pair<std::string, std::string>> headers = {});
  static HttpReply stall() { return HttpReply{{}, true, false}; }
};

struct TlsFiles {
  std::filesystem::path cert;  // PEM, the chain the server presents
  std::filesystem::path key;
};

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;
  // Listens on `address` (an IPv4 or IPv6 literal) with a free port.
  explicit HttpServer(Handler handler, std::string address = "127.0.0.1", std::optional<TlsFiles> tls = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (brackets for IPv6), "https://" with TLS.
  std::string base_url() const;
  int connections() const { return connections_.load(); }
  std::vector<HttpRequest> requests() const;

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  std::string address_;
  bool ipv6_ = false;
  void* tls_ctx_ = nullptr;  // SSL_CTX*
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::condition_variable stopped_cv_;
  bool stopping_ = false;
  std::vector<HttpRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A throw-away CA and a server certificate for 127.0.0.1 and localhost signed by it, made with the
// openssl tool in `dir`.
struct TestCa {
  std::filesystem::path ca_cert;
  TlsFiles server;
};
TestCa make_test_ca(const std::filesystem::path& dir);

// Runs a shell command; its exit status.
int run_command(const std::string& command);

}  // namespace quillmere::testing
