// The IMAP session: sockets, TLS, reading and the fixed commands; the session pool.
#include "email/session.hpp"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "util/ascii.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace quillmere::email {

namespace {

// Opens IMAP connections, runs commands over them and keeps idle sessions for reuse. imap_connect
// sets up the socket, optional TLS and the login, and returns a session that owns both handles. A
// command takes a tag from next_tag, which also restarts the size budget, sends one line and reads
// until the line with that tag. Bytes pass from read_more into a buffer, from which read_line and
// read_literal take them; an announced literal must be read in full before the next line. The pool
// holds at most one idle session per account key, and taking a session removes it.
constexpr std::size_t kReadChunk = 8192;

// TLS writes go through write(2), which raises SIGPIPE on a closed peer; the process ignores it once.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    // Replaces only the default action, so a handler installed elsewhere in the process stays in
    // force. Plain sockets do not depend on this, as they send with MSG_NOSIGNAL.
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

// Reports the oldest queued error and empties the rest of the thread's queue, so a later failure
// cannot show a stale cause. imap_connect compares against the text "unknown TLS error", so the
// two must change together.
std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

bool is_ip_literal(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string h(host);
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, h.c_str(), &v4) == 1 || inet_pton(AF_INET6, h.c_str(), &v6) == 1;
}

// 1500 ms becomes 1 s and 500000 µs. A time-out of zero means no time-out to the socket layer.
Status set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return fail(std::strerror(errno));
  return {};
}

// Connects in non-blocking mode so that poll can bound the wait, then returns a blocking
// descriptor that the caller owns. On failure the descriptor is already closed.
Result<int> connect_with_timeout(const addrinfo& ai, std::chrono::milliseconds timeout) {
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return fail(io_error_text(errno));
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, ai.ai_addr, ai.ai_addrlen);
  if (rc != 0 && errno != EINPROGRESS) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(io_error_text(err));
  }
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    // A wait interrupted by a signal begins again with the full time-out.
    do ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      ::close(fd);
      return fail(io_error_text(ETIMEDOUT));
    }
    // A socket also becomes writable when connecting has failed. SO_ERROR tells the two apart: 0
    // is success, otherwise it is the error number.
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (ready < 0) err = errno;
    if (err != 0) {
      ::close(fd);
      return fail(io_error_text(err));
    }
  }
  // Back to blocking mode, which the send and receive time-outs need. Left non-blocking, a read
  // with no data waiting would return EAGAIN at once, and that is shown as a time-out.
  fcntl(fd, F_SETFL, flags);
  // A command and its CR LF go out in two writes; without this the second waits for a delayed ACK.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A context per connection, so the trust store is read as it is now (the pool keeps sessions, so this
// costs one load per login, not per command).
SSL_CTX* client_context(std::string& error) {
  // On success the caller owns the context; on failure the result is null and `error` holds the
  // cause.
  SSL_CTX* c = SSL_CTX_new(TLS_client_method());
  if (!c) {
    error = openssl_error_text();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  // The handshake fails when the server's certificate does not verify. The host name to match is
  // set per connection in imap_connect.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  // A server that closes without the TLS closing message then counts as an ordinary end of the
  // connection, not as a protocol error.
  SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Lets a blocking read carry on past records without application data, such as session tickets.
  SSL_CTX_set_mode(c, SSL_MODE_AUTO_RETRY);
  if (SSL_CTX_set_default_verify_paths(c) != 1) {
    error = openssl_error_text();
    SSL_CTX_free(c);
    return nullptr;
  }
  return c;
}

std::string handshake_error(SSL* ssl) {
  long verify = SSL_get_verify_result(ssl);
  std::string queued = openssl_error_text();
  // The queued text just says that verification failed; the verify result adds the reason, for
  // example an expired certificate.
  if (verify != X509_V_OK) return fmt::format("{} ({})", queued, X509_verify_cert_error_string(verify));
  return queued;
}

// The pool's password digests are HMAC-SHA256 under a key drawn once per process.
const std::array<unsigned char, 32>& digest_key() {
  static std::array<unsigned char, 32> key = [] {
    std::array<unsigned char, 32> k{};
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) {
      for (auto& b : k) b = static_cast<unsigned char>(std::rand());
    }
    return k;
  }();
  return key;
}

// Holds idle sessions. One that is in use has been taken out of the map and belongs to its user.
struct Pool {
  std::mutex mutex;  // guards sessions; held for one map operation, never during I/O
  std::map<std::string, SessionPtr> sessions;
};
Pool& pool() {
  static Pool p;
  return p;
}

// Recognises "* 12 FETCH (UID 7 ..." but not "* 12 EXISTS". Servers may mix such other untagged
// lines into an answer, and the fetch loops pass over them.
bool is_fetch_line(std::string_view line) {
  return line.size() >= 2 && line.starts_with("* ") && line.find(" FETCH ") != std::string_view::npos;
}

}  // namespace

// Gives a session something to compare later without keeping the password itself. Equal passwords
// give equal digests within one process, and the TLS setting is part of the comparison.
Credentials credentials_for(std::string_view password, bool tls) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const auto& key = digest_key();
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(password.data()),
       password.size(), out, &len);
  return {tls, std::string(reinterpret_cast<char*>(out), len)};
}

std::string io_error_text(int err) {
  switch (err) {
    case ENOENT: return "地址不可达";
    case ECONNREFUSED: return "连接被拒绝";
    case ECONNRESET:
    case ECONNABORTED: return "连接被服务器重置";
    // An expired socket time-out is reported as EAGAIN, so it shares the text of ETIMEDOUT.
    case EAGAIN:
    case ETIMEDOUT: return "连接/读写超时";
    default: return std::strerror(err);
  }
}

// Gives for example "host|993|user". Password and TLS setting are left out: the pool compares them
// through the credentials, and the poller keeps its state when they change.
std::string account_key(std::string_view host, std::uint16_t port, std::string_view user) {
  return fmt::format("{}|{}|{}", host, port, user);
}

// ---- session ----------------------------------------------------------------------------------------

ImapSession::ImapSession(int fd, SSL* ssl, Credentials credentials)
    : fd_(fd), ssl_(ssl), credentials_(std::move(credentials)) {}

ImapSession::~ImapSession() {
  // SSL_free leaves the descriptor open, since SSL_set_fd does not hand over ownership, so the
  // socket is closed separately and afterwards. No LOGOUT is sent.
  if (ssl_) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

std::string ImapSession::next_tag() {
  // The budget covers one command's answer. A command that reused an old tag would also be charged
  // for the answer before it.
  answer_bytes_ = 0;
  return format_tag(++counter_);
}

// Adds up lines and literals alike, so many small pieces reach the limit just as one large piece
// does.
Status ImapSession::charge(std::uint64_t bytes) {
  answer_bytes_ += bytes;
  if (answer_bytes_ > kMaxAnswerBytes) return fail(std::string(kAnswerTooLarge));
  return {};
}

Status ImapSession::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    if (ssl_) {
      std::size_t written = 0;
      // SSL_get_error looks at the thread's error queue, and the tests below look at errno. Both
      // are cleared so that what they show comes from this call.
      ERR_clear_error();
      errno = 0;
      if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) != 1) {
        int err = errno;
        int code = SSL_get_error(ssl_, 0);
        if (code == SSL_ERROR_SYSCALL && err != 0) return fail("发送命令失败: " + io_error_text(err));
        // No system error means the TLS layer just wants another call. The repeat passes the same
        // bytes, as OpenSSL requires. With errno set, the send time-out has expired, and that is a
        // failure.
        if ((code == SSL_ERROR_WANT_WRITE || code == SSL_ERROR_WANT_READ) && err == 0) continue;
        if ((code == SSL_ERROR_WANT_WRITE || code == SSL_ERROR_WANT_READ) && err != 0)
          return fail("发送命令失败: " + io_error_text(err));
        return fail("发送命令失败: " + openssl_error_text());
      }
      bytes.remove_prefix(written);
    } else {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("发送命令失败: " + io_error_text(errno));
      // Nothing was sent although bytes remain; treating this as a broken pipe keeps the loop from
      // spinning.
      if (n == 0) return fail("发送命令失败: " + io_error_text(EPIPE));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  return {};
}

Status ImapSession::send_command(std::string_view command) {
  // A line break inside the text would end the command early and make the server read the rest as
  // another one. Nothing has been sent when this fails.
  if (command.find_first_of("\r\n") != std::string_view::npos) return fail("IMAP 命令 包含非法的换行字符");
  if (auto w = write_all(command); !w) return w;
  return write_all("\r\n");
}

// Blocks until some bytes arrive and appends them to the buffer. It returns after one successful
// read, which may hold part of a line or several lines, so callers try the buffer again.
Status ImapSession::read_more() {
  char chunk[kReadChunk];
  for (;;) {
    if (ssl_) {
      std::size_t got = 0;
      ERR_clear_error();
      errno = 0;
      if (SSL_read_ex(ssl_, chunk, sizeof chunk, &got) == 1) {
        buffer_.append(std::string_view(chunk, got));
        return {};
      }
      int err = errno;
      int code = SSL_get_error(ssl_, 0);
      if (code == SSL_ERROR_ZERO_RETURN) return fail("连接已关闭");
      if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        // A receive time-out shows as WANT_READ with EAGAIN: that is the time-out, not a retry.
        if (err == 0 || err == EINTR) continue;
        return fail("读取服务器响应失败: " + io_error_text(err));
      }
      if (code == SSL_ERROR_SYSCALL) {
        // The peer closed the socket without a system error, which is the end of the connection.
        if (err == 0) return fail("连接已关闭");
        if (err == EINTR) continue;
        return fail("读取服务器响应失败: " + io_error_text(err));
      }
      return fail("读取服务器响应失败: " + openssl_error_text());
    }
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("读取服务器响应失败: " + io_error_text(errno));
    if (n == 0) return fail("连接已关闭");
    buffer_.append(std::string_view(chunk, static_cast<std::size_t>(n)));
    return {};
  }
}

Result<std::string> ImapSession::read_line() {
  // A line put back by skip_literal_tail comes first. It was charged when it was first read and is
  // not charged again.
  if (pushed_back_) {
    std::string line = std::move(*pushed_back_);
    pushed_back_.reset();
    return line;
  }
  for (;;) {
    auto got = buffer_.take_line();
    if (!got) return fail(got.error());
    // Another alternative than a string means that no complete line is buffered yet, so more is
    // read.
    if (auto* line = std::get_if<std::string>(&*got)) {
      if (auto budget = charge(line->size()); !budget) return fail(budget.error());
      return std::move(*line);
    }
    if (auto more = read_more(); !more) return fail(more.error());
  }
}

Result<std::string> ImapSession::read_literal(std::uint64_t n) {
  // The announced size is checked before the wait for the data starts, so an oversized literal
  // fails without being collected.
  if (n > kMaxLiteralBytes) return fail(std::string(kAnswerTooLarge));
  if (auto budget = charge(n); !budget) return fail(budget.error());
  for (;;) {
    if (auto bytes = buffer_.take_bytes(static_cast<std::size_t>(n))) return std::move(*bytes);
    if (auto more = read_more(); !more) return fail(more.error());
  }
}

// Reads past what follows a literal, usually a line with the closing parenthesis. Blank lines are
// skipped. If the next FETCH record follows directly, its line is put back; otherwise that record
// would be lost.
Status ImapSession::skip_literal_tail() {
  for (;;) {
    auto line = read_line();
    if (!line) return fail(line.error());
    std::string_view trimmed = util::trim_ascii(*line);
    if (trimmed.empty()) continue;
    if (trimmed.size() >= 2 && is_fetch_line(trimmed)) pushed_back_ = std::move(*line);
    return {};
  }
}

// Returns the answer's lines joined together, including the tagged one. It does not judge the
// status: callers check the last line with tagged_ok. Literals get no special treatment here, so
// answers that carry them are read by their own loops.
Result<std::string> ImapSession::read_until_tagged(std::string_view tag) {
  std::string collected;
  for (;;) {
    auto line = read_line();
    if (!line) return fail(line.error());
    collected += *line;
    if (is_tagged(*line, tag)) return collected;
    if (collected.size() > kMaxLiteralBytes) return fail(std::string(kAnswerTooLarge));
  }
}

// ---- connecting ---------------------------------------------------------------------------------------

Result<SessionPtr> imap_connect(std::string_view host, std::uint16_t port, std::string_view user,
                                std::string_view password, bool tls, const SessionOptions& options) {
  ignore_sigpipe();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string host_text(host);
  const std::string port_text = std::to_string(port);
  int rc = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &found);
  if (rc != 0) return fail(fmt::format("地址解析失败（{}）: {}", host, gai_strerror(rc)));
  if (!found) return fail(fmt::format("地址解析失败（{}）", host));
  // The first resolved address is the one tried. The list is freed after the call because the
  // address is read from it.
  auto fd = connect_with_timeout(*found, options.connect_timeout);
  ::freeaddrinfo(found);
  if (!fd) return fail(fmt::format("连接服务器失败（{}:{}）: {}", host, port, fd.error()));
  // Set before TLS starts, so the time-outs also cover the handshake, the greeting and the login.
  if (auto t = set_timeout(*fd, SO_RCVTIMEO, options.io_timeout); !t) {
    ::close(*fd);
    return fail("设置读取超时失败: " + t.error());
  }
  if (auto t = set_timeout(*fd, SO_SNDTIMEO, options.io_timeout); !t) {
    ::close(*fd);
    return fail("设置写入超时失败: " + t.error());
  }
  // Until the session object exists, each failure path has to free the TLS object and close the
  // socket itself.
  SSL* ssl = nullptr;
  if (tls) {
    std::string init_error;
    SSL_CTX* ctx = client_context(init_error);
    if (ctx) {
      ssl = SSL_new(ctx);
      SSL_CTX_free(ctx);  // the session holds its own reference
    }
    if (!ssl) {
      ::close(*fd);
      return fail("TLS 初始化失败: " + (init_error.empty() ? openssl_error_text() : init_error));
    }
    bool ip = is_ip_literal(host);
    // The first call names the host the certificate must match. The server name extension is left
    // out for an IP literal, as it carries DNS names.
    if (SSL_set1_host(ssl, host_text.c_str()) != 1 || (!ip && SSL_set_tlsext_host_name(ssl, host_text.c_str()) != 1) ||
        SSL_set_fd(ssl, *fd) != 1) {
      SSL_free(ssl);
      ::close(*fd);
      return fail("TLS 初始化失败: " + openssl_error_text());
    }
    ERR_clear_error();
    errno = 0;
    if (SSL_connect(ssl) != 1) {
      // Saved at once, since collecting the OpenSSL text may change errno.
      int err = errno;
      std::string cause = handshake_error(ssl);
      // With nothing queued in OpenSSL, the cause lies in the socket; an expired time-out is then
      // shown as such.
      if (cause == "unknown TLS error" && err != 0) cause = io_error_text(err);
      SSL_free(ssl);
      ::close(*fd);
      return fail(fmt::format("TLS 连接失败（{}）: {}", host, cause));
    }
  }
  // From here the session owns both handles, so the early returns below close the connection by
  // themselves.
  auto session = std::make_unique<ImapSession>(*fd, ssl, credentials_for(password, tls));
  // An IMAP server speaks first. The greeting is taken off the stream but not interpreted, so just
  // a failed read counts as an error here.
  if (auto greeting = session->read_line(); !greeting) return fail(greeting.error());

  auto quoted_user = quote_imap_string(user);
  if (!quoted_user) return fail(quoted_user.error());
  auto quoted_password = quote_imap_string(password);
  if (!quoted_password) return fail(quoted_password.error());
  std::string tag = session->next_tag();
  if (auto sent = session->send_command(fmt::format("{} LOGIN \"{}\" \"{}\"", tag, *quoted_user, *quoted_password));
      !sent)
    return fail(sent.error());
  auto answer = session->read_until_tagged(tag);
  if (!answer) return fail(answer.error());
  if (!tagged_ok(last_line(*answer), tag)) {
    // A server that echoes the refused command must not carry the password into the error text.
    std::string text(util::trim_ascii(*answer));
    for (const std::string& secret : {*quoted_password, std::string(password)}) {
      if (secret.empty()) continue;
      for (std::size_t at; (at = text.find(secret)) != std::string::npos;) text.replace(at, secret.size(), "***");
    }
    return fail("IMAP 登录失败: " + text);
  }

  tag = session->next_tag();
  if (auto sent = session->send_command(
          fmt::format("{} ID (\"name\" \"Quillmere\" \"version\" \"1.1.1\" \"vendor\" \"Quillmere\" "
                      "\"support-email\" \"support@quillmere.invalid\")",
                      tag));
      !sent)
    return fail(sent.error());
  // The status of ID is not checked. A server that refuses the command can still be used; a lost
  // connection is an error.
  if (auto id = session->read_until_tagged(tag); !id) return fail(id.error());
  return session;
}

// ---- commands -----------------------------------------------------------------------------------------

Status noop(ImapSession& session) {
  std::string tag = session.next_tag();
  if (auto sent = session.send_command(tag + " NOOP"); !sent) return sent;
  auto answer = session.read_until_tagged(tag);
  if (!answer) return fail(answer.error());
  // A refusal is an error too, even though the connection itself still answered.
  if (!tagged_ok(last_line(*answer), tag)) return fail("NOOP 失败: " + std::string(util::trim_ascii(*answer)));
  return {};
}

Result<std::vector<FolderInfo>> list_folders(ImapSession& session) {
  std::string tag = session.next_tag();
  if (auto sent = session.send_command(tag + " LIST \"\" \"*\""); !sent) return fail(sent.error());
  std::vector<FolderInfo> folders;
  for (;;) {
    auto line = session.read_line();
    if (!line) return fail(line.error());
    if (is_tagged(*line, tag)) return folders;
    // Bounds the number of folders, in addition to the byte budget that read_line applies.
    if (folders.size() >= kMaxAnswerEntries) return fail(std::string(kAnswerTooManyEntries));
    ListLine parsed = parse_list_line(*line);
    if (auto* folder = std::get_if<FolderInfo>(&parsed)) {
      folders.push_back(std::move(*folder));
    } else if (auto* literal = std::get_if<ListLiteral>(&parsed)) {
      // A server may send a folder name as a literal: the line ends in a size such as {5}, and the
      // five bytes follow. They must be consumed before the next line is read.
      auto bytes = session.read_literal(literal->size);
      if (!bytes) return fail(bytes.error());
      auto tail = session.read_line();  // the end of the LIST line after the literal
      if (!tail) return fail(tail.error());
      // An empty name or one that is not UTF-8 is left out of the list. Its bytes have been read
      // by then, so the following lines still parse.
      if (!bytes->empty() && !util::utf8::error(*bytes)) folders.push_back(folder_from_path(std::move(*bytes)));
    }
  }
}

Result<FolderStatus> select_folder(ImapSession& session, std::string_view folder) {
  std::string tag = session.next_tag();
  std::string command;
  // IMAP treats this one name without regard to case, so "Inbox" is sent as INBOX. Other names are
  // quoted and keep their spelling.
  if (util::ascii_upper(folder) == "INBOX") command = tag + " SELECT INBOX";
  if (command.empty()) {
    auto quoted = quote_imap_string(folder);
    if (!quoted) return fail("文件夹名非法: " + quoted.error());
    command = fmt::format("{} SELECT \"{}\"", tag, *quoted);
  }
  if (auto sent = session.send_command(command); !sent) return fail(sent.error());
  auto answer = session.read_until_tagged(tag);
  if (!answer) return fail(answer.error());
  // On refusal the whole answer goes into the error text; on success the untagged lines before the
  // status supply the folder's values.
  if (!tagged_ok(last_line(*answer), tag))
    return fail(fmt::format("选择文件夹失败（{}）: {}", folder, util::trim_ascii(*answer)));
  return parse_select_response(*answer);
}

Result<FetchedMessage> fetch_message_body(ImapSession& session, std::uint32_t uid, std::string_view items) {
  std::string tag = session.next_tag();
  if (auto sent = session.send_command(fmt::format("{} UID FETCH {} ({})", tag, uid, items)); !sent)
    return fail(sent.error());
  std::optional<FetchedMessage> message;
  for (;;) {
    auto line = session.read_line();
    if (!line) return fail(line.error());
    if (is_tagged(*line, tag)) {
      if (!tagged_ok(*line, tag)) return fail("UID FETCH 失败: " + std::string(util::trim_ascii(*line)));
      // A server answers OK without data when the UID does not exist, so a missing message is
      // recognised by the absence of a literal.
      if (!message) return fail(fmt::format("未找到邮件（UID:{}）", uid));
      return std::move(*message);
    }
    if (!is_fetch_line(*line)) continue;
    auto size = literal_size(*line);
    // A FETCH line without a literal is a mere flag update and carries no message.
    if (!size) continue;
    auto raw = session.read_literal(*size);
    if (!raw) return fail(raw.error());
    // The rest of the FETCH response (often FLAGS after the literal); an unsolicited FETCH is kept.
    std::string rest_of_line;
    {
      auto tail = session.read_line();
      if (!tail) return fail(tail.error());
      rest_of_line = *tail;
    }
    // The flags may stand before or after the literal, depending on the server, so both parts of
    // the response are searched.
    bool seen = line->find("\\Seen") != std::string::npos || rest_of_line.find("\\Seen") != std::string::npos;
    // The first literal becomes the message. Later ones are still read in full, which keeps the
    // stream in step, but are dropped.
    if (!message) message = FetchedMessage{std::move(*raw), uid, seen};
  }
}

Result<std::vector<HeaderRecord>> fetch_headers(ImapSession& session, std::string_view uid_set) {
  std::string tag = session.next_tag();
  // PEEK keeps the server from marking the messages as read merely because they are listed.
  if (auto sent = session.send_command(fmt::format(
          "{} UID FETCH {} (UID FLAGS INTERNALDATE BODY.PEEK[HEADER.FIELDS (SUBJECT FROM DATE CONTENT-TYPE)])", tag,
          uid_set));
      !sent)
    return fail(sent.error());
  std::vector<HeaderRecord> records;
  for (;;) {
    auto line = session.read_line();
    if (!line) return fail(line.error());
    if (is_tagged(*line, tag)) {
      if (!tagged_ok(*line, tag)) return fail("UID FETCH 失败: " + std::string(util::trim_ascii(*line)));
      return records;
    }
    if (!is_fetch_line(*line)) continue;
    if (records.size() >= kMaxAnswerEntries) return fail(std::string(kAnswerTooManyEntries));
    auto uid = parse_uid(*line);
    auto size = literal_size(*line);
    if (!uid) {
      util::log_line(fmt::format("[imap] 无法从 FETCH 响应解析 UID，跳过该记录: {}", util::trim_ascii(*line)));
      // A record without a UID cannot be used, but its literal still has to be read. Otherwise the
      // header text would be taken for response lines.
      if (size) {
        if (auto dropped = session.read_literal(*size); !dropped) return fail(dropped.error());
        if (auto tail = session.skip_literal_tail(); !tail) return fail(tail.error());
      }
      continue;
    }
    if (!size) continue;
    auto block = session.read_literal(*size);
    if (!block) return fail(block.error());
    // UID, date and read state come from the text before the literal, the header block from the
    // literal itself.
    records.push_back({parse_internaldate(*line), std::move(*block), *uid, line->find("\\Seen") != std::string::npos});
    if (auto tail = session.skip_literal_tail(); !tail) return fail(tail.error());
  }
}

// ---- pool -----------------------------------------------------------------------------------------------

SessionPtr pool_take(const std::string& key, const Credentials& credentials) {
  // The session leaves the map, so no second caller can get it while it is in use. A null result
  // means that the caller has to connect, and a session that is not put back is closed.
  SessionPtr session;
  {
    std::lock_guard lock(pool().mutex);
    auto it = pool().sessions.find(key);
    if (it == pool().sessions.end()) return nullptr;
    session = std::move(it->second);
    pool().sessions.erase(it);
  }
  // A changed password or TLS setting makes the idle session unusable.
  if (session->credentials() != credentials) return nullptr;  // closed here, outside the lock
  return session;
}

void pool_put(const std::string& key, SessionPtr session) {
  // Declared outside the locked block, so a session already stored under this key is closed after
  // the lock is released. The session put back last is the one kept.
  SessionPtr replaced;
  {
    std::lock_guard lock(pool().mutex);
    auto& slot = pool().sessions[key];
    replaced = std::move(slot);
    slot = std::move(session);
  }
}

// Counts idle sessions; those taken out are not included.
std::size_t pool_size() {
  std::lock_guard lock(pool().mutex);
  return pool().sessions.size();
}

void pool_clear() {
  // Declared before the lock and therefore destroyed after it, so the sessions are closed without
  // holding the mutex. Sessions in use are not affected and may be put back later.
  std::map<std::string, SessionPtr> dropped;
  std::lock_guard lock(pool().mutex);
  dropped.swap(pool().sessions);
}

}  // namespace quillmere::email
