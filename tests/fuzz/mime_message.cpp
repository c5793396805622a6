// The MIME readers over arbitrary bytes: a message's detail and a header block's summary carry UTF-8
// texts only (so their JSON forms serialise), attachment indexes count up from 0, and a cid: rewrite
// without images leaves the HTML as it was; a Content-ID normalises to lower case; an attached message's
// bytes are a piece of the input.
#include <string>

#include "email/mime.hpp"
#include "email/records.hpp"
#include "fuzz_check.hpp"
#include "util/utf8.hpp"

using namespace quillmere;

namespace {

void check_summary(const email::EmailSummary& s, std::size_t size) {
  FUZZ_CHECK(util::utf8::valid(s.subject));
  FUZZ_CHECK(util::utf8::valid(s.from_name));
  FUZZ_CHECK(util::utf8::valid(s.from_email));
  FUZZ_CHECK(util::utf8::valid(s.preview));
  FUZZ_CHECK(s.size == size);
  (void)email::to_json(s).dump();
}

void check_detail(const email::EmailDetail& d) {
  FUZZ_CHECK(util::utf8::valid(d.subject));
  FUZZ_CHECK(util::utf8::valid(d.from_name));
  FUZZ_CHECK(util::utf8::valid(d.from_email));
  for (const auto* list : {&d.to, &d.cc})
    for (const auto& [name, address] : *list) FUZZ_CHECK(util::utf8::valid(name) && util::utf8::valid(address));
  FUZZ_CHECK(util::utf8::valid(d.body_text));
  FUZZ_CHECK(util::utf8::valid(d.body_html));
  std::uint32_t index = 0;
  for (const auto& a : d.attachments) {
    FUZZ_CHECK(a.index == index++);
    FUZZ_CHECK(util::utf8::valid(a.filename));
    FUZZ_CHECK(util::utf8::valid(a.mime_type));
  }
  (void)email::to_json(d).dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  check_summary(email::build_summary(input, 1, false, std::nullopt), size);
  if (email::ParsedMessage message = email::parse_message(input)) {
    check_detail(email::build_detail(message.get(), 7));
    // an attached message is a piece of the bytes as they came (a final line break may be added)
    const std::string completed = std::string(input) + "\r\n";
    for (const auto& a : email::message_parts(message.get()).attachments)
      if (a.mime_type == "message/rfc822") FUZZ_CHECK(completed.find(a.content) != std::string::npos);
  }
  FUZZ_CHECK(email::rewrite_cid_links(input, {}) == input);
  const std::string id = email::normalize_content_id(input);
  FUZZ_CHECK(id.size() <= input.size());
  FUZZ_CHECK(id.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos);
  return 0;
}
