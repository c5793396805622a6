// Part spans and header-block mending over GMime's tree.
#include "email/layout.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace quillmere::email::layout {

namespace {

struct Line {
  std::size_t begin;
  std::size_t end;   // before the line break
  std::size_t next;  // after the line break; the limit when there is none
};

Line line_at(std::string_view s, std::size_t at, std::size_t limit) {
  const std::size_t nl = s.find('\n', at);
  if (nl == std::string_view::npos || nl >= limit) return {at, limit, limit};
  return {at, nl, nl + 1};
}

std::string_view text_of(std::string_view s, const Line& line) {
  std::string_view t = s.substr(line.begin, line.end - line.begin);
  if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
  return t;
}

bool blanks_only(std::string_view t) {
  return !t.empty() && t.find_first_not_of(" \t") == std::string_view::npos;
}

// A line Python's email package takes as part of a header block: a field name and colon, a fold, or an
// mbox "From " line.
bool field_line(std::string_view t) {
  if (t.starts_with("From ") || (!t.empty() && (t[0] == ' ' || t[0] == '\t'))) return true;
  for (char c : t) {
    if (c == ':') return true;
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7E) return false;
  }
  return false;
}

enum class Delimiter { None, Open, Close };

// As the parser tests a line against a boundary: "--", the boundary, an optional "--", then only blanks.
Delimiter delimiter(std::string_view line, std::string_view boundary) {
  if (!line.starts_with("--") || line.substr(2, boundary.size()) != boundary) return Delimiter::None;
  std::string_view rest = line.substr(2 + boundary.size());
  const bool close = rest.starts_with("--");
  if (close) rest.remove_prefix(2);
  if (rest.find_first_not_of(" \t\r") != std::string_view::npos) return Delimiter::None;
  return close ? Delimiter::Close : Delimiter::Open;
}

// Parts between the delimiters of `boundary` in `body`, each without the line break before the
// delimiter that ends it; a part never closed runs to the body's end. The parser makes no part of a
// delimiter followed at once by the next (not even a line break between them), nor of one at the end.
struct Segment {
  Span span;
  std::size_t delimiter;  // where the next delimiter starts (or the body's end)
};

std::vector<Segment> segments(std::string_view s, Span body, std::string_view boundary) {
  std::vector<Segment> out;
  std::optional<std::size_t> open;
  for (std::size_t at = body.begin; at < body.end;) {
    const Line line = line_at(s, at, body.end);
    const Delimiter kind = delimiter(s.substr(line.begin, line.end - line.begin), boundary);
    if (kind != Delimiter::None) {
      if (open && line.begin > *open) {
        std::size_t end = line.begin;
        if (end > *open && s[end - 1] == '\n') --end;
        if (end > *open && s[end - 1] == '\r') --end;
        out.push_back({{*open, end}, line.begin});
      }
      open.reset();
      if (kind == Delimiter::Close) break;
      open = line.next;
    }
    at = line.next;
  }
  if (open && body.end > *open) out.push_back({{*open, body.end}, body.end});
  return out;
}

// The first and last byte the parser read into each object below `object` (its headers' offsets and
// its contents' bounds, attached messages entered): a span that does not hold them is not the parser's.
using Extents = std::map<GMimeObject*, std::pair<gint64, gint64>>;

std::optional<std::pair<gint64, gint64>> extent(GMimeObject* object, Extents& out) {
  if (!object) return std::nullopt;
  std::optional<std::pair<gint64, gint64>> e;
  auto add = [&](gint64 from, gint64 to) {
    if (from < 0 || to < from) return;
    e = e ? std::pair(std::min(e->first, from), std::max(e->second, to)) : std::pair(from, to);
  };
  auto merge = [&](GMimeObject* child) {
    if (auto c = extent(child, out)) add(c->first, c->second);
  };
  auto headers = [&](GMimeObject* o) {
    if (GMimeHeaderList* list = g_mime_object_get_header_list(o))
      for (int i = 0; i < g_mime_header_list_get_count(list); ++i) {
        const gint64 at = g_mime_header_get_offset(g_mime_header_list_get_header_at(list, i));
        add(at, at);
      }
  };
  headers(object);
  if (GMIME_IS_PART(object))
    if (GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(object)))
      if (GMimeStream* stream = g_mime_data_wrapper_get_stream(wrapper)) add(stream->bound_start, stream->bound_end);
  if (GMIME_IS_MESSAGE_PART(object))
    if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object))) {
      headers(GMIME_OBJECT(inner));
      merge(g_mime_message_get_mime_part(inner));
    }
  if (GMIME_IS_MULTIPART(object))
    for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(object)); ++i)
      merge(g_mime_multipart_get_part(GMIME_MULTIPART(object), i));
  if (e) out[object] = *e;
  return e;
}

// A boundary that repeats within its own multipart (an attached message's included): the parser gives
// the delimiters to the innermost, a cut this reading does not follow.
bool boundary_repeats(GMimeObject* object, std::vector<std::string>& path) {
  if (GMIME_IS_MESSAGE_PART(object)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    GMimeObject* top = inner ? g_mime_message_get_mime_part(inner) : nullptr;
    return top && boundary_repeats(top, path);
  }
  if (!GMIME_IS_MULTIPART(object)) return false;
  GMimeMultipart* multipart = GMIME_MULTIPART(object);
  const char* b = g_mime_multipart_get_boundary(multipart);
  if (b && std::find(path.begin(), path.end(), b) != path.end()) return true;
  if (b) path.emplace_back(b);
  bool repeats = false;
  for (int i = 0; !repeats && i < g_mime_multipart_get_count(multipart); ++i)
    repeats = boundary_repeats(g_mime_multipart_get_part(multipart, i), path);
  if (b) path.pop_back();
  return repeats;
}

void place(GMimeObject* object, Span span, std::string_view s, const Extents& extents,
           std::map<GMimeObject*, Span>& out) {
  out[object] = span;
  if (!GMIME_IS_MULTIPART(object)) return;
  GMimeMultipart* multipart = GMIME_MULTIPART(object);
  const char* boundary = g_mime_multipart_get_boundary(multipart);
  if (!boundary) return;
  const std::vector<Segment> parts = segments(s, {body_begin(s, span), span.end}, boundary);
  const int count = g_mime_multipart_get_count(multipart);
  if (parts.size() != static_cast<std::size_t>(count)) return;
  for (int i = 0; i < count; ++i) {
    GMimeObject* child = g_mime_multipart_get_part(multipart, i);
    // empty contents after the empty line that ends a header stand at the delimiter's line break
    const Segment& part = parts[static_cast<std::size_t>(i)];
    if (auto it = extents.find(child); it != extents.end())
      if (it->second.first < static_cast<gint64>(part.span.begin) || it->second.second > static_cast<gint64>(part.delimiter))
        return;
  }
  for (int i = 0; i < count; ++i)
    place(g_mime_multipart_get_part(multipart, i), parts[static_cast<std::size_t>(i)].span, s, extents, out);
}

}  // namespace

std::size_t body_begin(std::string_view bytes, Span span) {
  for (std::size_t at = span.begin; at < span.end;) {
    const Line line = line_at(bytes, at, span.end);
    if (line.next == span.end && line.end == span.end) return span.end;  // no line break: still the header
    if (text_of(bytes, line).empty()) return line.next;
    at = line.next;
  }
  return span.end;
}

std::map<GMimeObject*, Span> part_spans(GMimeMessage* message, std::string_view bytes) {
  std::map<GMimeObject*, Span> out;
  GMimeObject* top = g_mime_message_get_mime_part(message);
  std::vector<std::string> path;
  if (!top || boundary_repeats(top, path)) return out;
  Extents extents;
  extent(top, extents);
  place(top, {0, bytes.size()}, bytes, extents, out);
  return out;
}

bool mend_header_block(std::string_view bytes, Span span, std::string* out) {
  auto write = [&](std::size_t at, std::string_view with) {
    if (out) std::copy(with.begin(), with.end(), out->begin() + static_cast<std::ptrdiff_t>(at));
  };
  bool changed = false;
  std::optional<std::size_t> previous_break;  // where the line break of the block's previous line starts
  for (std::size_t at = span.begin; at < span.end;) {
    const Line line = line_at(bytes, at, span.end);
    const std::string_view text = text_of(bytes, line);
    if (line.next == line.end || text.empty()) break;  // the last line, or the empty line that ends the block
    const std::size_t line_break = line.begin + text.size();
    if (!blanks_only(text)) {
      previous_break = line_break;
      at = line.next;
      continue;
    }
    const Line next = line_at(bytes, line.next, span.end);
    const std::string_view after = text_of(bytes, next);
    const bool field = field_line(after);
    if (!previous_break) {
      // Python skips it; the parser takes no block that starts so: the field after it moves up and
      // the blanks and line break go to that field's end
      if (!field || after[0] == ' ' || after[0] == '\t' || next.next == next.end) return changed;
      std::string moved(after);
      moved.append(line.next - line.begin, ' ');
      moved.append(bytes.substr(next.begin + after.size(), next.next - next.begin - after.size()));
      write(line.begin, moved);
      changed = true;
      previous_break = next.next - (next.next - next.begin - after.size());
      at = next.next;
      continue;
    }
    changed = true;
    if (field || after.empty()) {
      // a fold of the field before it: that field's line break becomes blanks
      write(*previous_break, std::string(line.begin - *previous_break, ' '));
      previous_break = line_break;
      at = line.next;
      continue;
    }
    // a body line follows: the blanks go before the field's line break, which leaves the empty line
    std::string region(text);
    region.append(bytes.substr(*previous_break, line.begin - *previous_break));
    region.append(bytes.substr(line_break, line.next - line_break));
    write(*previous_break, region);
    return changed;
  }
  return changed;
}

}  // namespace quillmere::email::layout
