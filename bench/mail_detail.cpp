// The message detail of one large message (a text body, a base64 attachment of SIZE MB and a forwarded
// message): peak resident memory and time of parse + detail + attachment list, against Python's email
// package (policy=default, every attachment's content taken) on the same bytes. Each side runs in a
// child process of its own; a child that only reads the file is the floor.
// With --dir, every file of DIR (a folder of real messages) is read into memory and its detail built,
// ROUNDS times, against Python's email package doing the same: details per second of each.
// With --unclosed, a message of N attached messages (each with a body of BODY bytes more), every other
// one in a multipart of its own that is never closed (nor is the message's), the others in parts
// without an empty line after their header: the resident growth of the parse alone (GMime's tree) and
// of the detail, and the bytes "save all" writes, each against the message's size.
//   bench_mail_detail [SIZE_MB=30]
//   bench_mail_detail --dir DIR [ROUNDS=20]
//   bench_mail_detail --unclosed [N=2000] [BODY=0]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "email/mime.hpp"
#include "util/base64.hpp"

namespace {

constexpr const char* kPython = R"PY(
import sys, time, resource
from email import policy
from email.parser import BytesParser
data = open(sys.argv[1], "rb").read()
t = time.perf_counter()
m = BytesParser(policy=policy.default).parsebytes(data)
body = m.get_body(("html", "plain"))
text = body.get_content() if body else ""
sizes = [len(p.get_content()) if p.get_content_maintype() != "message" else len(p.as_bytes()) for p in m.iter_attachments()]
print(time.perf_counter() - t, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, flush=True)
)PY";

constexpr const char* kPythonDir = R"PY(
import os, sys, time
from email import policy
from email.parser import BytesParser
folder, rounds = sys.argv[1], int(sys.argv[2])
messages = [open(os.path.join(folder, n), "rb").read() for n in sorted(os.listdir(folder))
            if n.startswith("msg_") and n.endswith(".txt")]
t = time.perf_counter()
for _ in range(rounds):
    for data in messages:
        m = BytesParser(policy=policy.default).parsebytes(data)
        m["subject"], m["from"], m["to"], m["cc"]
        try:
            body = m.get_body(("html", "plain"))
            if body: body.get_content()
            for p in m.iter_attachments():
                p.get_filename()
                p.get_content()
        except Exception:
            pass
n = rounds * len(messages)
print(f"python: {n / (time.perf_counter() - t):.0f} details/s", flush=True)
)PY";

std::string large_message(std::size_t megabytes) {
  std::string blob(megabytes * 1024 * 1024 / 4 * 3, '\0');
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string b64 = quillmere::util::base64::encode(blob);
  std::string out =
      "From: =?UTF-8?B?5byg5LiJ?= <z@x.test>\r\nSubject: =?UTF-8?B?5aSn6YKu5Lu2?=\r\n"
      "Content-Type: multipart/mixed; boundary=big\r\n\r\n--big\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
      "请查收。\r\n--big\r\nContent-Type: application/octet-stream; name=\"big.bin\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n";
  for (std::size_t i = 0; i < b64.size(); i += 76) out.append(b64, i, 76).append("\r\n");
  out += "--big\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\ninner body\r\n--big--\r\n";
  return out;
}

// Runs `work` in a child; answers its peak RSS in KiB and prints what it printed.
long child_peak_kib(const std::function<void()>& work) {
  const pid_t pid = fork();
  if (pid == 0) {
    work();
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  return usage.ru_maxrss;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string out(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

}  // namespace

int details_per_second(const std::string& folder, int rounds) {
  std::vector<std::string> messages;
  // The folder also holds pictures and sounds; only its messages count.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.starts_with("msg_") && name.ends_with(".txt"))
      messages.push_back(read_file(entry.path()));
  }
  const auto started = std::chrono::steady_clock::now();
  std::size_t attachments = 0;
  for (int r = 0; r < rounds; ++r)
    for (const auto& raw : messages)
      if (auto message = quillmere::email::parse_message(raw))
        attachments += quillmere::email::build_detail(message.get(), 1).attachments.size();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("ours:   %.0f details/s (%zu messages x %d rounds, %zu attachments)\n",
              static_cast<double>(messages.size() * rounds) / seconds, messages.size(), rounds, attachments);
  std::fflush(stdout);
  const std::string script = fmt::format("/tmp/quillmere-bench-mail-{}.py", ::getpid());
  std::ofstream(script) << kPythonDir;
  const std::string rounds_text = std::to_string(rounds);
  child_peak_kib([&] {
    execlp("python3", "python3", script.c_str(), folder.c_str(), rounds_text.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  });
  std::remove(script.c_str());
  return 0;
}

std::string unclosed_message(int parts, std::size_t body) {
  const std::string filler(body, 'x');
  std::string out = "Subject: many\r\nContent-Type: multipart/mixed; boundary=o\r\n\r\n"
                    "--o\r\nContent-Type: text/plain\r\n\r\nsee below\r\n";
  for (int i = 0; i < parts; ++i)
    out += i % 2 == 0 ? fmt::format("--o\r\nContent-Type: multipart/mixed; boundary=i{0}\r\n\r\n--i{0}\r\n"
                                    "Content-Type: message/rfc822\r\n\r\nSubject: m{0}\r\n\r\nbody {0}{1}\r\n",
                                    i, filler)
                      : fmt::format("--o\r\nContent-Type: message/rfc822; name=p{}.eml\r\n", i);
  return out;
}

int unclosed_attached_messages(int parts, std::size_t body) {
  const std::string path = fmt::format("/tmp/quillmere-bench-mail-{}.eml", ::getpid());
  std::ofstream(path, std::ios::binary) << unclosed_message(parts, body);
  const std::size_t size = std::filesystem::file_size(path);
  const long floor = child_peak_kib([&] { volatile auto n = read_file(path).size(); (void)n; });
  const long parse = child_peak_kib([&] {
    std::string raw = read_file(path);
    volatile bool parsed = static_cast<bool>(quillmere::email::parse_message(raw));
    (void)parsed;
  });
  const long detail = child_peak_kib([&] {
    std::string raw = read_file(path);
    auto message = quillmere::email::parse_message(raw);
    auto d = quillmere::email::build_detail(message.get(), 1);
    std::printf("detail: %zu attachments\n", d.attachments.size());
  });
  // What "save all" writes: every attachment that is not inline, as the download takes them.
  const long save = child_peak_kib([&] {
    std::string raw = read_file(path);
    auto message = quillmere::email::parse_message(raw);
    auto parts = quillmere::email::message_parts(message.get());
    std::string lowered = parts.body_html;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t written = 0;
    for (const auto& a : parts.attachments)
      if (!quillmere::email::is_inline_part(a.part, lowered)) written += a.content.size();
    std::printf("save all writes %zu bytes (%.3f x the message)\n", written, static_cast<double>(written) / static_cast<double>(size));
  });
  auto times = [&](long kib) { return static_cast<double>(kib) * 1024.0 / static_cast<double>(size); };
  std::printf("message of %d attached messages, %zu bytes; resident growth over the read-only floor: parse %ld KiB "
              "(%.2f x), detail %ld KiB (%.2f x; %.2f x beyond the parse), save all %ld KiB (%.2f x)\n",
              parts, size, parse - floor, times(parse - floor), detail - floor, times(detail - floor),
              times(detail - parse), save - floor, times(save - floor));
  std::remove(path.c_str());
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--unclosed") return unclosed_attached_messages(argc > 2 ? std::atoi(argv[2]) : 2000, argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 0);
  if (argc > 2 && std::string_view(argv[1]) == "--dir")
    return details_per_second(argv[2], argc > 3 ? std::atoi(argv[3]) : 20);
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 30;
  const std::string path = fmt::format("/tmp/quillmere-bench-mail-{}.eml", ::getpid());
  {
    std::ofstream(path, std::ios::binary) << large_message(megabytes);
  }
  const long floor = child_peak_kib([&] { volatile auto size = read_file(path).size(); (void)size; });
  const long ours = child_peak_kib([&] {
    std::string raw = read_file(path);
    const auto started = std::chrono::steady_clock::now();
    auto message = quillmere::email::parse_message(raw);
    auto detail = quillmere::email::build_detail(message.get(), 1);
    auto parts = quillmere::email::message_parts(message.get());  // what a download parses
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("ours:   %.3f s, %zu attachments, first %u bytes\n", seconds, detail.attachments.size(),
                detail.attachments.empty() ? 0u : detail.attachments[0].size);
  });
  const std::string script = fmt::format("/tmp/quillmere-bench-mail-{}.py", ::getpid());
  std::ofstream(script) << kPython;
  const long python = child_peak_kib([&] {
    std::fflush(stdout);
    execlp("python3", "python3", script.c_str(), path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  });
  std::printf("message %zu MB; peak RSS: read-only floor %.1f MiB, ours %.1f MiB, python %.1f MiB "
              "(python's first figure above: its seconds, then its own maxrss in KiB)\n",
              megabytes, floor / 1024.0, ours / 1024.0, python / 1024.0);
  std::remove(path.c_str());
  std::remove(script.c_str());
  return 0;
}
