// Saving attachments in the crash trials; see attachment_trial.hpp.
#include "crash/attachment_trial.hpp"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "email/attachments.hpp"
#include "email/mime.hpp"
#include "util/base64.hpp"
#include "util/file_io.hpp"

namespace quillmere::crash {

namespace fs = std::filesystem;

namespace {

// Contents large enough to take several writes of the kill shim's count.
std::string pattern(char seed, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + (i * 7) % 23);
  return out;
}

// The order matters: save_one_attachment takes the first entry as report.pdf. The name a.txt must
// stay equal to the file put in Downloads/all.
const std::vector<std::pair<std::string, std::string>>& attachments() {
  static const std::vector<std::pair<std::string, std::string>> list = {
      {"report.pdf", pattern('A', 300000)}, {"a.txt", pattern('a', 5000)}, {"c.png", pattern('0', 70000)}};
  return list;
}

// Ends the whole process with status 2 on failure, so callers go on only with a complete fixture.
void write(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  if (util::replace_file(file, bytes) != 0) {
    std::fprintf(stderr, "crash_driver: cannot write %s\n", file.c_str());
    std::_Exit(2);
  }
}

// The parsed message is handed out through `message` because the parts are built from its pointer;
// the caller keeps it alive while using them.
Result<email::MessageParts> parts_of(const fs::path& home, email::ParsedMessage& message) {
  auto raw = util::read_file(home / "attachment-fixture/message.eml");
  if (!raw) return fail("no fixture message");
  message = email::parse_message(*raw);
  if (!message) return fail("邮件解析失败");
  return email::message_parts(message.get());
}

}  // namespace

void prepare_attachments(const fs::path& home) {
  std::string raw = "Subject: files\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                    "--b\r\nContent-Type: text/plain\r\n\r\nthe files\r\n";
  for (const auto& [name, content] : attachments()) {
    write(home / "attachment-fixture/expected" / name, content);
    raw += "--b\r\nContent-Type: application/octet-stream; name=\"" + name +
           "\"\r\nContent-Disposition: attachment\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    const std::string encoded = util::base64::encode(content);
    // MIME limits encoded lines to 76 characters: the 5000 bytes of a.txt become 6668 characters,
    // 87 full lines and one of 56.
    for (std::size_t at = 0; at < encoded.size(); at += 76) raw += encoded.substr(at, 76) + "\r\n";
  }
  raw += "--b--\r\n";
  write(home / "attachment-fixture/message.eml", raw);
  // Seeds 'k' and 'A' give ranges with no byte in common, so any single byte tells the earlier
  // report.pdf from the new one.
  const std::string earlier = pattern('k', 120000);
  write(home / "attachment-fixture/old/report.pdf", earlier);
  write(home / "Downloads/report.pdf", earlier);
  write(home / "Downloads/all/a.txt", "the user's own a.txt");
}

Status save_one_attachment(const fs::path& home) {
  email::ParsedMessage message;
  auto parts = parts_of(home, message);
  if (!parts) return fail(parts.error());
  // The target name is fixed, not read from the message; at(0) throws if the message yielded no
  // attachment.
  return email::write_replacing(home / "Downloads/report.pdf", parts->attachments.at(0).content);
}

Status save_all_attachments(const fs::path& home) {
  email::ParsedMessage message;
  auto parts = parts_of(home, message);
  if (!parts) return fail(parts.error());
  const std::vector<bool> inline_of = email::inline_flags(*parts);
  // The names are copied but the contents are only views, so `message` and `parts` must outlive
  // the save_new_files call.
  std::vector<std::pair<std::string, std::string_view>> files;
  for (std::size_t i = 0; i < parts->attachments.size(); ++i)
    if (!inline_of[i]) files.emplace_back(parts->attachments[i].filename, parts->attachments[i].content);
  auto written = email::save_new_files(home / "Downloads/all", files);
  if (!written) return fail(written.error());
  return {};
}

}  // namespace quillmere::crash
