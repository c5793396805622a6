// MIME rules on GMime 3.
#include "email/mime.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "email/charset.hpp"
#include "email/cid_mentions.hpp"
#include "email/header_text.hpp"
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

constexpr const char* kSourceKey = "quillmere-source";

GMimeMessage* construct(std::string_view bytes) {
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  // Parts read their contents from the one copy of the bytes; an attached message is cut from it too.
  g_mime_parser_set_persist_stream(parser, TRUE);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  if (message) g_object_set_data_full(G_OBJECT(message), kSourceKey, stream, g_object_unref);
  else g_object_unref(stream);
  return message;
}

void collect_boundaries(GMimeObject* parent, GMimeObject* part, gpointer data) {
  (void)parent;
  if (!GMIME_IS_MULTIPART(part)) return;
  if (const char* b = g_mime_multipart_get_boundary(GMIME_MULTIPART(part)))
    static_cast<std::set<std::string>*>(data)->insert(b);
}

// When the bytes end right after a closing delimiter, GMime leaves the CR of the line break before it
// in the last part; such a message is parsed again with a final line break.
bool ends_in_bare_closing_delimiter(GMimeMessage* message, std::string_view bytes) {
  if (bytes.empty() || bytes.back() == '\n') return false;
  const std::size_t nl = bytes.rfind('\n');
  std::string_view last = bytes.substr(nl == std::string_view::npos ? 0 : nl + 1);
  while (!last.empty() && (last.back() == ' ' || last.back() == '\t' || last.back() == '\r')) last.remove_suffix(1);
  if (last.size() < 4 || !last.starts_with("--") || !last.ends_with("--")) return false;
  std::set<std::string> boundaries;
  g_mime_message_foreach(message, collect_boundaries, &boundaries);
  return boundaries.contains(std::string(last.substr(2, last.size() - 4)));
}

ParsedMessage parse_bytes(std::string_view bytes) {
  ensure_gmime();
  ParsedMessage message(construct(bytes));
  if (message && ends_in_bare_closing_delimiter(message.get(), bytes)) {
    const bool crlf = bytes.find("\r\n") != std::string_view::npos;
    std::string completed(bytes);
    completed += crlf ? "\r\n" : "\n";
    if (ParsedMessage again{construct(completed)}) message = std::move(again);
  }
  return message;
}

// The raw value of the last header `name` of an object (with the blank after the colon, folds and the
// final line break), or null.
const char* raw_header(GMimeObject* object, const char* name) {
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  const char* found = nullptr;
  const int n = list ? g_mime_header_list_get_count(list) : 0;
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    if (g_ascii_strcasecmp(g_mime_header_get_name(h), name) == 0) found = g_mime_header_get_raw_value(h);
  }
  return found;
}

std::optional<std::string> subject_of(GMimeObject* message, const std::optional<std::string>& declared) {
  const char* raw = raw_header(message, "Subject");
  if (!raw) return std::nullopt;
  return header_text::unstructured(raw, declared);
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

// Every address of every header `name`, display names decoded by our own word decoder (GMime's drops
// words after a padded base64 word) and unfolded.
std::vector<AddressPair> address_list(GMimeMessage* message, const char* name,
                                      const std::optional<std::string>& declared) {
  std::vector<AddressPair> out;
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
  const int n = headers ? g_mime_header_list_get_count(headers) : 0;
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(headers, i);
    if (g_ascii_strcasecmp(g_mime_header_get_name(h), name) != 0) continue;
    const char* raw = g_mime_header_get_raw_value(h);
    const std::string prepared = header_text::address_list(raw ? raw : "", declared);
    InternetAddressList* list = internet_address_list_parse(nullptr, prepared.c_str());
    if (!list) continue;
    flatten(list, out);
    g_object_unref(list);
  }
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

// A parameter of the part's Content-Disposition or Content-Type. GMime's value is kept for the RFC 2231
// forms; a plain value is read from the raw header, where 8-bit text and encoded words are ours to read.
std::optional<std::string> parameter(GMimeObject* part, GMimeParamList* params, const char* header,
                                     const char* name, const std::optional<std::string>& declared) {
  GMimeParam* param = params ? g_mime_param_list_get_parameter(params, name) : nullptr;
  if (param && g_mime_param_get_encoding_method(param) == GMIME_PARAM_ENCODING_METHOD_RFC2231)
    return text_or_empty(g_mime_param_get_value(param));
  if (const char* raw = raw_header(part, header))
    if (auto value = header_text::raw_parameter(raw, name)) return header_text::parameter_text(*value, declared);
  if (param) return text_or_empty(g_mime_param_get_value(param));
  return std::nullopt;
}

std::optional<std::string> disposition_param(GMimeObject* part, const char* name,
                                             const std::optional<std::string>& declared = std::nullopt) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(part);
  if (!d) return std::nullopt;
  return parameter(part, g_mime_content_disposition_get_parameters(d), "Content-Disposition", name, declared);
}

std::optional<std::string> type_param(GMimeObject* part, const char* name,
                                      const std::optional<std::string>& declared = std::nullopt) {
  if (!has_header(part, "Content-Type")) return std::nullopt;
  return parameter(part, g_mime_content_type_get_parameters(g_mime_object_get_content_type(part)), "Content-Type",
                   name, declared);
}

// "type/subtype"; a Content-Type without subtype, which GMime reads as application/octet-stream, keeps
// its type followed by a slash.
std::string mime_type_of(GMimeObject* part) {
  const char* raw = raw_header(part, "Content-Type");
  if (!raw) return "application/octet-stream";
  header_text::MediaType written = header_text::media_type(raw);
  if (!written.subtype) return util::utf8::lossy(written.type) + "/";
  GMimeContentType* ct = g_mime_object_get_content_type(part);
  return text_or_empty(g_mime_content_type_get_media_type(ct)) + "/" +
         text_or_empty(g_mime_content_type_get_media_subtype(ct));
}

bool is_plain_text(GMimeObject* part) {
  if (g_mime_content_type_is_type(g_mime_object_get_content_type(part), "text", "plain")) return true;
  const char* raw = raw_header(part, "Content-Type");
  if (!raw) return false;
  header_text::MediaType written = header_text::media_type(raw);
  return !written.subtype && iequals(written.type, "text");  // a text type without subtype reads as plain
}

struct Leaf {
  GMimeObject* object;
  GMimeObject* parent;
};

struct Walk {
  GMimePart* text = nullptr;
  GMimePart* html = nullptr;
  std::vector<Leaf> leaves;
};

void collect_leaves(GMimeObject* parent, GMimeObject* part, gpointer data) {
  auto* walk = static_cast<Walk*>(data);
  if (GMIME_IS_MESSAGE_PART(part)) {
    walk->leaves.push_back({part, parent});
    return;
  }
  if (!GMIME_IS_PART(part)) return;
  walk->leaves.push_back({part, parent});
  if (is_attachment_disposition(part)) return;
  GMimePart* leaf = GMIME_PART(part);
  if (!walk->html && g_mime_content_type_is_type(g_mime_object_get_content_type(part), "text", "html")) walk->html = leaf;
  else if (!walk->text && is_plain_text(part)) walk->text = leaf;
}

// The charset parameter of a part's Content-Type, as GMime reads it or, failing that, as written.
std::optional<std::string> charset_label(GMimeObject* object) {
  if (const char* cs = g_mime_content_type_get_parameter(g_mime_object_get_content_type(object), "charset"))
    return cs;
  if (const char* raw = raw_header(object, "Content-Type")) return header_text::raw_parameter(raw, "charset");
  return std::nullopt;
}

// The charset of the first text part that is no attachment, when it names a usable one.
void first_text_charset(GMimeObject* parent, GMimeObject* part, gpointer data) {
  (void)parent;
  auto* first = static_cast<std::optional<std::optional<std::string>>*>(data);
  if (*first || !GMIME_IS_PART(part) || is_attachment_disposition(part)) return;
  if (!g_mime_content_type_is_type(g_mime_object_get_content_type(part), "text", "*")) return;
  *first = charset::declared(charset_label(part));
}

// The charset the message declares for its text: its top-level Content-Type's, else its first text
// part's. Its raw 8-bit header text and unlabelled text parts are read by it.
std::optional<std::string> declared_charset(GMimeMessage* message) {
  GMimeObject* top = g_mime_message_get_mime_part(message);
  if (!top) return std::nullopt;
  if (has_header(top, "Content-Type"))
    if (auto name = charset::declared(charset_label(top))) return name;
  std::optional<std::optional<std::string>> first;
  g_mime_message_foreach(message, first_text_charset, &first);
  return first.value_or(std::nullopt);
}

std::string part_text(GMimePart* part, const std::optional<std::string>& declared) {
  if (!part) return {};
  return charset::text(decoded_content(part), charset_label(GMIME_OBJECT(part)), declared);
}

// The bytes the message was parsed from, when parse_bytes made it.
std::optional<std::string_view> source_of(GMimeMessage* message) {
  auto* stream = static_cast<GMimeStream*>(g_object_get_data(G_OBJECT(message), kSourceKey));
  if (!stream) return std::nullopt;
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  return std::string_view(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

gint64 last_header_offset(GMimeObject* object, gint64 at_least) {
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  const int n = list ? g_mime_header_list_get_count(list) : 0;
  for (int i = 0; i < n; ++i) at_least = std::max(at_least, g_mime_header_get_offset(g_mime_header_list_get_header_at(list, i)));
  return at_least;
}

// An attached message as it was sent: from the end of its part's header block to the line break before
// the enclosing multipart's next delimiter (or to the end of the bytes).
std::string attached_message_bytes(GMimeMessage* message, const Leaf& leaf) {
  auto source = source_of(message);
  gint64 offset = last_header_offset(leaf.object, -1);
  if (leaf.parent == GMIME_OBJECT(message)) offset = last_header_offset(leaf.parent, offset);
  if (!source || offset < 0 || static_cast<std::size_t>(offset) > source->size()) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(leaf.object));
    if (!inner) return {};
    GMimeStream* sink = g_mime_stream_mem_new();
    g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, sink);
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink));
    std::string out(reinterpret_cast<const char*>(bytes->data), bytes->len);
    g_object_unref(sink);
    return out;
  }
  const std::string_view s = *source;
  std::size_t begin = s.size();
  for (std::size_t nl = s.find('\n', static_cast<std::size_t>(offset)); nl != std::string_view::npos; nl = s.find('\n', nl + 1)) {
    std::size_t next = nl + 1;
    if (next < s.size() && s[next] == '\r') ++next;
    if (next < s.size() && s[next] == '\n') {
      begin = next + 1;
      break;
    }
    if (next >= s.size()) break;
  }
  if (begin >= s.size()) return {};
  std::size_t end = s.size();
  if (leaf.parent && GMIME_IS_MULTIPART(leaf.parent)) {
    if (const char* b = g_mime_multipart_get_boundary(GMIME_MULTIPART(leaf.parent))) {
      const std::string delimiter = std::string("--") + b;
      for (std::size_t line = begin; line < s.size();) {
        std::size_t nl = s.find('\n', line);
        std::string_view text = s.substr(line, nl == std::string_view::npos ? s.npos : nl - line);
        if (text.starts_with(delimiter)) {
          std::string_view rest = text.substr(delimiter.size());
          if (rest.starts_with("--")) rest.remove_prefix(2);
          while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r')) rest.remove_suffix(1);
          if (rest.empty()) {
            end = line;
            break;
          }
        }
        if (nl == std::string_view::npos) break;
        line = nl + 1;
      }
      // the line break before a delimiter belongs to it
      if (end > begin && end < s.size() && s[end - 1] == '\n') --end;
      if (end > begin && end < s.size() && s[end - 1] == '\r') --end;
    }
  }
  return std::string(s.substr(begin, end - begin));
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

// A name made from a text of the message (an attached message's subject): a "/" or backslash in it is
// part of the text, not a folder, so it becomes "_" before the name is ever cleaned ("34Mbit/s" stays
// whole).
std::string made_name(std::string_view text, std::string_view suffix) {
  std::string name(text);
  for (char& c : name)
    if (c == '/' || c == '\\') c = '_';
  return name.append(suffix);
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
  const auto declared = declared_charset(message.get());
  if (auto subject = subject_of(GMIME_OBJECT(message.get()), declared)) s.subject = std::move(*subject);
  std::vector<AddressPair> from = address_list(message.get(), "From", declared);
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
  const auto declared = declared_charset(message);
  parts.body_text = part_text(walk.text, declared);
  parts.body_html = part_text(walk.html, declared);
  for (const Leaf& leaf : walk.leaves) {
    GMimeObject* object = leaf.object;
    if (object == GMIME_OBJECT(walk.text) || object == GMIME_OBJECT(walk.html)) continue;
    AttachmentPart a;
    a.part = object;
    a.mime_type = mime_type_of(object);
    const bool attached_message = GMIME_IS_MESSAGE_PART(object);
    std::optional<std::string> inner_subject;
    if (attached_message)
      if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object))) {
        auto inner_declared = declared_charset(inner);
        inner_subject = subject_of(GMIME_OBJECT(inner), inner_declared ? inner_declared : declared);
      }
    if (auto name = disposition_param(object, "filename", declared)) a.filename = *name;
    else if (auto n = type_param(object, "name", declared)) a.filename = *n;
    else if (inner_subject && !inner_subject->empty()) a.filename = made_name(*inner_subject, ".eml");
    else a.filename = "attachment";
    if (const char* id = g_mime_object_get_content_id(object)) a.content_id = text_or_empty(id);
    a.content = attached_message ? attached_message_bytes(message, leaf) : decoded_content(GMIME_PART(object));
    parts.attachments.push_back(std::move(a));
  }
  return parts;
}

namespace {

// The part's Content-ID when its normalised form is not empty.
std::optional<std::string> usable_content_id(GMimeObject* part) {
  const char* id = g_mime_object_get_content_id(part);
  if (!id) return std::nullopt;
  std::string normalised = normalize_content_id(id);
  if (normalised.empty()) return std::nullopt;
  return normalised;
}

bool is_inline(GMimeObject* part, const std::optional<std::string>& content_id, const CidMentions& mentions) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(part);
  const bool disposition_inline = d && iequals(text_or_empty(g_mime_content_disposition_get_disposition(d)), "inline");
  if (content_id) return disposition_inline || mentions.mentioned(*content_id);
  // An attached message is never part of the HTML body; mailers forward them with an inline disposition.
  if (!disposition_inline || GMIME_IS_MESSAGE_PART(part)) return false;
  if (auto name = disposition_param(part, "filename")) return util::trim_white_space(*name).empty();
  if (auto name = type_param(part, "name")) return util::trim_white_space(*name).empty();
  return true;
}

}  // namespace

bool is_inline_part(GMimeObject* part, std::string_view lowered_html) {
  std::optional<std::string> id = usable_content_id(part);
  std::vector<std::string> ids;
  if (id) ids.push_back(*id);
  return is_inline(part, id, CidMentions(lowered_html, ids));
}

std::vector<bool> inline_flags(const MessageParts& parts) {
  std::vector<std::optional<std::string>> ids;
  std::vector<std::string> present;
  for (const auto& a : parts.attachments) {
    ids.push_back(usable_content_id(a.part));
    if (ids.back()) present.push_back(*ids.back());
  }
  const CidMentions mentions(ascii_lower(parts.body_html), present);
  std::vector<bool> flags;
  for (std::size_t i = 0; i < ids.size(); ++i)
    flags.push_back(is_inline(parts.attachments[i].part, ids[i], mentions));
  return flags;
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
  const auto declared = declared_charset(message);
  d.subject = subject_of(GMIME_OBJECT(message), declared).value_or("(无主题)");
  std::vector<AddressPair> from = address_list(message, "From", declared);
  if (!from.empty()) {
    d.from_name = from.front().first;
    d.from_email = from.front().second;
  }
  d.to = address_list(message, "To", declared);
  d.cc = address_list(message, "Cc", declared);
  if (GDateTime* date = g_mime_message_get_date(message)) d.date = g_date_time_to_unix(date);
  MessageParts parts = message_parts(message);
  const std::vector<bool> inline_of = inline_flags(parts);
  d.body_text = std::move(parts.body_text);
  std::map<std::string, std::string> images;  // first part with an id wins
  std::uint32_t index = 0;
  for (const auto& a : parts.attachments) {
    if (a.content_id) {
      std::string id = normalize_content_id(*a.content_id);
      if (!id.empty() && !images.contains(id)) images.emplace(id, "data:" + a.mime_type + ";base64," + base64(a.content));
    }
    d.attachments.push_back({index, a.filename, a.mime_type,
                             static_cast<std::uint32_t>(std::min<std::size_t>(a.content.size(), UINT32_MAX)),
                             inline_of[index]});
    ++index;
  }
  d.body_html = rewrite_cid_links(parts.body_html, images);
  return d;
}

}  // namespace quillmere::email
