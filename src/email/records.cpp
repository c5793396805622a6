// JSON forms of the e-mail records.
#include "email/records.hpp"

#include <algorithm>

namespace quillmere::email {

// Turns each record into an ordered JSON object, writing the keys in the order of the assignments,
// which is therefore the order in the output. Records that hold lists call array_of, which picks
// the matching to_json overload by element type. Sorting the summaries is a separate step that the
// conversions do not perform.
ojson to_json(const EmailSummary& s) {
  ojson o = ojson::object();
  o["uid"] = s.uid;
  o["subject"] = s.subject;
  o["from_name"] = s.from_name;
  o["from_email"] = s.from_email;
  o["date"] = s.date;
  o["is_read"] = s.is_read;
  o["has_attachments"] = s.has_attachments;
  o["size"] = s.size;
  o["preview"] = s.preview;
  return o;
}

ojson to_json(const AttachmentInfo& a) {
  ojson o = ojson::object();
  o["index"] = a.index;
  o["filename"] = a.filename;
  o["mime_type"] = a.mime_type;
  o["size"] = a.size;
  o["is_inline"] = a.is_inline;
  return o;
}

namespace {
// Starts from an explicit array, so an empty list gives [] and not null. The inner array() is
// explicit as well, because nlohmann can read nested brace lists of string pairs as an object. One
// recipient becomes ["name","address"].
ojson pairs(const std::vector<AddressPair>& list) {
  ojson out = ojson::array();
  for (const auto& [name, address] : list) out.push_back(ojson::array({name, address}));
  return out;
}
// A new element type needs a to_json overload in its own namespace, where argument-dependent
// lookup finds it.
template <class T>
ojson array_of(const std::vector<T>& items) {
  ojson out = ojson::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}
}  // namespace

ojson to_json(const EmailDetail& d) {
  ojson o = ojson::object();
  o["uid"] = d.uid;
  o["subject"] = d.subject;
  o["from_name"] = d.from_name;
  o["from_email"] = d.from_email;
  o["to"] = pairs(d.to);
  o["cc"] = pairs(d.cc);
  o["date"] = d.date;
  o["body_text"] = d.body_text;
  o["body_html"] = d.body_html;
  o["attachments"] = array_of(d.attachments);
  return o;
}

ojson to_json(const FolderInfo& f) {
  ojson o = ojson::object();
  o["name"] = f.name;
  o["path"] = f.path;
  return o;
}

ojson to_json(const FlagChange& f) {
  ojson o = ojson::object();
  o["uid"] = f.uid;
  o["is_read"] = f.is_read;
  return o;
}

ojson to_json(const MessagePage& p) {
  ojson o = ojson::object();
  o["messages"] = array_of(p.messages);
  o["total"] = p.total;
  o["has_more"] = p.has_more;
  return o;
}

ojson to_json(const SyncResult& r) {
  ojson o = ojson::object();
  o["rebuilt"] = r.rebuilt;
  o["uidvalidity"] = r.uidvalidity;
  o["uidnext"] = r.uidnext;
  o["exists"] = r.exists;
  o["new_messages"] = array_of(r.new_messages);
  o["flag_changes"] = array_of(r.flag_changes);
  return o;
}

ojson to_json(const TestConnectionResult& r) {
  ojson o = ojson::object();
  o["success"] = r.success;
  o["message"] = r.message;
  o["folder_count"] = r.folder_count;
  return o;
}

ojson to_json(const std::vector<FolderInfo>& folders) { return array_of(folders); }

void sort_newest_first(std::vector<EmailSummary>& summaries) {
  // Both comparisons are strict, as the sort requires. Given (date 200, uid 5), (200, 9) and (300,
  // 1), the order becomes uid 1, 9, 5.
  std::stable_sort(summaries.begin(), summaries.end(), [](const EmailSummary& a, const EmailSummary& b) {
    if (a.date != b.date) return a.date > b.date;
    return a.uid > b.uid;
  });
}

}  // namespace quillmere::email
