// The MIME readers over arbitrary bytes: a message's detail and a header block's summary (also one read
// from the whole message, as a list row that needs it is) carry UTF-8
// texts only (so their JSON forms serialise), attachment indexes count up from 0, and a cid: rewrite
// without images leaves the HTML as it was; a Content-ID normalises to lower case; an attached message
// cut from the bytes (one the parser read unencoded) is a piece of the input that stays inside its own
// part: no header the parser read elsewhere in the message lies within it, and every header it read for
// the attached message does.
#include <gmime/gmime.h>

#include <string>
#include <vector>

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

// Where the parser read the headers of every object below `object` but `skipped` (and below it).
void header_offsets(GMimeObject* object, GMimeObject* skipped, std::vector<gint64>& out) {
  if (!object || object == skipped) return;
  if (GMimeHeaderList* list = g_mime_object_get_header_list(object))
    for (int i = 0; i < g_mime_header_list_get_count(list); ++i)
      out.push_back(g_mime_header_get_offset(g_mime_header_list_get_header_at(list, i)));
  if (GMIME_IS_MESSAGE(object)) header_offsets(g_mime_message_get_mime_part(GMIME_MESSAGE(object)), skipped, out);
  if (GMIME_IS_MESSAGE_PART(object))
    header_offsets(GMIME_OBJECT(g_mime_message_part_get_message(GMIME_MESSAGE_PART(object))), skipped, out);
  if (GMIME_IS_MULTIPART(object))
    for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(object)); ++i)
      header_offsets(g_mime_multipart_get_part(GMIME_MULTIPART(object), i), skipped, out);
}

void check_attached_messages(GMimeMessage* message, std::string_view input) {
  for (const auto& a : email::message_parts(message).attachments) {
    if (!a.offset) continue;  // not cut from the bytes: an encoded message, decoded
    FUZZ_CHECK(GMIME_IS_MESSAGE_PART(a.part));
    FUZZ_CHECK(*a.offset <= input.size() && a.content.size() <= input.size() - *a.offset);
    FUZZ_CHECK(input.substr(*a.offset, a.content.size()) == a.content);
    const auto begin = static_cast<gint64>(*a.offset), end = static_cast<gint64>(*a.offset + a.content.size());
    std::vector<gint64> elsewhere;
    header_offsets(GMIME_OBJECT(message), a.part, elsewhere);
    for (gint64 at : elsewhere) FUZZ_CHECK(at < begin || at >= end);
    // and it holds the headers the parser read for the attached message
    std::vector<gint64> own;
    header_offsets(GMIME_OBJECT(g_mime_message_part_get_message(GMIME_MESSAGE_PART(a.part))), nullptr, own);
    for (gint64 at : own) FUZZ_CHECK(at >= begin && at < end);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  check_summary(email::build_summary(input, 1, false, std::nullopt), size);
  (void)email::summary_needs_message(input);
  check_summary(email::build_summary_from_message(input, input, 1, false, std::nullopt), size);
  if (email::ParsedMessage message = email::parse_message(input)) {
    check_detail(email::build_detail(message.get(), 7));
    check_attached_messages(message.get(), input);
  }
  FUZZ_CHECK(email::rewrite_cid_links(input, {}) == input);
  const std::string id = email::normalize_content_id(input);
  FUZZ_CHECK(id.size() <= input.size());
  FUZZ_CHECK(id.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos);
  return 0;
}
