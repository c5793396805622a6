// One page of a 50,000-message folder: `email::fetch_messages_task` (SELECT, FETCH 1:* of UID and
// INTERNALDATE, sort, header fetch of the page) against Python's imaplib doing the same fetches and the
// same sort on the same dovecot, in one run. Rounds alternate between the two; the median of each and
// their ratio are printed.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "email/operations.hpp"
#include "email/session.hpp"
#include "support/dovecot.hpp"

namespace {

// Fills a test dovecot, runs the task once untimed, then times both clients in turn, round by
// round, so that a drift in the machine's load falls on both. The script in this string is written
// to disk and started afresh for each round; it prints the seconds its fetches took, counted from
// after the login. It subtracts each message's zone offset (10:00 +0200 becomes 08:00 UTC) and
// sorts newest first, the higher UID first on a tie. BODY.PEEK leaves the messages unread.
constexpr const char* kImaplib = R"PY(
import imaplib, re, sys, time
host, port, user, password, rounds = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
months = {m: i + 1 for i, m in enumerate("Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split())}
pat = re.compile(rb'UID (\d+).*INTERNALDATE "([ \d]\d)-(\w{3})-(\d{4}) (\d\d):(\d\d):(\d\d) ([+-])(\d\d)(\d\d)"')
import calendar
c = imaplib.IMAP4(host, port)
c.login(user, password)
for _ in range(rounds):
    t = time.perf_counter()
    c.select("INBOX")
    typ, data = c.fetch("1:*", "(UID INTERNALDATE)")
    pairs = []
    for line in data:
        m = pat.search(line)
        if not m:
            continue
        d, mon, y, hh, mm, ss = int(m[2]), months[m[3].decode()], int(m[4]), int(m[5]), int(m[6]), int(m[7])
        off = (int(m[9]) * 3600 + int(m[10]) * 60) * (1 if m[8] == b"+" else -1)
        pairs.append((calendar.timegm((y, mon, d, hh, mm, ss)) - off, int(m[1])))
    pairs.sort(reverse=True)
    uids = ",".join(str(u) for _, u in pairs[:50])
    c.uid("FETCH", uids, "(UID FLAGS INTERNALDATE BODY.PEEK[HEADER.FIELDS (SUBJECT FROM DATE CONTENT-TYPE)])")
    print(time.perf_counter() - t, flush=True)
)PY";

double cpu_seconds(int who) {
  // User and system time are added: 1 s and 2 s with 250000 and 500000 microseconds give 3.75.
  rusage u{};
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Sorts its own copy, so the caller's vector keeps its order. Needs at least one value; seven give
// the fourth smallest, six the upper of the middle two.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillmere;
  const int messages = argc > 1 ? std::atoi(argv[1]) : 50000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  testing::Dovecot server;
  server.bulk_fill_inbox("bench", messages, 1600000000);
  email::Account account{"127.0.0.1", server.plain_port(), "bench", testing::Dovecot::kPassword, false};
  // Warm-up: dovecot indexes the folder on first access.
  if (auto warm = email::fetch_messages_task(account, "INBOX", 1, 50); !warm) {
    std::fprintf(stderr, "warm-up failed: %s\n", warm.error().c_str());
    return 1;
  }
  const std::string script = (server.dir() / "imaplib_page.py").string();
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before python3 opens it.
  std::ofstream(script) << kImaplib;
  std::vector<double> ours, theirs, our_cpu;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds(RUSAGE_SELF);
    auto page = email::fetch_messages_task(account, "INBOX", 1, 50);
    our_cpu.push_back(cpu_seconds(RUSAGE_SELF) - cpu_start);
    ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // A short page would make the times incomparable, so a folder of fewer than 50 messages also
    // ends the run here.
    if (!page || page->messages.size() != 50) {
      std::fprintf(stderr, "page failed\n");
      return 1;
    }
    // The last argument asks the script for a single round, so one line of output holds the whole
    // result.
    FILE* p = ::popen(fmt::format("python3 {} 127.0.0.1 {} bench {} 1", script, server.plain_port(),
                                  testing::Dovecot::kPassword).c_str(), "r");
    char line[128] = {};
    if (!p || !std::fgets(line, sizeof line, p)) {
      std::fprintf(stderr, "imaplib run failed\n");
      return 1;
    }
    ::pclose(p);
    theirs.push_back(std::atof(line));
  }
  const double a = median(ours), b = median(theirs);
  // Times are kept in seconds and printed in milliseconds. The imaplib CPU figure is a mean over
  // the rounds, not a median, and includes interpreter start. A ratio below 1 means the task was
  // faster: 80 ms against 100 ms prints 0.80.
  std::printf("messages %d, rounds %d\nfetch_messages_task page 1: median %.1f ms (client CPU %.1f ms)\n"
              "imaplib same fetches:       median %.1f ms (whole interpreter run, CPU %.1f ms per run)\n"
              "ratio (ours / imaplib): %.2f\n",
              messages, rounds, a * 1000, median(our_cpu) * 1000, b * 1000, cpu_seconds(RUSAGE_CHILDREN) * 1000 / rounds,
              a / b);
  return 0;
}
