// Where the parts of a parsed message lie in its bytes, and the mending of header blocks that the MIME
// parser would misread. The spans follow the parser's own cut (a part ends at the nearest delimiter of
// any enclosing boundary), so bytes taken from a span never reach into a neighbouring part.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

typedef struct _GMimeMessage GMimeMessage;
typedef struct _GMimeObject GMimeObject;

namespace quillmere::email::layout {

// [begin, end) of the bytes: a part's header block and body, without the line break before the
// delimiter that ends it.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Where the header block that starts at span.begin ends (after its empty line); span.end when the span
// holds no empty line.
std::size_t body_begin(std::string_view bytes, Span span);

// The span of every part of the message's multipart tree (the message's top part included; the parts
// inside an attached message are not entered). A part whose place cannot be told for sure (boundaries
// that nest with the same text, a cut the parser made otherwise) has no span.
std::map<GMimeObject*, Span> part_spans(GMimeMessage* message, std::string_view bytes);

// Mends the header block at span.begin, keeping every length: a line of only blanks in it is read as
// Python's email package reads it: as the empty line that ends the block when a body line
// follows, as part of the field before it when another field follows, and skipped when it is the
// block's first line. True when something is to change; the changes are made in `out` (null: only
// tell), which holds the same bytes.
bool mend_header_block(std::string_view bytes, Span span, std::string* out);

}  // namespace quillmere::email::layout
