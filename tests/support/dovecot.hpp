// A real IMAP server for tests: Debian's dovecot started in the foreground with its own configuration in
// a temp dir, plain and implicit-TLS listeners on free 127.0.0.1 ports, a throw-away CA (SSL_CERT_FILE
// points at it while the object lives), every user's password "s3cret", and doveadm for seeding and
// inspecting mailboxes. The server ends with the object (and with the test process).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quillmere::testing {

class Dovecot {
 public:
  Dovecot();
  ~Dovecot();
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  static constexpr const char* kPassword = "s3cret";

  std::uint16_t plain_port() const { return plain_port_; }
  std::uint16_t tls_port() const { return tls_port_; }
  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& ca_cert() const { return ca_cert_; }

  // doveadm with the server's configuration; its standard output, or nothing when it failed.
  std::optional<std::string> doveadm(const std::string& args) const;
  // Saves one raw message into the user's mailbox (created when missing); false when doveadm failed.
  bool save(const std::string& user, const std::string& mailbox, const std::string& raw) const;
  bool create_mailbox(const std::string& user, const std::string& mailbox) const;
  // The flags of one message as doveadm prints them ("\Seen \Recent" ...).
  std::string flags(const std::string& user, const std::string& mailbox, std::uint32_t uid) const;
  // Writes `count` messages straight into the user's Maildir INBOX (no server round trip), message i
  // with INTERNALDATE base + i seconds and subject "Message {i}"; dovecot numbers them on the next scan.
  void bulk_fill_inbox(const std::string& user, int count, std::int64_t base_unix) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path conf_;
  std::filesystem::path ca_cert_;
  std::optional<std::string> saved_cert_env_;
  std::uint16_t plain_port_ = 0;
  std::uint16_t tls_port_ = 0;
  pid_t pid_ = -1;
};

// A simple message with the given subject and body.
std::string simple_message(const std::string& subject, const std::string& body = "hello",
                           const std::string& from = "Alice <alice@example.test>");

}  // namespace quillmere::testing
