// The IMAP session against a real dovecot (plain and implicit TLS, folder names, SELECT results, message
// fetch, the pool's reuse rule) and against a scripted peer for what dovecot will not do (odd greetings,
// empty literals, a close mid-literal, silence on plain and TLS), plus the TLS refusals.
#include "email/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "email/operations.hpp"
#include "support/dovecot.hpp"
#include "support/http_server.hpp"
#include "support/imap_script.hpp"

namespace quillmere::email {
namespace {

namespace fs = std::filesystem;
using testing::Dovecot;
using testing::ImapReply;
using testing::ImapScript;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The session pool is shared by the whole process, so it is emptied before and after each test;
// otherwise one test's session could be handed to the next or upset its pool_size checks.
// googletest builds a new fixture object per test, so each test also has its own server.
class DovecotSession : public ::testing::Test {
 protected:
  void SetUp() override { pool_clear(); }
  void TearDown() override { pool_clear(); }
  // Picks the port that matches the tls flag and calls imap_connect directly, so tests that use
  // this helper get a fresh login instead of a pooled session.
  Result<SessionPtr> connect(const std::string& user, bool tls, const std::string& host = "127.0.0.1",
                             const std::string& password = Dovecot::kPassword) {
    return imap_connect(host, tls ? server.tls_port() : server.plain_port(), user, password, tls);
  }
  Dovecot server;
};

TEST_F(DovecotSession, LogsInOverPlainAndTlsAndListsEveryKindOfFolderName) {
  ASSERT_TRUE(server.create_mailbox("alice", "Sent Items"));
  ASSERT_TRUE(server.create_mailbox("alice", "Archive/2024"));
  ASSERT_TRUE(server.create_mailbox("alice", "草稿箱"));
  ASSERT_TRUE(server.create_mailbox("alice", "we\"ird"));
  // Nested names also bring a row for their parent: "Archive/2024" is listed as "Archive" and
  // "2024", and this one likewise gives two rows, hence eight expected rows from five created
  // names plus INBOX.
  ASSERT_TRUE(server.create_mailbox("alice", "归档 Ärchiv/已发送"));
  for (bool tls : {false, true}) {
    // Over TLS the certificate has to verify for an IP address as well as for a DNS name, so both
    // spellings of the host are tried.
    for (const char* host : {"127.0.0.1", "localhost"}) {
      auto s = connect("alice", tls, host);
      ASSERT_TRUE(s) << s.error();
      EXPECT_EQ((*s)->tag_counter(), 2u);  // LOGIN A001, ID A002
      auto folders = list_folders(**s);
      ASSERT_TRUE(folders) << folders.error();
      std::vector<std::pair<std::string, std::string>> got;
      for (const auto& f : *folders) got.emplace_back(f.name, f.path);
      // The first of each pair is the last path segment decoded for display, the second is the
      // full path still in IMAP's modified UTF-7. The order of the rows is left open, but an extra
      // or missing row fails.
      EXPECT_THAT(got, ::testing::UnorderedElementsAre(
                           std::pair<std::string, std::string>{"INBOX", "INBOX"},
                           std::pair<std::string, std::string>{"Sent Items", "Sent Items"},
                           std::pair<std::string, std::string>{"Archive", "Archive"},
                           std::pair<std::string, std::string>{"2024", "Archive/2024"},
                           std::pair<std::string, std::string>{"草稿箱", "&g0l6P3ux-"},
                           std::pair<std::string, std::string>{"归档 Ärchiv", "&X1JoYw- &AMQ-rchiv"},
                           std::pair<std::string, std::string>{"已发送", "&X1JoYw- &AMQ-rchiv/&XfJT0ZAB-"},
                           std::pair<std::string, std::string>{"we\"ird", "we\"ird"}))
          << "tls " << tls << " host " << host;
    }
  }
  // Every listed path selects as it was listed.
  auto s = connect("alice", false);
  ASSERT_TRUE(s);
  // The encoded path goes back to the server, not the display name, and the quote in the last
  // folder name has to be escaped on the way. "inbox" works because IMAP treats that one name
  // without regard to case.
  for (const char* path : {"Sent Items", "Archive/2024", "&g0l6P3ux-", "&X1JoYw- &AMQ-rchiv/&XfJT0ZAB-", "we\"ird", "inbox"})
    EXPECT_TRUE(select_folder(**s, path)) << path;
}

TEST_F(DovecotSession, RefusedSelectAfterASelectedMailboxFails) {
  ASSERT_TRUE(server.save("bob", "INBOX", testing::simple_message("one")));
  auto s = connect("bob", false);
  ASSERT_TRUE(s);
  auto inbox = select_folder(**s, "INBOX");
  ASSERT_TRUE(inbox) << inbox.error();
  EXPECT_EQ(inbox->exists, 1u);
  EXPECT_GT(inbox->uidvalidity, 0u);
  // The first message of a new mailbox gets UID 1, so the next one is 2.
  EXPECT_EQ(inbox->uidnext, 2u);
  // dovecot first answers "* OK [CLOSED] Previous mailbox closed." and then the tagged NO.
  auto missing = select_folder(**s, "Nowhere");
  // The untagged OK comes first, so code that accepted any OK in the answer would report success
  // here and leave the caller with no mailbox selected. The error text has to carry the whole
  // answer, both the untagged line and the tagged NO.
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), StartsWith("选择文件夹失败（Nowhere）: * OK [CLOSED]"));
  EXPECT_THAT(missing.error(), HasSubstr("NO Mailbox doesn't exist"));
}

TEST_F(DovecotSession, MessageFetchReadsThroughItsOwnCompletion) {
  const std::string raw = testing::simple_message("fetch me", "the body");
  ASSERT_TRUE(server.save("carol", "INBOX", raw));
  auto s = connect("carol", true);
  ASSERT_TRUE(s);
  ASSERT_TRUE(select_folder(**s, "INBOX"));
  // This fetch has to come before the RFC822 one: PEEK leaves \Seen unset, so seen is still false
  // here. Once the other fetch has run, the flag stays set on the server and this check could no
  // longer hold.
  auto peeked = fetch_message_body(**s, 1, "BODY.PEEK[] FLAGS");
  ASSERT_TRUE(peeked) << peeked.error();
  EXPECT_EQ(peeked->raw, raw);
  EXPECT_FALSE(peeked->seen);
  // RFC822 sets \Seen; dovecot reports the flag after the literal.
  auto read = fetch_message_body(**s, 1, "RFC822 FLAGS");
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->seen);
  // Nothing of the fetch is left over for the next command.
  EXPECT_TRUE(noop(**s));
  // A server answers OK to a UID FETCH for a UID that does not exist and simply sends no message
  // data, so the client itself has to turn the missing data into an error.
  auto none = fetch_message_body(**s, 77, "BODY.PEEK[] FLAGS");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "未找到邮件（UID:77）");
}

TEST_F(DovecotSession, PoolReusesOnlyForTheSamePasswordAndTls) {
  Account good{"127.0.0.1", server.plain_port(), "dave", Dovecot::kPassword, false};
  // A successful connection test leaves its session in the pool, which the following steps depend
  // on.
  ASSERT_TRUE(test_connection_task(good));
  EXPECT_EQ(pool_size(), 1u);
  // Only the password changes. Host, port and user stay the same, so the lookup lands on the entry
  // that the good account has just pooled.
  Account wrong = good;
  wrong.password = "not-the-password";
  auto refused = test_connection_task(wrong);
  ASSERT_FALSE(refused) << "a wrong password must not ride on the pooled session";
  EXPECT_THAT(refused.error(), StartsWith("IMAP 登录失败: "));
  EXPECT_THAT(refused.error(), ::testing::Not(HasSubstr("not-the-password")));
  EXPECT_EQ(pool_size(), 0u) << "the pooled session was closed and nothing was pooled for the failed login";

  ASSERT_TRUE(test_connection_task(good));
  // The key covers host, port and user, while password and TLS are compared separately through the
  // credentials. A take therefore needs both to match.
  SessionPtr taken = pool_take(account_key("127.0.0.1", server.plain_port(), "dave"),
                               credentials_for(Dovecot::kPassword, false));
  ASSERT_TRUE(taken);
  // A new login stops at 2, after LOGIN and ID. A higher count shows that this is the session that
  // has already run commands for the connection test.
  EXPECT_GT(taken->tag_counter(), 2u);
  pool_put(account_key("127.0.0.1", server.plain_port(), "dave"), std::move(taken));
  // Same key and password, with the plain port unchanged, so the TLS flag is the only thing that
  // can make this take come back empty.
  EXPECT_FALSE(pool_take(account_key("127.0.0.1", server.plain_port(), "dave"), credentials_for(Dovecot::kPassword, true)));
}

TEST_F(DovecotSession, StalePooledSessionIsReplaced) {
  Account a{"127.0.0.1", server.plain_port(), "erin", Dovecot::kPassword, false};
  ASSERT_TRUE(test_connection_task(a));
  // This first kick must find a live connection, which proves that the pooled session was still
  // open. The loop below then polls up to 200 times at 50 ms, about 10 seconds at most.
  ASSERT_TRUE(server.doveadm("kick erin"));
  // The kick only signals the user's process; once it has gone the server has no connection left to kick
  // (on a loaded machine the pooled session's NOOP could otherwise still be answered before it goes).
  for (int i = 0; i < 200 && server.doveadm("kick erin"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The pool still holds the dead session at this point. The call has to notice that, log in again
  // and succeed without showing the caller an error.
  auto again = test_connection_task(a);
  ASSERT_TRUE(again) << again.error();
  // Nothing was created for this user, so INBOX is the one folder counted.
  EXPECT_EQ(again->message, "连接成功，共 1 个文件夹");
}

TEST(ImapTls, RefusesAnUntrustedCaAndAWrongHostName) {
  // The process id keeps test runs going on at the same time out of each other's directories.
  fs::path dir = fs::temp_directory_path() / fmt::format("quillmere-tls-{}", ::getpid());
  testing::TestCa ca = testing::make_test_ca(dir / "ca");
  testing::TestCa other = testing::make_test_ca(dir / "other");
  // Signs a certificate for another host name with the same CA that the test goes on to trust. Its
  // chain is therefore valid, and only the host name check can refuse it.
  ASSERT_EQ(testing::run_command(fmt::format(
                "cd '{}' && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout wrong.key "
                "-out wrong.csr -subj /CN=elsewhere >/dev/null 2>&1 && "
                "printf 'subjectAltName=DNS:elsewhere.invalid\\n' > wrong.cnf && "
                "openssl x509 -req -in wrong.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out wrong.pem -days 2 "
                "-extfile wrong.cnf >/dev/null 2>&1",
                (dir / "ca").string())),
            0);
  auto handler = ImapScript::logged_in([](const std::string& tag, const std::string&) { return ImapReply{tag + " OK\r\n"}; });
  ImapScript right("* OK ready\r\n", handler, ca.server);
  ImapScript wrong_name("* OK ready\r\n", handler, testing::TlsFiles{dir / "ca" / "wrong.pem", dir / "ca" / "wrong.key"});
  ::setenv("SSL_CERT_FILE", ca.ca_cert.c_str(), 1);
  // This success is the control: it shows that the CA file is picked up and the right certificate
  // accepted, so the refusals below come from the one thing changed in each.
  EXPECT_TRUE(imap_connect("127.0.0.1", right.port(), "u", "p", true));
  auto host = imap_connect("127.0.0.1", wrong_name.port(), "u", "p", true);
  ASSERT_FALSE(host);
  EXPECT_THAT(host.error(), StartsWith("TLS 连接失败（127.0.0.1）: "));
  EXPECT_THAT(host.error(), HasSubstr("certificate verify failed"));
  ::setenv("SSL_CERT_FILE", other.ca_cert.c_str(), 1);
  // The same peer and certificate as in the successful connect, with only SSL_CERT_FILE pointing
  // to the other CA. The trust store must be read again for each connection; one kept from the
  // first connect would let this through.
  auto untrusted = imap_connect("127.0.0.1", right.port(), "u", "p", true);
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error(), StartsWith("TLS 连接失败（127.0.0.1）: "));
  EXPECT_THAT(untrusted.error(), HasSubstr("certificate verify failed"));
  ::unsetenv("SSL_CERT_FILE");
  std::error_code ec;
  // The error_code overload keeps a failed clean-up from throwing out of the test.
  fs::remove_all(dir, ec);
}

TEST(ImapScripted, GreetingsAndLoginAnswers) {
  struct Case {
    const char* name;
    std::string greeting;
    std::function<ImapReply(const std::string&, const std::string&)> handler;
    bool connects;
    std::string error_prefix;
  } cases[] = {
      {"BYE greeting, then the server closes", "* BYE going away\r\n",
       [](const std::string&, const std::string&) { return ImapReply{"", true}; }, false, "连接已关闭"},
      {"untagged OK before a refused LOGIN", "* OK ready\r\n",
       [](const std::string& tag, const std::string& c) {
         // The untagged OK ahead of the tagged NO must not count as a login. The expected error
         // holds both lines of the answer.
         return c.starts_with("LOGIN") ? ImapReply{"* OK [ALERT] hi\r\n" + tag + " NO bad login\r\n"} : ImapReply{tag + " OK\r\n"};
       },
       false, "IMAP 登录失败: * OK [ALERT] hi\r\nA001 NO bad login"},
      {"BAD answer to ID", "* OK ready\r\n",
       [](const std::string& tag, const std::string& c) {
         // ID only tells the server the client's name and version, so a server that rejects it can
         // still be used and the connection must succeed.
         return ImapReply{tag + (c.starts_with("ID") ? " BAD unknown\r\n" : " OK\r\n")};
       },
       true, ""},
  };
  for (const auto& c : cases) {
    ImapScript server(c.greeting, c.handler);
    // The quote in the user name and the backslash in the password both need escaping inside an
    // IMAP quoted string, which the check of the first command verifies.
    auto s = imap_connect("127.0.0.1", server.port(), "user\"q", "pa\\ss", false);
    EXPECT_EQ(s.has_value(), c.connects) << c.name << ": " << (s ? "" : s.error());
    if (!s) {
      // The text is compared in full, not just as a prefix.
      EXPECT_EQ(s.error(), c.error_prefix) << c.name;
    }
    auto commands = server.commands();
    ASSERT_FALSE(commands.empty()) << c.name;
    // Holds for the BYE case as well: that peer closes only when it handles a command, so LOGIN
    // has been sent by then.
    EXPECT_EQ(commands[0], "A001 LOGIN \"user\\\"q\" \"pa\\\\ss\"") << c.name;
    if (c.connects) {
      EXPECT_THAT(commands.at(1), StartsWith("A002 ID (\"name\" \"Quillmere\" \"version\" \"1.1.1\""));
    }
  }
  auto newline = imap_connect("127.0.0.1", 1, "bad\nuser", "p", false);
  EXPECT_FALSE(newline);

  // A peer that repeats the rejected command in its answer, and with it the password, which would
  // otherwise end up in the error text shown to the user.
  ImapScript echo("* OK ready\r\n", [](const std::string& tag, const std::string& c) {
    return ImapReply{tag + " BAD Error in IMAP command " + c + "\r\n"};
  });
  // The quote in the password makes the echoed form differ from the plain one, as it comes back
  // with a backslash before the quote. Masking has to cover that escaped form, not just the
  // password as typed.
  auto echoed = imap_connect("127.0.0.1", echo.port(), "u", "Se\"cret-9", false);
  ASSERT_FALSE(echoed);
  EXPECT_EQ(echoed.error(), "IMAP 登录失败: A001 BAD Error in IMAP command LOGIN \"u\" \"***\"");
}

TEST(ImapScripted, LiteralsEmptyAndCutShort) {
  // The trailing space in each prefix keeps "UID FETCH 1 " from also matching "UID FETCH 1:* ".
  ImapScript server("* OK ready\r\n", ImapScript::logged_in([](const std::string& tag, const std::string& c) {
                      if (c.starts_with("UID FETCH 1 "))
                        return ImapReply{"* 1 FETCH (UID 1 FLAGS (\\Seen) BODY[] {0}\r\n)\r\n" + tag + " OK done\r\n"};
                      if (c.starts_with("UID FETCH 1:* "))
                        return ImapReply{"* 1 FETCH (FLAGS (\\Seen))\r\n* 2 FETCH (UID 2 FLAGS () INTERNALDATE "
                                         "\"05-Mar-2024 10:00:00 +0800\" BODY[HEADER.FIELDS (SUBJECT)] {0}\r\n)\r\n" +
                                         tag + " OK done\r\n"};
                      // Announces 100 bytes, sends 13 and closes. The client must report the
                      // closed connection instead of returning the short text as a message.
                      if (c.starts_with("UID FETCH 2 "))
                        return ImapReply{"* 2 FETCH (UID 2 BODY[] {100}\r\nonly a little", true};
                      return ImapReply{tag + " OK\r\n"};
                    }));
  auto s = imap_connect("127.0.0.1", server.port(), "u", "p", false);
  ASSERT_TRUE(s) << s.error();
  // An announced size of 0 is a present but empty body, so the result is a message with empty raw
  // text and not the "not found" error.
  auto empty = fetch_message_body(**s, 1, "BODY.PEEK[] FLAGS");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->raw, "");
  EXPECT_TRUE(empty->seen);
  auto headers = fetch_headers(**s, "1:*");
  ASSERT_TRUE(headers) << headers.error();
  ASSERT_EQ(headers->size(), 1u);  // the unsolicited flag update without UID is skipped
  EXPECT_EQ((*headers)[0].uid, 2u);
  EXPECT_EQ((*headers)[0].header, "");
  // 10:00 at +0800 is 02:00 UTC on 5 March 2024, which is 1709604000 seconds.
  EXPECT_EQ((*headers)[0].internaldate, 1709604000);
  auto cut = fetch_message_body(**s, 2, "BODY.PEEK[] FLAGS");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "连接已关闭");
}

// Peak resident memory since the last reset, in bytes (the kernel's high-water mark, reset by clear_refs).
std::uint64_t peak_rss_after_reset(bool reset) {
  if (reset) {
    // The temporary stream is flushed and closed at the end of this statement, so the mark is
    // reset before the function returns.
    std::ofstream("/proc/self/clear_refs") << "5";
    return 0;
  }
  std::ifstream status("/proc/self/status");
  // The kernel gives the value in kB and stoull stops at the unit: a line with 2048 kB gives
  // 2097152 bytes. Without such a line the result is 0.
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

std::uint64_t current_rss() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// One test per kind of endless answer, each with its own scripted peer: a sanitizer build needs most of a
// minute for each of them.
class EndlessAnswers : public ::testing::TestWithParam<int> {};

TEST_P(EndlessAnswers, FailWithBoundedMemory) {
  // Joins whole lines into a chunk of at least 256 KiB and returns a generator that hands out that
  // chunk each time it is asked. Large chunks keep the time per byte low.
  auto repeated = [](const std::string& unit) {
    std::string chunk;
    while (chunk.size() < (256u << 10)) chunk += unit;
    // The chunk is captured by value because the local string is gone by the time the peer calls
    // the generator.
    return [chunk] { return chunk; };
  };
  // 65534 letters plus the line break make up the announced 65536 bytes. With records this large
  // the limit on bytes is reached before the one on entries, which is why the sync case expects
  // kAnswerTooLarge.
  const std::string header_literal = "* 1 FETCH (UID 1 FLAGS () BODY[HEADER.FIELDS (SUBJECT)] {65536}\r\n" +
                                     std::string(65534, 'h') + "\r\n)\r\n";
  // The handler refers to repeated and header_literal by reference. Both are declared before the
  // server and so outlive it.
  ImapScript server("* OK ready\r\n", ImapScript::logged_in([&](const std::string& tag, const std::string& c) {
                      // The text is empty and the generator supplies the answer. No tagged line
                      // ever comes, so only the client's own limits can end the read.
                      if (c.starts_with("LIST")) return ImapReply{"", false, repeated("* LIST () \"/\" \"Folder-0001\"\r\n")};
                      if (c.starts_with("SELECT"))
                        return ImapReply{"* 9 EXISTS\r\n* OK [UIDVALIDITY 7] v\r\n* OK [UIDNEXT 10] n\r\n" + tag + " OK\r\n"};
                      if (c.starts_with("FETCH 1:*"))
                        return ImapReply{"", false, repeated("* 1 FETCH (UID 1 INTERNALDATE \"05-Mar-2024 10:00:00 +0800\")\r\n")};
                      if (c.starts_with("UID FETCH 1:* ")) return ImapReply{"", false, [&] { return header_literal; }};
                      if (c.starts_with("UID FETCH 1:3 (UID FLAGS)"))
                        return ImapReply{"", false, repeated("* 1 FETCH (UID 1 FLAGS (\\Seen))\r\n")};
                      if (c.starts_with("UID FETCH 5 "))  // long lines: the budget counts bytes, and short ones only cost time
                        return ImapReply{"", false, repeated("* OK still going " + std::string(8000, '.') + "\r\n")};
                      return ImapReply{tag + " OK\r\n"};
                    }));
  const Account account{"127.0.0.1", server.port(), "u", "p", false};
  struct Case {
    const char* name;
    std::function<std::string()> run;  // the error text, or "" when the command succeeded
    std::string_view error;
  } cases[] = {
      {"folder list", [&] { auto r = fetch_folders_task(account); return r ? std::string() : r.error(); },
       kAnswerTooManyEntries},
      {"UID-date pairs of a page", [&] { auto r = fetch_messages_task(account, "Box", 1, 50); return r ? std::string() : r.error(); },
       kAnswerTooManyEntries},
      {"header records of a sync",
       [&] { auto r = sync_folder_task(account, "Box", 7u, std::nullopt); return r ? std::string() : r.error(); },
       kAnswerTooLarge},
      {"flag changes of a sync",
       [&] { auto r = sync_folder_task(account, "Box", 7u, 3u); return r ? std::string() : r.error(); },
       kAnswerTooManyEntries},
      {"untagged lines before a message",
       [&] {
         auto r = fetch_message_task(account, "Box", 5, std::nullopt, true, std::nullopt);
         return r ? std::string() : r.error();
       },
       kAnswerTooLarge},
  };
  // The number of cases must agree with the Range of the instantiation and with the names in
  // endless_answer_name, whose order follows this array. A new case needs all three changed.
  static_assert(std::size(cases) == 5);
  const Case& c = cases[GetParam()];
  // Sessions pooled by an earlier test would spoil the pool_size check further down.
  pool_clear();
  // The baseline is read before the peak is reset, so the growth covers just what the command
  // adds.
  const std::uint64_t before = current_rss();
  peak_rss_after_reset(true);
  EXPECT_EQ(c.run(), c.error) << c.name;
  // The rest of the cut-off answer is still on that connection: the next command must not read it.
  EXPECT_EQ(pool_size(), 0u) << c.name;
  // The baseline is capped at the peak because the values are unsigned: 100 MiB before and a peak
  // of 340 gives 240, while a peak of 90 gives 0 instead of wrapping to a huge number.
  const std::uint64_t growth = peak_rss_after_reset(false) - std::min(before, peak_rss_after_reset(false));
  // The largest bound is one answer of kMaxAnswerBytes; the program held 1.6 GiB within seconds before.
  std::uint64_t allowance = kMaxAnswerBytes + (256ull << 20);
#if defined(__SANITIZE_ADDRESS__)
  // Brings the total allowance to kMaxAnswerBytes plus 768 MiB.
  allowance += 512ull << 20;  // the sanitizer's quarantine of freed blocks, its shadow and its redzones
#endif
  EXPECT_LT(growth, allowance) << c.name;
  std::fprintf(stderr, "%s: peak resident growth %.0f MiB\n", c.name, static_cast<double>(growth) / (1 << 20));
  pool_clear();
}

// Gives each instance a readable suffix in place of its index. googletest requires these to be
// unique and made of letters, digits and underscores.
std::string endless_answer_name(const ::testing::TestParamInfo<int>& info) {
  static constexpr const char* kNames[] = {"FolderList", "UidDatePairs", "SyncHeaders", "SyncFlagChanges",
                                           "UntaggedLines"};
  return kNames[info.param];
}

// The end of Range is excluded, so the parameters are 0 to 4, the valid indexes of the case array.
INSTANTIATE_TEST_SUITE_P(ImapScripted, EndlessAnswers, ::testing::Range(0, 5), endless_answer_name);

TEST(ImapScripted, SilentServerTimesOutOnPlainAndTls) {
  fs::path dir = fs::temp_directory_path() / fmt::format("quillmere-silent-{}", ::getpid());
  testing::TestCa ca = testing::make_test_ca(dir);
  ::setenv("SSL_CERT_FILE", ca.ca_cert.c_str(), 1);
  // An empty reply that does not close the connection. The greeting still arrives, so the client
  // gets as far as LOGIN and times out waiting for its answer.
  auto silent = [](const std::string&, const std::string&) { return ImapReply{}; };
  SessionOptions quick;
  // Short enough to keep the test quick; the 10 second limit below leaves room for a loaded
  // machine while still catching a read that never gives up.
  quick.io_timeout = std::chrono::milliseconds(300);
  for (bool tls : {false, true}) {
    ImapScript server("* OK ready\r\n", silent, tls ? std::optional(ca.server) : std::nullopt);
    const auto started = std::chrono::steady_clock::now();
    auto s = imap_connect("127.0.0.1", server.port(), "u", "p", tls, quick);
    ASSERT_FALSE(s) << "tls " << tls;
    // Both transports must end in the same text, although a timeout surfaces through the TLS
    // library in one case and straight from the socket in the other.
    EXPECT_EQ(s.error(), "读取服务器响应失败: 连接/读写超时") << "tls " << tls;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "tls " << tls;
  }
  ::unsetenv("SSL_CERT_FILE");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(ImapErrors, ConnectionRefusedAndSystemTexts) {
  // Relies on nothing listening on port 1 of the local machine, so the kernel refuses the
  // connection at once.
  auto refused = imap_connect("127.0.0.1", 1, "u", "p", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "连接服务器失败（127.0.0.1:1）: 连接被拒绝");
  EXPECT_EQ(io_error_text(ECONNRESET), "连接被服务器重置");
  // EAGAIN is what a blocking socket with a receive or send timeout returns once the time is up,
  // so it has to read as a timeout.
  EXPECT_EQ(io_error_text(EAGAIN), "连接/读写超时");
  EXPECT_EQ(io_error_text(ENOENT), "地址不可达");
}

}  // namespace
}  // namespace quillmere::email
