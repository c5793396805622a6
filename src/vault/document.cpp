#include "vault/document.hpp"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <iterator>

#include <fmt/format.h>

#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

namespace quillmere::vault {

namespace {

constexpr const char* kEntryRecord = "struct VaultEntry";
constexpr const char* kDataRecord = "struct VaultData";
constexpr std::size_t kEntryFields = 9;
constexpr std::size_t kDataFields = 2;

// The keys of an entry, in field order.
constexpr std::string_view kEntryKeys[kEntryFields] = {"id",  "title", "username", "password", "url",
                                                       "note", "autofilterWindowTitles", "created_at",
                                                       "updated_at"};
constexpr std::string_view kDataKeys[kDataFields] = {"version", "entries"};

// What the value at the reader's position must be.
// Excess: a value beyond the last field of a record written as an array.
enum class Want { Data, EntryList, Entry, Text, TextList, I64, U8, Anything, Excess };

enum class FrameKind { DataObject, DataArray, EntryList, EntryObject, EntryArray, TextList, Skip };

struct Frame {
  FrameKind kind;
  std::size_t count = 0;          // arrays: values read so far
  int field = -1;                 // objects: the field whose value comes next; -2 an unknown key's
  std::uint32_t seen = 0;         // objects: the known fields present
  int skip_depth = 0;             // Skip: open containers of the skipped value
};

std::string_view want_text(Want w) {
  switch (w) {
    case Want::Data: return kDataRecord;
    case Want::EntryList: return "a sequence";
    case Want::Entry: return kEntryRecord;
    case Want::Text: return "a string";
    case Want::TextList: return "a sequence";
    case Want::I64: return "i64";
    case Want::U8: return "u8";
    case Want::Anything:
    case Want::Excess: return "any value";
  }
  return "a value";
}

// The record reader behind both entry points: it checks each value as the strict reader streams it,
// so the first fault in document order ends the read, and stores it straight into the result. Messages
// name kinds, never values: a password must not reach an error text.
class Reader final : public util::strict_json::Events {
 public:
  Reader(std::string_view text, Want root) : text_(text), root_(root) {}

  Result<VaultData> run() {
    util::strict_json::Options options;
    options.max_depth = kMaxJsonDepth;
    auto read = util::strict_json::read(text_, *this, options);
    if (!read) {
      wipe_passwords(data_.entries);
      wipe_passwords_of(entry_);
      return fail(read.error());
    }
    return std::move(data_);
  }

  Status null(util::strict_json::Position) override { return scalar("null"); }
  Status boolean(bool value, util::strict_json::Position) override {
    return scalar(value ? "boolean `true`" : "boolean `false`");
  }

  Status number(std::string_view token, util::strict_json::Position) override {
    Want w = want();
    if (w == Want::Excess) return too_many();
    if (w == Want::Anything) return value_done();
    if (token.find_first_of(".eE") != std::string_view::npos) return type_error("floating point", w);
    if (w == Want::I64) {
      auto v = util::strict_json::to_signed(token, INT64_MIN, INT64_MAX);
      if (!v) return fail(util::strict_json::out_of_range(token, "i64"));
      int i = field_index(stack_.back());
      if (i == 7) entry_.created_at = *v;
      if (i == 8) entry_.updated_at = *v;
      return value_done();
    }
    if (w == Want::U8) {
      auto v = util::strict_json::to_unsigned(token, 255);
      if (!v) return fail(util::strict_json::out_of_range(token, "u8"));
      data_.version = static_cast<std::uint8_t>(*v);
      return value_done();
    }
    return type_error("integer", w);
  }

  Status string(std::string& value, util::strict_json::Position) override {
    Want w = want();
    if (w == Want::Excess) return too_many();
    if (w == Want::Anything) return value_done();
    if (w != Want::Text) return type_error("string", w);
    Frame& top = stack_.back();
    if (top.kind == FrameKind::TextList) {
      entry_.autofilter_window_titles.push_back(value);
    } else if (std::string* field = text_field(field_index(top))) {
      *field = value;
    }
    if (!value.empty()) sodium_memzero(value.data(), value.size());
    return value_done();
  }

  Status begin_object(util::strict_json::Position) override {
    Want w = want();
    switch (w) {
      case Want::Excess: return too_many();
      case Want::Anything: return open_skip();
      case Want::Data: stack_.push_back({FrameKind::DataObject}); return {};
      case Want::Entry: entry_ = {}; stack_.push_back({FrameKind::EntryObject}); return {};
      default: return type_error("map", w);
    }
  }

  Status key(std::string& name, util::strict_json::Position) override {
    Frame& top = stack_.back();
    if (top.kind == FrameKind::Skip) return {};
    top.field = -2;
    if (top.kind == FrameKind::EntryObject) {
      for (std::size_t i = 0; i < kEntryFields; ++i)
        if (name == kEntryKeys[i]) top.field = static_cast<int>(i);
    } else {
      for (std::size_t i = 0; i < kDataFields; ++i)
        if (name == kDataKeys[i]) top.field = static_cast<int>(i);
    }
    if (top.field >= 0) top.seen |= 1u << top.field;
    return {};
  }

  Status end_object(util::strict_json::Position) override {
    Frame& top = stack_.back();
    if (top.kind == FrameKind::Skip) return close_skip();
    if (top.kind == FrameKind::DataObject) {
      if (!(top.seen & 1u)) return fail("missing field `version`");
    } else {
      for (std::size_t i = 0; i < 2; ++i)
        if (!(top.seen & (1u << i))) return fail(fmt::format("missing field `{}`", kEntryKeys[i]));
    }
    return close_record();
  }

  Status begin_array(util::strict_json::Position) override {
    Want w = want();
    switch (w) {
      case Want::Excess: return too_many();
      case Want::Anything: return open_skip();
      case Want::Data: stack_.push_back({FrameKind::DataArray}); return {};
      case Want::EntryList: stack_.push_back({FrameKind::EntryList}); return {};
      case Want::Entry: entry_ = {}; stack_.push_back({FrameKind::EntryArray}); return {};
      case Want::TextList:
        entry_.autofilter_window_titles.clear();
        stack_.push_back({FrameKind::TextList});
        return {};
      default: return type_error("sequence", w);
    }
  }

  Status end_array(util::strict_json::Position) override {
    Frame& top = stack_.back();
    switch (top.kind) {
      case FrameKind::Skip: return close_skip();
      case FrameKind::DataArray:
        if (top.count < 1) return fail(fmt::format("invalid length {}, expected {} with 2 elements", top.count, kDataRecord));
        return close_record();
      case FrameKind::EntryArray:
        if (top.count < 2) return fail(fmt::format("invalid length {}, expected {} with 9 elements", top.count, kEntryRecord));
        return close_record();
      default:
        stack_.pop_back();
        return value_done();
    }
  }

 private:
  static void wipe_passwords_of(VaultEntry& e) {
    if (!e.password.empty()) sodium_memzero(e.password.data(), e.password.size());
  }

  Status type_error(std::string_view found, Want w) {
    return fail(fmt::format("invalid type: {}, expected {}", found, want_text(w)));
  }
  Status scalar(std::string_view found) {
    Want w = want();
    if (w == Want::Excess) return too_many();
    if (w == Want::Anything) return value_done();
    return type_error(found, w);
  }

  Status too_many() const {
    return fail(fmt::format("invalid length {}, expected fewer elements in array", stack_.back().count + 1));
  }

  static int field_index(const Frame& f) {
    if (f.kind == FrameKind::EntryArray || f.kind == FrameKind::DataArray) return static_cast<int>(f.count);
    return f.field;
  }

  std::string* text_field(int index) {
    switch (index) {
      case 0: return &entry_.id;
      case 1: return &entry_.title;
      case 2: return &entry_.username;
      case 3: return &entry_.password;
      case 4: return &entry_.url;
      case 5: return &entry_.note;
      default: return nullptr;
    }
  }

  // What the next value must be, from the innermost open container; Excess when an array record is full.
  Want want() const {
    if (stack_.empty()) return root_;
    const Frame& top = stack_.back();
    switch (top.kind) {
      case FrameKind::Skip: return Want::Anything;
      case FrameKind::EntryList: return Want::Entry;
      case FrameKind::TextList: return Want::Text;
      case FrameKind::DataObject:
      case FrameKind::DataArray: {
        int i = field_index(top);
        if (i == 0) return Want::U8;
        if (i == 1) return Want::EntryList;
        return top.kind == FrameKind::DataArray ? Want::Excess : Want::Anything;  // else an unknown key's value
      }
      case FrameKind::EntryObject:
      case FrameKind::EntryArray: {
        int i = field_index(top);
        if (i >= 0 && i <= 5) return Want::Text;
        if (i == 6) return Want::TextList;
        if (i == 7 || i == 8) return Want::I64;
        return top.kind == FrameKind::EntryArray ? Want::Excess : Want::Anything;
      }
    }
    return Want::Anything;
  }

  // A complete value was read at the top of the stack.
  Status value_done() {
    if (stack_.empty()) return {};
    Frame& top = stack_.back();
    switch (top.kind) {
      case FrameKind::Skip: break;
      case FrameKind::DataArray:
      case FrameKind::EntryArray:
      case FrameKind::EntryList:
      case FrameKind::TextList: ++top.count; break;
      default: top.field = -1; break;
    }
    return {};
  }

  Status open_skip() {
    if (!stack_.empty() && stack_.back().kind == FrameKind::Skip) {
      ++stack_.back().skip_depth;
    } else {
      Frame f{FrameKind::Skip};
      f.skip_depth = 1;
      stack_.push_back(std::move(f));
    }
    return {};
  }
  Status close_skip() {
    if (--stack_.back().skip_depth > 0) return {};
    stack_.pop_back();
    return value_done();
  }

  // An entry or the document ended: hand it to its container.
  Status close_record() {
    FrameKind kind = stack_.back().kind;
    stack_.pop_back();
    if (kind == FrameKind::EntryObject || kind == FrameKind::EntryArray) {
      data_.entries.push_back(std::move(entry_));
      entry_ = {};
    }
    return value_done();
  }

  std::string_view text_;
  Want root_;
  std::vector<Frame> stack_;
  VaultData data_{0, {}};
  VaultEntry entry_;
};

}  // namespace

void append_json_string(std::string& out, std::string_view text) { util::strict_json::append_string(out, text); }

void VaultEntry::serialize(std::string& out) const {
  const auto text = [&](std::string_view key, const std::string& value) {
    out += '"';
    out += key;
    out += "\":";
    append_json_string(out, value);
    out += ',';
  };
  out += '{';
  text("id", id);
  text("title", title);
  text("username", username);
  text("password", password);
  text("url", url);
  text("note", note);
  out += "\"autofilterWindowTitles\":[";
  for (std::size_t i = 0; i < autofilter_window_titles.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, autofilter_window_titles[i]);
  }
  out += "],";
  fmt::format_to(std::back_inserter(out), "\"created_at\":{},\"updated_at\":{}}}", created_at, updated_at);
}

Result<std::vector<VaultEntry>> VaultEntry::deserialize(std::string_view text) {
  auto read = Reader(text, Want::EntryList).run();
  if (!read) return fail(read.error());
  return std::move(read->entries);
}

Result<std::string> serialize_vault_data(const std::vector<VaultEntry>& entries) {
  std::string out = "{\"version\":1,\"entries\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    entries[i].serialize(out);
  }
  out += "]}";
  return out;
}

Result<VaultData> read_vault_document(std::string_view text) {
  auto read = Reader(text, Want::Data).run();
  if (!read) return fail("vault:json:" + read.error());
  if (read->version != kVaultVersion) {
    wipe_passwords(read->entries);
    return fail(fmt::format("vault:json:整库版本 {} 不受支持（当前支持 {}）", read->version, kVaultVersion));
  }
  return read;
}

void wipe_passwords(std::vector<VaultEntry>& entries) {
  for (auto& e : entries)
    if (!e.password.empty()) sodium_memzero(e.password.data(), e.password.size());
}

}  // namespace quillmere::vault
