// The IMAP response readers: the read buffer fed in pieces cuts lines and literals exactly as sent
// (nothing claimed beyond what was given, each literal as long as announced), and the line and response
// parsers answer consistently with what they read.
#include <string>

#include "email/mutf7.hpp"
#include "email/wire.hpp"
#include "fuzz_check.hpp"
#include "util/utf8.hpp"

using namespace quillmere;

namespace {

void check_line_parsers(std::string_view line) {
  auto listed = email::parse_list_line(line);
  if (auto* folder = std::get_if<email::FolderInfo>(&listed)) {
    FUZZ_CHECK(!folder->path.empty());
    // The name is the path's last piece, decoded from modified UTF-7 when it is in that form.
    const std::string_view path = folder->path;
    const std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    FUZZ_CHECK(folder->name == email::mutf7::decode(last).value_or(std::string(last)));
  } else if (auto* literal = std::get_if<email::ListLiteral>(&listed)) {
    FUZZ_CHECK(email::literal_size(line) == literal->size);
  }
  if (email::tagged_ok(line, "A001")) FUZZ_CHECK(email::is_tagged(line, "A001"));
  (void)email::parse_uid(line);
  (void)email::parse_internaldate(line);
  if (auto quoted = email::quote_imap_string(line)) {
    std::string undone;  // the escapes undone give the text back
    for (std::size_t i = 0; i < quoted->size(); ++i) {
      if ((*quoted)[i] == '\\') ++i;
      FUZZ_CHECK(i < quoted->size());
      undone += (*quoted)[i];
    }
    FUZZ_CHECK(undone == line);
  } else {
    FUZZ_CHECK(line.find_first_of("\r\n") != std::string_view::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::text(data, size);
  // The first byte sets the size of the pieces the bytes arrive in.
  std::size_t piece = 1;
  if (!input.empty()) {
    piece = 1 + static_cast<unsigned char>(input.front()) % 64;
    input.remove_prefix(1);
  }
  email::ReadBuffer buffer;
  std::size_t given = 0, consumed = 0;
  std::string read;  // everything the buffer handed out, in order
  std::optional<std::uint64_t> literal;
  for (;;) {
    if (literal) {
      auto bytes = buffer.take_bytes(static_cast<std::size_t>(*literal));
      if (bytes) {
        FUZZ_CHECK(bytes->size() == *literal);
        consumed += bytes->size();
        read += *bytes;
        literal.reset();
        continue;
      }
    } else {
      const std::size_t before = buffer.size();
      auto line = buffer.take_line();
      if (!line) {
        FUZZ_CHECK(buffer.size() < before);  // the bad line is consumed
        consumed += before - buffer.size();
        read += std::string(input.substr(read.size(), before - buffer.size()));
        continue;
      }
      if (auto* text = std::get_if<std::string>(&*line)) {
        FUZZ_CHECK(text->ends_with("\r\n") && text->find("\r\n") == text->size() - 2);
        FUZZ_CHECK(util::utf8::valid(*text));
        FUZZ_CHECK(before - buffer.size() == text->size());
        consumed += text->size();
        read += *text;
        check_line_parsers(*text);
        literal = email::literal_size(*text);
        continue;
      }
      FUZZ_CHECK(buffer.size() == before);
    }
    if (given == input.size()) break;
    const std::string_view next = input.substr(given, piece);
    buffer.append(next);
    given += next.size();
  }
  FUZZ_CHECK(consumed + buffer.size() == given);
  FUZZ_CHECK(read == input.substr(0, consumed));

  std::string_view last = email::last_line(input);
  FUZZ_CHECK(input.ends_with(last));
  (void)email::parse_select_response(input);
  if (auto status = email::parse_status_response(input)) FUZZ_CHECK(input.find("* STATUS") != std::string_view::npos);
  return 0;
}
