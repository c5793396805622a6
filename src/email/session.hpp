// A blocking IMAP session over plain TCP or implicit TLS (OpenSSL: chain and host-name verification,
// SNI, TLS 1.2 or later), its fixed commands, and the process-wide pool that keeps one logged-in
// session per account. Sessions run only on blocking workers; the pool's mutex is held only for a take
// or a put, never during network I/O. The pool keeps a keyed digest of the password, never the text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "email/wire.hpp"
#include "util/result.hpp"

typedef struct ssl_st SSL;

namespace quillmere::email {

struct SessionOptions {
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds io_timeout{30000};  // per read or write
};

// What a session was opened with, for the pool's reuse test: the TLS choice and an HMAC of the
// password under a key made once per process.
struct Credentials {
  bool tls = true;
  std::string password_digest;
  bool operator==(const Credentials&) const = default;
};
Credentials credentials_for(std::string_view password, bool tls);

struct HeaderRecord {
  std::optional<std::int64_t> internaldate;
  std::string header;
  std::uint32_t uid = 0;
  bool seen = false;
};

struct FetchedMessage {
  std::string raw;
  std::uint32_t uid = 0;
  bool seen = false;
};

class ImapSession {
 public:
  ImapSession(int fd, SSL* ssl, Credentials credentials);
  ~ImapSession();  // closes the socket; no IMAP command is sent
  ImapSession(const ImapSession&) = delete;
  ImapSession& operator=(const ImapSession&) = delete;

  const Credentials& credentials() const { return credentials_; }
  std::uint32_t tag_counter() const { return counter_; }
  // Also starts the byte budget of the command's answer (kMaxAnswerBytes).
  std::string next_tag();

  // Refuses CR or LF ("IMAP 命令 包含非法的换行字符"); writes the text, then CR LF.
  Status send_command(std::string_view command);
  Status write_all(std::string_view bytes);
  // One read of at most 8192 bytes into the buffer.
  Status read_more();
  Result<std::string> read_line();
  Result<std::string> read_literal(std::uint64_t n);
  // Drops the rest of a FETCH response after its literal; an untagged FETCH line that follows is kept.
  Status skip_literal_tail();
  Result<std::string> read_until_tagged(std::string_view tag);

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  Credentials credentials_;
  ReadBuffer buffer_;
  std::optional<std::string> pushed_back_;
  std::uint32_t counter_ = 0;
  std::uint64_t answer_bytes_ = 0;  // consumed since the last tag
  Status charge(std::uint64_t bytes);
};

using SessionPtr = std::unique_ptr<ImapSession>;

// Short texts for system errors ("连接被拒绝", "连接/读写超时", ...).
std::string io_error_text(int err);

Result<SessionPtr> imap_connect(std::string_view host, std::uint16_t port, std::string_view user,
                                std::string_view password, bool tls, const SessionOptions& options = {});

Status noop(ImapSession& session);
Result<std::vector<FolderInfo>> list_folders(ImapSession& session);
Result<FolderStatus> select_folder(ImapSession& session, std::string_view folder);
// The whole message; reads through the command's own tagged line.
Result<FetchedMessage> fetch_message_body(ImapSession& session, std::uint32_t uid, std::string_view items);
Result<std::vector<HeaderRecord>> fetch_headers(ImapSession& session, std::string_view uid_set);

// "{host}|{port}|{user}"
std::string account_key(std::string_view host, std::uint16_t port, std::string_view user);

// Removes the session under the key; answers it only when it was opened with the same credentials.
SessionPtr pool_take(const std::string& key, const Credentials& credentials);
void pool_put(const std::string& key, SessionPtr session);
std::size_t pool_size();  // for tests
void pool_clear();        // for tests

// The session steps every operation runs: take the pooled session and test it with NOOP, or connect;
// run `op`; put the session back, also after a failure the server answered.
template <class T, class Op>
Result<T> with_session(std::string_view host, std::uint16_t port, std::string_view user, std::string_view password,
                       bool tls, Op op) {
  const std::string key = account_key(host, port, user);
  SessionPtr session = pool_take(key, credentials_for(password, tls));
  if (session && !noop(*session)) session.reset();
  if (!session) {
    auto connected = imap_connect(host, port, user, password, tls);
    if (!connected) return fail(connected.error());
    session = std::move(*connected);
  }
  Result<T> out = op(*session);
  // An answer cut off at its bound leaves the rest of it unread on the connection: that one is not reused.
  if (!out && (out.error() == kAnswerTooLarge || out.error() == kAnswerTooManyEntries)) return out;
  pool_put(key, std::move(session));
  return out;
}

}  // namespace quillmere::email
