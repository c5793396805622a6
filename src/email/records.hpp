// The records the e-mail commands answer with, and their compact JSON forms (keys in a fixed order).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "email/wire.hpp"

namespace quillmere::email {

using ojson = nlohmann::ordered_json;

// Plain value records that carry message lists, message details, folder synchronisation and
// connection tests from the mail operations to the front end. Their to_json overloads fix the key
// names and order, and the containers are converted element by element.
struct EmailSummary {
  std::uint32_t uid = 0;
  std::string subject;
  std::string from_name;
  std::string from_email;
  std::int64_t date = 0;
  bool is_read = false;
  bool has_attachments = false;
  std::uint32_t size = 0;
  std::string preview;
};

struct AttachmentInfo {
  std::uint32_t index = 0;
  std::string filename;
  std::string mime_type;
  std::uint32_t size = 0;
  bool is_inline = false;
};

using AddressPair = std::pair<std::string, std::string>;  // display name, address

// Each address pair in `to` and `cc` becomes a two-element JSON array, not an object with named
// keys.
struct EmailDetail {
  std::uint32_t uid = 0;
  std::string subject;
  std::string from_name;
  std::string from_email;
  std::vector<AddressPair> to;
  std::vector<AddressPair> cc;
  std::int64_t date = 0;
  std::string body_text;
  std::string body_html;
  std::vector<AttachmentInfo> attachments;
};

struct FlagChange {
  std::uint32_t uid = 0;
  bool is_read = false;
};

struct MessagePage {
  std::vector<EmailSummary> messages;
  std::uint32_t total = 0;
  bool has_more = false;
};

// New mail and read-state changes travel in separate lists: a new message as a full summary, a
// change as just a UID and its flag.
struct SyncResult {
  bool rebuilt = false;
  std::uint32_t uidvalidity = 0;
  std::uint32_t uidnext = 0;
  std::uint32_t exists = 0;
  std::vector<EmailSummary> new_messages;
  std::vector<FlagChange> flag_changes;
};

struct TestConnectionResult {
  // Starts as true, so code that reports a failure through this record has to clear it.
  bool success = true;
  std::string message;
  std::uint32_t folder_count = 0;
};

ojson to_json(const EmailSummary& s);
ojson to_json(const AttachmentInfo& a);
ojson to_json(const EmailDetail& d);
ojson to_json(const FolderInfo& f);
ojson to_json(const FlagChange& f);
ojson to_json(const MessagePage& p);
ojson to_json(const SyncResult& r);
ojson to_json(const TestConnectionResult& r);
// Gives a bare JSON array, without a wrapping object or a count.
ojson to_json(const std::vector<FolderInfo>& folders);

// Newest first: date descending, equal dates by the larger UID; stable.
void sort_newest_first(std::vector<EmailSummary>& summaries);

}  // namespace quillmere::email
