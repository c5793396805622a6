// MIME rules on GMime 3.
#include "email/mime.hpp"

#include <gmime/gmime.h>

#include <mutex>

#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quillmere::email {

namespace {

void ensure_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// GMime hands some texts over as the message had them (RFC 2231 parameters that decode to bad UTF-8,
// 8-bit bytes in a type); every text taken from it is made UTF-8 (invalid sequences replaced).
std::string text_or_empty(const char* s) { return s ? util::utf8::lossy(s) : std::string(); }

ParsedMessage parse_bytes(std::string_view bytes) {
  ensure_gmime();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_object_unref(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  return ParsedMessage(message);
}

// Every address of a list, groups flattened in order.
void flatten(InternetAddressList* list, std::vector<AddressPair>& out) {
  if (!list) return;
  int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      flatten(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out);
    } else if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      out.emplace_back(text_or_empty(internet_address_get_name(address)),
                       text_or_empty(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address))));
    }
  }
}

std::vector<AddressPair> address_list(GMimeMessage* message, GMimeAddressType type) {
  std::vector<AddressPair> out;
  flatten(g_mime_message_get_addresses(message, type), out);
  return out;
}

std::string decoded_content(GMimePart* part) {
  GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
  if (!wrapper) return {};
  GMimeStream* sink = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(wrapper, sink);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink));
  std::string out(reinterpret_cast<const char*>(bytes->data), bytes->len);
  g_object_unref(sink);
  return out;
}

bool has_header(GMimeObject* object, const char* name) { return g_mime_object_get_header(object, name) != nullptr; }

bool is_attachment_disposition(GMimeObject* part) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(part);
  return d && iequals(text_or_empty(g_mime_content_disposition_get_disposition(d)), "attachment");
}

struct Walk {
  GMimePart* text = nullptr;
  GMimePart* html = nullptr;
  std::vector<GMimePart*> leaves;
};

void collect_leaves(GMimeObject* parent, GMimeObject* part, gpointer data) {
  (void)parent;
  auto* walk = static_cast<Walk*>(data);
  if (!GMIME_IS_PART(part)) return;
  GMimePart* leaf = GMIME_PART(part);
  walk->leaves.push_back(leaf);
  if (!GMIME_IS_TEXT_PART(part) || is_attachment_disposition(part)) return;
  GMimeContentType* ct = g_mime_object_get_content_type(part);
  if (!walk->html && g_mime_content_type_is_type(ct, "text", "html")) walk->html = leaf;
  else if (!walk->text && g_mime_content_type_is_type(ct, "text", "plain")) walk->text = leaf;
}

// GMime converts a known charset to UTF-8 but hands utf-8, unlabelled or unknown-charset content over
// as it came.
std::string part_text(GMimePart* part) {
  if (!part) return {};
  char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
  std::string out = text_or_empty(text);
  g_free(text);
  return out;
}

std::optional<std::string> disposition_param(GMimeObject* part, const char* name) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(part);
  if (!d) return std::nullopt;
  const char* value = g_mime_content_disposition_get_parameter(d, name);
  if (!value) return std::nullopt;
  return text_or_empty(value);
}

std::optional<std::string> type_param(GMimeObject* part, const char* name) {
  if (!has_header(part, "Content-Type")) return std::nullopt;
  const char* value = g_mime_content_type_get_parameter(g_mime_object_get_content_type(part), name);
  if (!value) return std::nullopt;
  return text_or_empty(value);
}

bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Length of a White_Space character starting at `at`, or 0.
std::size_t white_space_at(std::string_view s, std::size_t at) {
  unsigned char c = static_cast<unsigned char>(s[at]);
  if (c < 0x80) return util::is_white_space(c) ? 1 : 0;
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || at + len > s.size()) return 0;
  std::uint32_t cp = c & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char cc = static_cast<unsigned char>(s[at + i]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  return util::is_white_space(cp) ? len : 0;
}

std::string base64(std::string_view bytes) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(encoded);
  g_free(encoded);
  return out;
}

}  // namespace

void MessageDeleter::operator()(GMimeMessage* message) const {
  if (message) g_object_unref(message);
}

ParsedMessage parse_message(std::string_view raw) { return parse_bytes(raw); }

std::string normalize_content_id(std::string_view content_id) {
  std::string_view s = util::trim_white_space(content_id);
  while (!s.empty() && s.front() == '<') s.remove_prefix(1);
  while (!s.empty() && s.back() == '>') s.remove_suffix(1);
  return ascii_lower(util::trim_white_space(s));
}

EmailSummary build_summary(std::string_view header, std::uint32_t uid, bool seen,
                           std::optional<std::int64_t> internaldate) {
  EmailSummary s;
  s.uid = uid;
  s.is_read = seen;
  s.size = static_cast<std::uint32_t>(std::min<std::size_t>(header.size(), UINT32_MAX));
  s.date = internaldate.value_or(0);
  s.subject = "(无主题)";
  s.from_name = "(未知发件人)";
  ParsedMessage message = parse_bytes(header);
  if (!message) return s;
  if (const char* subject = g_mime_message_get_subject(message.get())) s.subject = text_or_empty(subject);
  std::vector<AddressPair> from = address_list(message.get(), GMIME_ADDRESS_TYPE_FROM);
  if (!from.empty()) {
    const auto& [name, address] = from.front();
    s.from_email = address;
    if (!name.empty()) s.from_name = name;
    else if (!address.empty()) s.from_name = address;
  }
  if (!internaldate) {
    if (GDateTime* date = g_mime_message_get_date(message.get())) s.date = g_date_time_to_unix(date);
  }
  // GMime moves the Content-* fields of a message to its top-level part.
  GMimeObject* top = g_mime_message_get_mime_part(message.get());
  if (top && has_header(top, "Content-Type")) {
    GMimeContentType* ct = g_mime_object_get_content_type(top);
    std::string type = text_or_empty(g_mime_content_type_get_media_type(ct));
    std::string subtype = text_or_empty(g_mime_content_type_get_media_subtype(ct));
    s.has_attachments = iequals(type, "multipart") && !iequals(subtype, "alternative");
  }
  return s;
}

std::vector<EmailSummary> build_summaries(const std::vector<HeaderRecord>& records) {
  std::vector<EmailSummary> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(build_summary(r.header, r.uid, r.seen, r.internaldate));
  return out;
}

MessageParts message_parts(GMimeMessage* message) {
  MessageParts parts;
  Walk walk;
  g_mime_message_foreach(message, collect_leaves, &walk);
  parts.body_text = part_text(walk.text);
  parts.body_html = part_text(walk.html);
  for (GMimePart* leaf : walk.leaves) {
    if (leaf == walk.text || leaf == walk.html) continue;
    GMimeObject* object = GMIME_OBJECT(leaf);
    AttachmentPart a;
    a.part = object;
    if (has_header(object, "Content-Type")) {
      GMimeContentType* ct = g_mime_object_get_content_type(object);
      a.mime_type = text_or_empty(g_mime_content_type_get_media_type(ct)) + "/" +
                    text_or_empty(g_mime_content_type_get_media_subtype(ct));
    } else {
      a.mime_type = "application/octet-stream";
    }
    if (auto name = disposition_param(object, "filename")) a.filename = *name;
    else if (auto n = type_param(object, "name")) a.filename = *n;
    else a.filename = "attachment";
    if (const char* id = g_mime_object_get_content_id(object)) a.content_id = text_or_empty(id);
    a.content = decoded_content(leaf);
    parts.attachments.push_back(std::move(a));
  }
  return parts;
}

bool is_inline_part(GMimeObject* part, std::string_view lowered_html) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(part);
  const bool disposition_inline = d && iequals(text_or_empty(g_mime_content_disposition_get_disposition(d)), "inline");
  if (const char* id = g_mime_object_get_content_id(part)) {
    std::string normalised = normalize_content_id(id);
    if (!normalised.empty())
      return disposition_inline || lowered_html.find("cid:" + normalised) != std::string_view::npos;
  }
  if (!disposition_inline) return false;
  if (auto name = disposition_param(part, "filename")) return util::trim_white_space(*name).empty();
  if (auto name = type_param(part, "name")) return util::trim_white_space(*name).empty();
  return true;
}

std::string rewrite_cid_links(std::string_view html,
                              const std::map<std::string, std::string>& images) {
  if (html.empty() || images.empty()) return std::string(html);
  const std::string lowered = ascii_lower(html);
  const std::size_t n = html.size();
  std::string out;
  out.reserve(n);
  std::size_t p = 0;
  while (p < n) {
    std::size_t m = lowered.find("cid:", p);
    if (m == std::string::npos) {
      out.append(html.substr(p));
      break;
    }
    const bool candidate = m == 0 || !is_word_byte(static_cast<unsigned char>(html[m - 1]));
    std::size_t t = m + 4;
    std::size_t e = t;
    while (e < n) {
      char c = html[e];
      if (c == '"' || c == '\'' || c == ')' || c == '<' || c == '>' || white_space_at(html, e) > 0) break;
      ++e;
    }
    std::string key = normalize_content_id(html.substr(t, e - t));
    const std::string* url = nullptr;
    if (candidate && !key.empty())
      if (auto it = images.find(key); it != images.end()) url = &it->second;
    if (url) {
      out.append(html.substr(p, m - p));
      out.append(*url);
    } else {
      out.append(html.substr(p, e - p));
    }
    p = e;
  }
  return out;
}

EmailDetail build_detail(GMimeMessage* message, std::uint32_t uid) {
  EmailDetail d;
  d.uid = uid;
  const char* subject = g_mime_message_get_subject(message);
  d.subject = subject ? text_or_empty(subject) : "(无主题)";
  std::vector<AddressPair> from = address_list(message, GMIME_ADDRESS_TYPE_FROM);
  if (!from.empty()) {
    d.from_name = from.front().first;
    d.from_email = from.front().second;
  }
  d.to = address_list(message, GMIME_ADDRESS_TYPE_TO);
  d.cc = address_list(message, GMIME_ADDRESS_TYPE_CC);
  if (GDateTime* date = g_mime_message_get_date(message)) d.date = g_date_time_to_unix(date);
  MessageParts parts = message_parts(message);
  d.body_text = std::move(parts.body_text);
  const std::string lowered = ascii_lower(parts.body_html);
  std::map<std::string, std::string> images;  // first part with an id wins
  std::uint32_t index = 0;
  for (const auto& a : parts.attachments) {
    if (a.content_id) {
      std::string id = normalize_content_id(*a.content_id);
      if (!id.empty() && !images.contains(id)) images.emplace(id, "data:" + a.mime_type + ";base64," + base64(a.content));
    }
    d.attachments.push_back({index++, a.filename, a.mime_type,
                             static_cast<std::uint32_t>(std::min<std::size_t>(a.content.size(), UINT32_MAX)),
                             is_inline_part(a.part, lowered)});
  }
  d.body_html = rewrite_cid_links(parts.body_html, images);
  return d;
}

}  // namespace quillmere::email
