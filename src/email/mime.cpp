// MIME rules on GMime 3.
#include "email/mime.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "email/charset.hpp"
#include "email/cid_mentions.hpp"
#include "email/header_mends.hpp"
#include "email/header_text.hpp"
#include "email/layout.hpp"
#include "util/ascii.hpp"
#include "util/base64.hpp"
#include "util/percent.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quillmere::email {

namespace {

void ensure_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// GMime hands some texts over as the message had them (RFC 2231 parameters that decode to bad UTF-8,
// 8-bit bytes in a type); every text taken from it is made UTF-8 (invalid sequences replaced).
std::string text_or_empty(const char* s) { return s ? util::utf8::lossy(s) : std::string(); }

constexpr const char* kSourceKey = "quillmere-source";
constexpr const char* kLayoutKey = "quillmere-layout";

// Where the parts lie in the bytes parsed and, when header blocks were mended before parsing, the bytes
// as they came (of the same length), from which an attached message is cut.
struct Layout {
  std::map<GMimeObject*, layout::Span> spans;
  std::optional<std::string> sent;
};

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

// The header blocks of the parts (and of the messages attached in them) that need mending.
std::vector<layout::Span> blocks_to_mend(const std::map<GMimeObject*, layout::Span>& spans, std::string_view bytes) {
  std::vector<layout::Span> out;
  for (const auto& [object, span] : spans) {
    if (span.begin > 0 && layout::mend_header_block(bytes, span, nullptr)) out.push_back(span);
    if (GMIME_IS_MESSAGE_PART(object)) {
      const layout::Span inner{layout::body_begin(bytes, span), span.end};
      if (layout::mend_header_block(bytes, inner, nullptr)) out.push_back(inner);
    }
  }
  return out;
}

ParsedMessage parse_bytes(std::string_view raw) {
  ensure_gmime();
  // The bytes handed to the parser, when they differ from the raw ones: header blocks mended (same
  // length) or a final line break added.
  std::optional<std::string> work;
  bool mended = false;
  auto bytes = [&]() -> std::string_view { return work ? std::string_view(*work) : raw; };
  auto mend = [&](layout::Span span) {
    if (!work) work.emplace(raw);
    layout::mend_header_block(std::string_view(*work), span, &*work);
    mended = true;
  };
  if (layout::mend_header_block(raw, {0, raw.size()}, nullptr)) mend({0, raw.size()});
  ParsedMessage message(construct(bytes()));
  if (message && ends_in_bare_closing_delimiter(message.get(), bytes())) {
    const bool crlf = bytes().find("\r\n") != std::string_view::npos;
    std::string completed(bytes());
    completed += crlf ? "\r\n" : "\n";
    if (ParsedMessage again{construct(completed)}) {
      message = std::move(again);
      work = std::move(completed);
    }
  }
  if (!message) return message;
  auto* result = new Layout;
  // A mended part header may show parts the parser did not see before: a few rounds at most.
  for (int round = 0;; ++round) {
    result->spans = layout::part_spans(message.get(), bytes());
    const std::vector<layout::Span> blocks = round < 3 ? blocks_to_mend(result->spans, bytes()) : std::vector<layout::Span>{};
    if (blocks.empty()) break;
    for (const auto& block : blocks) mend(block);
    ParsedMessage again(construct(bytes()));
    if (!again) break;
    message = std::move(again);
  }
  if (mended) {
    result->sent.emplace(raw);
    if (work->size() > raw.size()) result->sent->append(work->substr(raw.size()));
  }
  g_object_set_data_full(G_OBJECT(message.get()), kLayoutKey, result, [](gpointer p) { delete static_cast<Layout*>(p); });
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

// The Date in Unix seconds, its text mended first where GMime would misread it.
std::optional<std::int64_t> date_of(GMimeMessage* message) {
  GDateTime* date = nullptr;
  if (const char* raw = raw_header(GMIME_OBJECT(message), "Date"))
    if (auto mended = header_mends::date(raw)) date = g_mime_utils_header_decode_date(mended->c_str());
  if (date) {
    const std::int64_t seconds = g_date_time_to_unix(date);
    g_date_time_unref(date);
    return seconds;
  }
  if (GDateTime* parsed = g_mime_message_get_date(message)) return g_date_time_to_unix(parsed);
  return std::nullopt;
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

std::vector<AddressPair> parsed_addresses(const std::string& prepared) {
  std::vector<AddressPair> out;
  InternetAddressList* list = internet_address_list_parse(nullptr, prepared.c_str());
  if (!list) return out;
  flatten(list, out);
  g_object_unref(list);
  return out;
}

std::size_t with_address(const std::vector<AddressPair>& pairs) {
  return static_cast<std::size_t>(
      std::count_if(pairs.begin(), pairs.end(), [](const AddressPair& p) { return !p.second.empty(); }));
}

// Every address of every header `name`, display names decoded by our own word decoder (GMime's drops
// words after a padded base64 word) and unfolded. A field with angle addresses of several words, which
// the parser drops, is read with them mended when that keeps more addresses.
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
    std::vector<AddressPair> found = parsed_addresses(prepared);
    if (auto mended = header_mends::angle_words(prepared)) {
      auto again = parsed_addresses(*mended);
      if (with_address(again) > with_address(found)) found = std::move(again);
    }
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

// The bytes of a part's encoded contents: a view of the parsed copy when the part reads from it (the
// parser persists its stream), else a copy held in `held`.
std::string_view stream_bytes(GMimeStream* stream, std::string& held) {
  if (GMIME_IS_STREAM_MEM(stream) && stream->bound_end >= stream->bound_start && stream->bound_start >= 0) {
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    if (bytes && static_cast<guint>(stream->bound_end) <= bytes->len)
      return std::string_view(reinterpret_cast<const char*>(bytes->data) + stream->bound_start,
                              static_cast<std::size_t>(stream->bound_end - stream->bound_start));
  }
  GMimeStream* sink = g_mime_stream_mem_new();
  g_mime_stream_reset(stream);
  g_mime_stream_write_to_stream(stream, sink);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink));
  held.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
  g_object_unref(sink);
  return held;
}

// Base64 contents whole: GMime's decoder drops the last group when it has no "=" fill. Bytes outside
// the alphabet are skipped as line breaks are; the fill ends the contents, and a lone last symbol
// holds no byte.
std::string base64_contents(std::string_view encoded) {
  std::string symbols;
  symbols.reserve(encoded.size());
  for (char c : encoded) {
    if (c == '=') {
      if (symbols.size() % 4 >= 2) break;
      continue;
    }
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/')
      symbols += c;
  }
  if (symbols.size() % 4 == 1) symbols.pop_back();
  return util::base64::decode_unfilled(std::move(symbols)).value_or(std::string());
}

std::string decoded_content(GMimePart* part) {
  GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
  if (!wrapper) return {};
  if (g_mime_data_wrapper_get_encoding(wrapper) == GMIME_CONTENT_ENCODING_BASE64)
    if (GMimeStream* encoded = g_mime_data_wrapper_get_stream(wrapper)) {
      std::string held;
      return base64_contents(stream_bytes(encoded, held));
    }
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
  return d && util::ascii_iequals(text_or_empty(g_mime_content_disposition_get_disposition(d)), "attachment");
}

// A parameter of the part's Content-Disposition or Content-Type. GMime's value is kept for the RFC 2231
// forms; a plain value is read from the raw header, where 8-bit text and encoded words are ours to read.
// "name*=utf-8'%F0%9F%98%81.txt": an RFC 2231 value without its language quote, which GMime reads as
// empty. The text before the one quote is the charset, the rest the percent-encoded bytes.
std::optional<std::string> lenient_extended(const char* raw, const char* name, const std::optional<std::string>& declared) {
  if (!raw) return std::nullopt;
  auto value = header_text::raw_parameter(raw, std::string(name) + "*");
  if (!value || std::count(value->begin(), value->end(), '\'') != 1) return std::nullopt;
  const std::size_t quote = value->find('\'');
  const std::string bytes = util::percent_decode(std::string_view(*value).substr(quote + 1));
  if (auto text = charset::convert(bytes, std::string_view(*value).substr(0, quote), declared)) return text;
  return charset::unlabelled(bytes, declared);
}

std::optional<std::string> parameter(GMimeObject* part, GMimeParamList* params, const char* header,
                                     const char* name, const std::optional<std::string>& declared) {
  GMimeParam* param = params ? g_mime_param_list_get_parameter(params, name) : nullptr;
  const char* raw = raw_header(part, header);
  std::optional<std::string> found;
  if (param && g_mime_param_get_encoding_method(param) == GMIME_PARAM_ENCODING_METHOD_RFC2231)
    found = text_or_empty(g_mime_param_get_value(param));
  else if (auto value = raw ? header_text::raw_parameter(raw, name) : std::nullopt)
    found = header_text::parameter_text(*value, declared);
  else if (param)
    found = text_or_empty(g_mime_param_get_value(param));
  if (!found || found->empty())
    if (auto lenient = lenient_extended(raw, name, declared)) return lenient;
  return found;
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

// False for an object without a type (a message, whose type is its top part's).
bool is_type(GMimeObject* object, const char* type, const char* subtype) {
  GMimeContentType* ct = object ? g_mime_object_get_content_type(object) : nullptr;
  return ct && g_mime_content_type_is_type(ct, type, subtype);
}

// "type/subtype"; a Content-Type without subtype, which GMime reads as application/octet-stream, keeps
// its type followed by a slash; one without a type, or whose type and subtype stand apart ("text
// plain"), is not a valid value: text/plain, its parameters (a name) still read. A digest's entry
// without Content-Type is an attached message.
std::string mime_type_of(GMimeObject* part, GMimeObject* parent) {
  const char* raw = raw_header(part, "Content-Type");
  if (!raw) return is_type(parent, "multipart", "digest") ? "message/rfc822" : "application/octet-stream";
  header_text::MediaType written = header_text::media_type(raw);
  // A value without a type (": ; name=x.jpg") is no valid Content-Type: RFC 2045's default.
  if (written.type.empty()) return "text/plain";
  if (!written.subtype && written.type.find_first_of(" \t") != std::string::npos) return "text/plain";
  if (!written.subtype) return util::utf8::lossy(written.type) + "/";
  GMimeContentType* ct = g_mime_object_get_content_type(part);
  return text_or_empty(g_mime_content_type_get_media_type(ct)) + "/" +
         text_or_empty(g_mime_content_type_get_media_subtype(ct));
}

bool is_plain_text(GMimeObject* part) {
  if (is_type(part, "text", "plain")) return true;
  if (!raw_header(part, "Content-Type")) return false;
  // a text type without subtype reads as plain
  const std::string type = mime_type_of(part, nullptr);
  return util::ascii_iequals(type, "text/plain") || util::ascii_iequals(type, "text/");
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

// The leaves of the tree below `object` in the message's order (an attached message is one leaf); with
// `root_first`, the root of a multipart/related (the part its "start" names, else its first) comes
// before the other parts, the order in which the bodies are looked for.
void collect_leaves(GMimeObject* object, GMimeObject* parent, bool root_first, std::vector<Leaf>& out) {
  if (GMIME_IS_MESSAGE_PART(object) || GMIME_IS_PART(object)) {
    out.push_back({object, parent});
    return;
  }
  if (!GMIME_IS_MULTIPART(object)) return;
  GMimeMultipart* multipart = GMIME_MULTIPART(object);
  std::vector<GMimeObject*> children;
  for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) children.push_back(g_mime_multipart_get_part(multipart, i));
  const char* start = root_first && is_type(object, "multipart", "related")
                          ? g_mime_content_type_get_parameter(g_mime_object_get_content_type(object), "start")
                          : nullptr;
  if (start && !normalize_content_id(start).empty()) {
    auto root = std::find_if(children.begin(), children.end(), [&](GMimeObject* child) {
      const char* id = g_mime_object_get_content_id(child);
      return id && normalize_content_id(id) == normalize_content_id(start);
    });
    if (root != children.end()) std::rotate(children.begin(), root, root + 1);
  }
  for (GMimeObject* child : children) collect_leaves(child, object, root_first, out);
}

Walk walk_message(GMimeMessage* message) {
  Walk walk;
  GMimeObject* top = g_mime_message_get_mime_part(message);
  if (!top) return walk;
  collect_leaves(top, GMIME_OBJECT(message), false, walk.leaves);
  std::vector<Leaf> body_order;
  collect_leaves(top, GMIME_OBJECT(message), true, body_order);
  for (const Leaf& leaf : body_order) {
    if (!GMIME_IS_PART(leaf.object) || is_attachment_disposition(leaf.object)) continue;
    GMimePart* part = GMIME_PART(leaf.object);
    if (!walk.html && is_type(leaf.object, "text", "html")) walk.html = part;
    else if (!walk.text && is_plain_text(leaf.object)) walk.text = part;
  }
  return walk;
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

const Layout* layout_of(GMimeMessage* message) {
  return static_cast<const Layout*>(g_object_get_data(G_OBJECT(message), kLayoutKey));
}

// An attached message as it was sent: its part's body, which ends where the parser ended the part. When
// the part's place is not known, GMime's writing of the message it read.
std::string attached_message_bytes(GMimeMessage* message, const Leaf& leaf, std::optional<std::size_t>& offset) {
  auto source = source_of(message);
  const Layout* layout = layout_of(message);
  if (source && layout)
    if (auto it = layout->spans.find(leaf.object); it != layout->spans.end()) {
      const std::size_t begin = layout::body_begin(*source, it->second);
      offset = begin;
      const std::string_view sent = layout->sent ? std::string_view(*layout->sent) : *source;
      return std::string(sent.substr(begin, it->second.end - begin));
    }
  GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(leaf.object));
  if (!inner) return {};
  GMimeStream* sink = g_mime_stream_mem_new();
  g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, sink);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink));
  std::string out(reinterpret_cast<const char*>(bytes->data), bytes->len);
  g_object_unref(sink);
  return out;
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
  return util::ascii_lower(util::trim_white_space(s));
}

namespace {

// Subject, sender, date (without INTERNALDATE) and attachment mark of a parsed message or header block.
void read_summary(EmailSummary& s, GMimeMessage* message, std::optional<std::int64_t> internaldate) {
  const auto declared = declared_charset(message);
  if (auto subject = subject_of(GMIME_OBJECT(message), declared)) s.subject = std::move(*subject);
  std::vector<AddressPair> from = address_list(message, "From", declared);
  if (!from.empty()) {
    const auto& [name, address] = from.front();
    s.from_email = address;
    if (!name.empty()) s.from_name = name;
    else if (!address.empty()) s.from_name = address;
  }
  if (!internaldate) {
    if (auto date = date_of(message)) s.date = *date;
  }
  // GMime moves the Content-* fields of a message to its top-level part.
  GMimeObject* top = g_mime_message_get_mime_part(message);
  if (top && has_header(top, "Content-Type")) {
    GMimeContentType* ct = g_mime_object_get_content_type(top);
    std::string type = text_or_empty(g_mime_content_type_get_media_type(ct));
    std::string subtype = text_or_empty(g_mime_content_type_get_media_subtype(ct));
    s.has_attachments = util::ascii_iequals(type, "multipart") && !util::ascii_iequals(subtype, "alternative");
  }
}

EmailSummary summary_defaults(std::string_view header, std::uint32_t uid, bool seen,
                              std::optional<std::int64_t> internaldate) {
  EmailSummary s;
  s.uid = uid;
  s.is_read = seen;
  s.size = static_cast<std::uint32_t>(std::min<std::size_t>(header.size(), UINT32_MAX));
  s.date = internaldate.value_or(0);
  s.subject = "(无主题)";
  s.from_name = "(未知发件人)";
  return s;
}

// A line of only blanks before the block's empty line.
bool has_blank_line(std::string_view block) {
  for (std::size_t at = 0; at < block.size();) {
    std::size_t nl = block.find('\n', at);
    if (nl == std::string_view::npos) nl = block.size();
    std::string_view line = block.substr(at, nl - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) return false;
    if (line.find_first_not_of(" \t") == std::string_view::npos) return true;
    at = nl + 1;
  }
  return false;
}

}  // namespace

EmailSummary build_summary(std::string_view header, std::uint32_t uid, bool seen,
                           std::optional<std::int64_t> internaldate) {
  EmailSummary s = summary_defaults(header, uid, seen, internaldate);
  ParsedMessage message = parse_bytes(header);
  if (message) read_summary(s, message.get(), internaldate);
  return s;
}

bool summary_needs_message(std::string_view header) {
  // The server folds a line of blanks into the field before it; the message's reading may end the
  // header block there, and the fields after it belong to the body.
  if (has_blank_line(header)) return true;
  // Raw 8-bit text is read by the charset the message declares, which a multipart message names only
  // in its text part (a single part's charset is in the block).
  if (util::is_ascii(header)) return false;
  ParsedMessage message = parse_bytes(header);
  return message && is_type(g_mime_message_get_mime_part(message.get()), "multipart", "*") &&
         !declared_charset(message.get());
}

EmailSummary build_summary_from_message(std::string_view header, std::string_view raw, std::uint32_t uid, bool seen,
                                        std::optional<std::int64_t> internaldate) {
  ParsedMessage message = parse_bytes(raw);
  if (!message) return build_summary(header, uid, seen, internaldate);
  EmailSummary s = summary_defaults(header, uid, seen, internaldate);
  read_summary(s, message.get(), internaldate);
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
  Walk walk = walk_message(message);
  const auto declared = declared_charset(message);
  parts.body_text = part_text(walk.text, declared);
  parts.body_html = part_text(walk.html, declared);
  for (const Leaf& leaf : walk.leaves) {
    GMimeObject* object = leaf.object;
    if (object == GMIME_OBJECT(walk.text) || object == GMIME_OBJECT(walk.html)) continue;
    AttachmentPart a;
    a.part = object;
    a.mime_type = mime_type_of(object, leaf.parent);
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
    a.content = attached_message ? attached_message_bytes(message, leaf, a.offset) : decoded_content(GMIME_PART(object));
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
  const bool disposition_inline =
      d && util::ascii_iequals(text_or_empty(g_mime_content_disposition_get_disposition(d)), "inline");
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
  const CidMentions mentions(util::ascii_lower(parts.body_html), present);
  std::vector<bool> flags;
  for (std::size_t i = 0; i < ids.size(); ++i)
    flags.push_back(is_inline(parts.attachments[i].part, ids[i], mentions));
  return flags;
}

std::string rewrite_cid_links(std::string_view html,
                              const std::map<std::string, std::string>& images) {
  if (html.empty() || images.empty()) return std::string(html);
  const std::string lowered = util::ascii_lower(html);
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
  if (auto date = date_of(message)) d.date = *date;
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
