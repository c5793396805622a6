// The scripted IMAP peer.
#include "support/imap_script.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

namespace quillmere::testing {

// The port is left at 0 for the system to choose and read back into port_. Listening starts before
// the thread does, so a client may connect once the constructor returns, even if serve has not
// reached accept yet.
ImapScript::ImapScript(std::string greeting, Handler handler, std::optional<TlsFiles> tls)
    : greeting_(std::move(greeting)), handler_(std::move(handler)) {
  if (tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, tls->cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, tls->key.c_str(), SSL_FILETYPE_PEM);
    ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  ::listen(listen_fd_, 8);
  thread_ = std::thread([this] { serve(); });
}

// The flag is set first so that the loops in serve end once they are woken. Shutting down the
// sockets wakes a blocked accept or read; the listening descriptor and the TLS context are
// released after the join, since the thread uses both.
ImapScript::~ImapScript() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  thread_.join();
  ::close(listen_fd_);
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::vector<std::string> ImapScript::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

// The match is case-sensitive and includes the space, so "LOGOUT" goes to `other`. The line "a1
// LOGIN u p" is answered with "a1 OK Logged in".
ImapScript::Handler ImapScript::logged_in(Handler other) {
  return [other](const std::string& tag, const std::string& command) -> ImapReply {
    if (command.starts_with("LOGIN ")) return {tag + " OK Logged in\r\n"};
    if (command.starts_with("ID ")) return {"* ID NIL\r\n" + tag + " OK ID completed\r\n"};
    return other(tag, command);
  };
}

// Connections are served one after another on this thread; a second client waits in the listen
// queue until the first is finished.
void ImapScript::serve() {
  while (!stopping_) {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    {
      std::lock_guard lock(mutex_);
      open_fds_.push_back(fd);
    }
    SSL* ssl = nullptr;
    if (ctx_) {
      ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ::close(fd);
        continue;
      }
    }
    auto send = [&](const std::string& bytes) {
      // An empty reply counts as sent, which lets a handler stay silent and keep the connection
      // open.
      if (bytes.empty()) return true;
      if (ssl) return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
      for (std::size_t off = 0; off < bytes.size();) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
      }
      return true;
    };
    send(greeting_);
    std::string buffer;
    bool open = true;
    while (open && !stopping_) {
      char chunk[4096];
      int n = ssl ? SSL_read(ssl, chunk, sizeof chunk) : static_cast<int>(::recv(fd, chunk, sizeof chunk, 0));
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t pos;
      // One read may hold several lines or part of one: after "a1 NOOP\r\na2 LO" the first line is
      // handled and "a2 LO" waits for more bytes.
      while (open && (pos = buffer.find("\r\n")) != std::string::npos) {
        std::string line = buffer.substr(0, pos);
        buffer.erase(0, pos + 2);
        {
          std::lock_guard lock(mutex_);
          commands_.push_back(line);
        }
        std::size_t space = line.find(' ');
        std::string tag = line.substr(0, space);
        // A line without a space, such as "DONE", arrives as the tag with an empty command.
        std::string command = space == std::string::npos ? "" : line.substr(space + 1);
        ImapReply reply = handler_(tag, command);
        send(reply.bytes);
        // Runs until a send fails or the script is being destroyed; the connection is then closed
        // without reading further commands.
        if (reply.endless)
          while (!stopping_ && send(reply.endless())) {
          }
        if (reply.close || reply.endless) open = false;
      }
    }
    if (ssl) SSL_free(ssl);
    ::close(fd);
    std::lock_guard lock(mutex_);
    std::erase(open_fds_, fd);
  }
}

}  // namespace quillmere::testing
