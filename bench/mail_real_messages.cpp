// The message detail on real-world messages and on one large one: details per second over CPython's
// e-mail test messages (Debian's libpython3.11-testsuite) served by dovecot, each fetched from the
// server (no cache), and the peak resident memory of the detail and of saving every attachment of one
// 30 MB message. Run by hand: bench_mail_real_messages [rounds].
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "email/operations.hpp"
#include "email/session.hpp"
#include "support/dovecot.hpp"
#include "util/base64.hpp"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint64_t status_bytes(const char* key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key)) return std::stoull(line.substr(std::string_view(key).size())) * 1024;
  return 0;
}

// A message of about `megabytes` MB: a text body and one base64 attachment, lines of 76 symbols.
std::string large_message(std::size_t megabytes) {
  std::string payload(megabytes * 1024 * 1024 * 3 / 4, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string b64 = quillmere::util::base64::encode(payload);
  std::string m =
      "From: Big <big@example.test>\r\nTo: me@example.test\r\nSubject: large\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
      "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"big.bin\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n";
  for (std::size_t i = 0; i < b64.size(); i += 76) m += b64.substr(i, 76) + "\r\n";
  return m + "--b--\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillmere;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const fs::path data = "/usr/lib/python3.11/test/test_email/data";
  std::vector<fs::path> files;
  if (fs::is_directory(data))
    for (const auto& e : fs::directory_iterator(data))
      if (e.path().filename().string().starts_with("msg_")) files.push_back(e.path());
  if (files.empty()) {
    std::fprintf(stderr, "no messages in %s (install libpython3.11-testsuite)\n", data.c_str());
    return 1;
  }
  testing::Dovecot server;
  for (const auto& f : files) server.save("bench", "INBOX", read_file(f));
  email::Account account{"127.0.0.1", server.plain_port(), "bench", testing::Dovecot::kPassword, false};
  std::vector<double> rates;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t uid = 1; uid <= files.size(); ++uid) {
      // One of them has no header block and answers "邮件解析失败": that is a detail answer too.
      (void)email::fetch_message_task(account, "INBOX", uid, std::nullopt, true, std::nullopt);
    }
    rates.push_back(files.size() / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(rates.begin(), rates.end());
  std::printf("%zu real messages, %d rounds: median %.0f details per second (min %.0f, max %.0f)\n", files.size(),
              rounds, rates[rates.size() / 2], rates.front(), rates.back());

  const std::string big = large_message(30);
  server.save("bench", "Large", big);
  const std::uint64_t before = status_bytes("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";
  auto d = email::fetch_message_task(account, "Large", 1, std::nullopt, true, std::nullopt);
  const std::uint64_t detail_peak = status_bytes("VmHWM:");
  const fs::path out = server.dir() / "saved";
  auto saved = email::download_all_attachments_task(account, "Large", 1, std::nullopt, out.string(), std::nullopt);
  const std::uint64_t save_peak = status_bytes("VmHWM:");
  if (!d || !saved) {
    std::fprintf(stderr, "large message failed\n");
    return 1;
  }
  std::printf("one %.1f MB message: resident before %.0f MiB; peak during the detail %.0f MiB (+%.0f), "
              "during saving its attachments %.0f MiB (+%.0f)\n",
              big.size() / 1e6, before / 1048576.0, detail_peak / 1048576.0, (detail_peak - before) / 1048576.0,
              save_peak / 1048576.0, (save_peak - before) / 1048576.0);
  return 0;
}
