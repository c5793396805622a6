// MIME rules on GMime: summaries from fetched header blocks, the detail of a whole message with its
// attachment list and inline images embedded as data URLs, the inline-part rule and Content-ID
// normalising. GMime parses the structure; the texts a user reads (subject, display names, file names,
// bodies) are decoded from the raw bytes by header_text and charset. Every function takes bytes and
// never fails on malformed input (fuzzable).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "email/records.hpp"
#include "email/session.hpp"

typedef struct _GMimeMessage GMimeMessage;
typedef struct _GMimeObject GMimeObject;

namespace quillmere::email {

EmailSummary build_summary(std::string_view header, std::uint32_t uid, bool seen,
                           std::optional<std::int64_t> internaldate);
std::vector<EmailSummary> build_summaries(const std::vector<HeaderRecord>& records);
// Whether a fetched header block alone may read differently from the whole message: a line of blanks
// in it (the message's header may end there), or raw 8-bit text and no charset declared in the block.
bool summary_needs_message(std::string_view header);
// The summary with subject, sender, attachment mark (and a date without INTERNALDATE) read from the
// whole message as its detail reads them; size still the header block's. The header block's summary
// when `raw` is no message.
EmailSummary build_summary_from_message(std::string_view header, std::string_view raw, std::uint32_t uid, bool seen,
                                        std::optional<std::int64_t> internaldate);

// Trimmed, leading "<" and trailing ">" removed, trimmed again, ASCII lower-cased.
std::string normalize_content_id(std::string_view content_id);

// A parsed message; null when the bytes are not a message.
struct MessageDeleter {
  void operator()(GMimeMessage* message) const;
};
using ParsedMessage = std::unique_ptr<GMimeMessage, MessageDeleter>;
ParsedMessage parse_message(std::string_view raw);

// One entry of a message's attachment list: the parts that are neither its text nor its HTML body, and
// attached messages (message/rfc822) as one entry each, their own parts not listed.
struct AttachmentPart {
  GMimeObject* part = nullptr;  // owned by the message
  std::string mime_type;
  std::string filename;  // as the message gives it; "attachment" when it gives none
  std::optional<std::string> content_id;
  std::string content;  // decoded bytes; an attached message's bytes as they were sent
  std::optional<std::size_t> offset;  // where an attached message's bytes were cut from the bytes parsed
};

struct MessageParts {
  std::string body_text;
  std::string body_html;
  std::vector<AttachmentPart> attachments;
};
MessageParts message_parts(GMimeMessage* message);

// The inline rule of one part, against the message's ASCII-lowered HTML body.
bool is_inline_part(GMimeObject* part, std::string_view lowered_html);
// The inline rule of every attachment, in order, against the message's HTML body (one pass over it).
std::vector<bool> inline_flags(const MessageParts& parts);

// The detail of a parsed message: headers, bodies, attachment list, cid: links replaced.
EmailDetail build_detail(GMimeMessage* message, std::uint32_t uid);

// The "cid:" links of `html` whose normalised reference is in `images` replaced by its data URL.
std::string rewrite_cid_links(std::string_view html, const std::map<std::string, std::string>& images);

}  // namespace quillmere::email
