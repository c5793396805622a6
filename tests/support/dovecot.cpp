// The dovecot test fixture.
#include "support/dovecot.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "support/http_server.hpp"

namespace quillmere::testing {

namespace fs = std::filesystem;

namespace {

// Binds to port 0 on loopback, so the kernel picks an unused port, and reads the choice back with
// getsockname. Closing the socket gives the port up again: the number is only a candidate until
// dovecot binds it.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One TCP connect to loopback, closed at once; the constructor polls this to learn whether a
// listener is up.
bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Wraps s in single quotes for the shell. A quote inside closes the string, adds an escaped quote
// and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Runs the command through the shell and collects its standard output. A command that succeeds
// silently gives an empty string, which differs from nullopt.
std::optional<std::string> capture(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // pclose returns the wait status, so a nonzero exit code and death by a signal both end up as
  // nullopt.
  int status = ::pclose(p);
  if (status != 0) return std::nullopt;
  return out;
}

}  // namespace

// The Message-ID comes from a hash of subject and body alone, so two messages that differ only in
// sender share one ID.
std::string simple_message(const std::string& subject, const std::string& body, const std::string& from) {
  return fmt::format(
      "From: {}\r\nTo: Bob <bob@example.test>\r\nSubject: {}\r\nDate: Tue, 05 Mar 2024 10:00:00 +0800\r\n"
      "Message-ID: <{}@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n{}\r\n",
      from, subject, std::hash<std::string>{}(subject + body), body);
}

// Builds the directory, certificates and configuration, then starts the server and returns only
// once both ports accept connections.
Dovecot::Dovecot() {
  char tmpl[] = "/tmp/quillmere-dovecot-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  // mkdtemp makes the directory with mode 0700. Under root the mail is handled as the dovecot
  // user, which must be able to pass through it.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  TestCa ca = make_test_ca(dir_ / "tls");
  ca_cert_ = ca.ca_cert;
  fs::create_directories(dir_ / "run");
  fs::create_directories(dir_ / "home");
  // Root can hand the mail to the dovecot account; any other user cannot switch accounts, so mail
  // then runs under the test's own numeric ids.
  const bool root = ::geteuid() == 0;
  std::string mail_user = root ? "dovecot" : std::to_string(::geteuid());
  std::string mail_group = root ? "dovecot" : std::to_string(::getegid());
  if (root) run_command(fmt::format("chown dovecot:dovecot {}", shell_quote((dir_ / "home").string())));
  const std::string d = dir_.string();
  conf_ = dir_ / "dovecot.conf";
  // Tests run in parallel: a port found free may be taken before dovecot binds it, so a start that ends
  // at once is tried again with other ports.
  for (int attempt = 0;; ++attempt) {
    plain_port_ = free_port();
    // free_port has already released the first port, so it may return the same number again; the
    // two listeners need different ones.
    tls_port_ = free_port();
    while (tls_port_ == plain_port_) tls_port_ = free_port();
    std::ofstream conf(conf_);
    // Doubled braces come out of fmt as single ones, and {0} to {7} pick the arguments listed
    // after the text. A new port pair means writing the file again for each attempt.
    conf << fmt::format(R"(protocols = imap
listen = 127.0.0.1
base_dir = {0}/run
state_dir = {0}/run/state
log_path = {0}/dovecot.log
info_log_path = {0}/dovecot.log
ssl = yes
ssl_cert = <{1}
ssl_key = <{2}
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = no
auth_mechanisms = plain login
mail_location = maildir:{0}/home/%u/Maildir
mail_uid = {3}
mail_gid = {4}
first_valid_uid = 1
first_valid_gid = 1
passdb {{
  driver = static
  args = password={5} nodelay=yes
}}
userdb {{
  driver = static
  args = uid={3} gid={4} home={0}/home/%u
}}
service imap-login {{
  chroot =
  inet_listener imap {{
    address = 127.0.0.1
    port = {6}
  }}
  inet_listener imaps {{
    address = 127.0.0.1
    port = {7}
    ssl = yes
  }}
}}
service anvil {{
  chroot =
  unix_listener anvil-auth-penalty {{
    mode = 0
  }}
}}
namespace inbox {{
  inbox = yes
  separator = /
}}
auth_failure_delay = 0
login_trusted_networks = 127.0.0.0/8
)",
                        d, ca.server.cert.string(), ca.server.key.string(), mail_user, mail_group, kPassword,
                        plain_port_, tls_port_);
    // Flushes the text to disk before the child reads it.
    conf.close();

    pid_ = ::fork();
    // The child asks for SIGTERM when its parent dies, then becomes dovecot. With -F the server
    // stays in the foreground, so pid_ is the server itself and can be signalled and waited for.
    // If execl fails, _exit ends the child without running the test program's exit handlers.
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // Opening with "w" empties the log for each attempt; stderr then appends to the same file.
      std::freopen((d + "/dovecot.out").c_str(), "w", stdout);
      std::freopen((d + "/dovecot.out").c_str(), "a", stderr);
      ::execl("/usr/sbin/dovecot", "dovecot", "-F", "-c", conf_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool exited = false;
    // Checks for an early exit between probes, so a lost port race is noticed within about 20 ms
    // instead of at the deadline.
    while (!(accepts(plain_port_) && accepts(tls_port_))) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child has been reaped and its id may be reused, so the destructor must not signal
        // it.
        pid_ = -1;
        exited = true;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("dovecot did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited) break;
    // Attempts count from 0, so this gives up after the fifth start that exits early.
    if (attempt == 4) throw std::runtime_error("dovecot exited at start; see " + d + "/dovecot.out");
  }
  // Changed only after a successful start, so a constructor that throws leaves the environment
  // alone. An empty saved_cert_env_ means the variable was unset, and the destructor unsets it
  // again.
  if (const char* old = std::getenv("SSL_CERT_FILE")) saved_cert_env_ = old;
  ::setenv("SSL_CERT_FILE", ca_cert_.c_str(), 1);
}

// Waits for the server to end before its directory is removed, so that it no longer writes there.
Dovecot::~Dovecot() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (saved_cert_env_) ::setenv("SSL_CERT_FILE", saved_cert_env_->c_str(), 1);
  else ::unsetenv("SSL_CERT_FILE");
  // With an error_code remove_all reports failure without throwing a filesystem error out of the
  // destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// args goes to the shell as written, which lets save add a redirection; callers quote each value
// themselves. Error output is appended to doveadm.err in the fixture's directory.
std::optional<std::string> Dovecot::doveadm(const std::string& args) const {
  return capture(fmt::format("/usr/bin/doveadm -c {} {} 2>>{}", shell_quote(conf_.string()), args,
                             shell_quote((dir_ / "doveadm.err").string())));
}

bool Dovecot::save(const std::string& user, const std::string& mailbox, const std::string& raw) const {
  fs::path file = dir_ / fmt::format("msg-{}.eml", std::hash<std::string>{}(raw + user + mailbox));
  {
    // The inner scope closes the stream, so the whole message is on disk before doveadm reads it.
    std::ofstream out(file, std::ios::binary);
    out << raw;
  }
  // The result is ignored because creation also fails when the mailbox already exists; the save
  // below decides the outcome.
  if (mailbox != "INBOX") create_mailbox(user, mailbox);
  auto r = doveadm(fmt::format("save -u {} -m {} < {}", shell_quote(user), shell_quote(mailbox),
                               shell_quote(file.string())));
  fs::remove(file);
  return r.has_value();
}

bool Dovecot::create_mailbox(const std::string& user, const std::string& mailbox) const {
  return doveadm(fmt::format("mailbox create -u {} {}", shell_quote(user), shell_quote(mailbox))).has_value();
}

std::string Dovecot::flags(const std::string& user, const std::string& mailbox, std::uint32_t uid) const {
  auto out = doveadm(fmt::format("fetch -u {} flags mailbox {} uid {}", shell_quote(user), shell_quote(mailbox), uid));
  if (!out) return "<doveadm failed>";
  return *out;
}

// Files go into cur with an empty flag list after ":2,", so the messages start unseen. With
// base_unix 1700000000, message 3 is named 1700000003.M3P1.quillmere:2, and gets that same second
// as its file time.
void Dovecot::bulk_fill_inbox(const std::string& user, int count, std::int64_t base_unix) const {
  fs::path cur = dir_ / "home" / user / "Maildir" / "cur";
  fs::create_directories(cur);
  fs::create_directories(cur.parent_path() / "new");
  fs::create_directories(cur.parent_path() / "tmp");
  for (int i = 1; i <= count; ++i) {
    fs::path file = cur / fmt::format("{:010}.M{}P1.quillmere:2,", base_unix + i, i);
    {
      std::ofstream out(file, std::ios::binary);
      out << simple_message(fmt::format("Message {}", i), fmt::format("body {}", i));
    }
    // Dovecot takes a Maildir message's INTERNALDATE from the file's modification time, so it is
    // set after the stream has closed.
    utimbuf times{static_cast<time_t>(base_unix + i), static_cast<time_t>(base_unix + i)};
    ::utime(file.c_str(), &times);
  }
  // Files made by root would otherwise not be writable for the dovecot user that serves them.
  if (::geteuid() == 0)
    run_command(fmt::format("chown -R dovecot:dovecot {}", shell_quote((dir_ / "home" / user).string())));
}

}  // namespace quillmere::testing
