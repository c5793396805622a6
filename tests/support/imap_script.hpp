// A scripted IMAP peer on 127.0.0.1 (plain or TLS) for what a real server will not do: odd greetings,
// empty literals, a close in the middle of a literal, silence, an answer that never ends. Each connection gets the greeting, then
// every command line read goes to the handler, whose reply bytes are sent as they are.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_server.hpp"

namespace quillmere::testing {

struct ImapReply {
  std::string bytes;
  bool close = false;  // close the connection after the bytes
  // An answer that never ends: after the bytes, each call's result is sent, until the peer goes away.
  std::function<std::string()> endless;
};

class ImapScript {
 public:
  // `handler` gets the tag and the rest of each command line (without CR LF).
  using Handler = std::function<ImapReply(const std::string& tag, const std::string& command)>;
  ImapScript(std::string greeting, Handler handler, std::optional<TlsFiles> tls = {});
  ~ImapScript();
  ImapScript(const ImapScript&) = delete;
  ImapScript& operator=(const ImapScript&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<std::string> commands() const;  // every command line received, in order

  // A handler that answers LOGIN and ID with OK, and `other` for anything else.
  static Handler logged_in(Handler other);

 private:
  void serve();
  std::string greeting_;
  Handler handler_;
  void* ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  std::vector<int> open_fds_;
  std::thread thread_;
};

}  // namespace quillmere::testing
