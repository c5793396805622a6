#include "vault/document.hpp"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <iterator>
#include <limits>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quillmere::vault {

namespace {

using json = nlohmann::json;

constexpr const char* kEntryRecord = "struct VaultEntry";
constexpr const char* kDataRecord = "struct VaultData";
constexpr std::size_t kEntryFields = 9;
constexpr std::size_t kDataFields = 2;

// The keys of an entry, in field order.
constexpr std::string_view kEntryKeys[kEntryFields] = {"id",  "title", "username", "password", "url",
                                                       "note", "autofilterWindowTitles", "created_at",
                                                       "updated_at"};
constexpr std::string_view kDataKeys[kDataFields] = {"version", "entries"};

// Hands the lexer one byte at a time and keeps count of how many it has taken, so a SAX event knows
// where in the text it stands.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, const char* base, std::size_t* consumed) : p_(p), base_(base), consumed_(consumed) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    if (consumed_) *consumed_ = static_cast<std::size_t>(p_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }

 private:
  const char* p_ = nullptr;
  const char* base_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

// What the value at the reader's position must be.
enum class Want { Data, EntryList, Entry, Text, TextList, I64, U8, Anything };

enum class FrameKind { DataObject, DataArray, EntryList, EntryObject, EntryArray, TextList, Skip };

struct Frame {
  FrameKind kind;
  std::size_t count = 0;          // arrays: values read so far
  int field = -1;                 // objects: the field whose value comes next; -2 an unknown key's
  std::uint32_t seen = 0;         // objects: the known fields present
  std::set<std::string, std::less<>> keys;  // objects: every key so far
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
    case Want::Anything: return "any value";
  }
  return "a value";
}

// The record reader behind both entry points. Values are stored straight into the result; the first
// fault is kept and ends the parse.
class Reader final : public json::json_sax_t {
 public:
  Reader(std::string_view text, Want root) : text_(text), root_(root) {}

  Result<VaultData> run() {
    CountingIterator first(text_.data(), text_.data(), &consumed_);
    CountingIterator last(text_.data() + text_.size(), text_.data(), nullptr);
    bool ok = false;
    try {
      ok = json::sax_parse(first, last, this, json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception& e) {
      // The parser reports through parse_error; anything else is unexpected but must not escape.
      if (!error_) error_ = here(fmt::format("reader fault: {}", e.what()));
    }
    if (!ok || error_) {
      wipe_passwords(data_.entries);
      wipe_passwords_of(entry_);
      return fail(error_ ? *error_ : here("invalid JSON"));
    }
    return std::move(data_);
  }

  // ---- SAX events ----
  bool null() override { return scalar_type_error("null"); }
  bool boolean(bool value) override { return scalar_type_error(value ? "boolean `true`" : "boolean `false`"); }
  bool binary(binary_t&) override { return scalar_type_error("byte array"); }

  bool number_integer(number_integer_t value) override {  // negative integers only
    Want w = want();
    if (w == Want::Anything) return value_done();
    if (w == Want::I64) return store_integer(value);
    if (w == Want::U8) return fault(fmt::format("invalid value: integer `{}`, expected u8", value));
    return type_error("integer", w);
  }

  bool number_unsigned(number_unsigned_t value) override {
    Want w = want();
    if (w == Want::Anything) return value_done();
    if (w == Want::I64) {
      if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fault(fmt::format("invalid value: integer `{}`, expected i64", value));
      return store_integer(static_cast<std::int64_t>(value));
    }
    if (w == Want::U8) {
      if (value > 255) return fault(fmt::format("invalid value: integer `{}`, expected u8", value));
      data_.version = static_cast<std::uint8_t>(value);
      return value_done();
    }
    return type_error("integer", w);
  }

  bool number_float(number_float_t, const string_t&) override { return scalar_type_error("floating point"); }

  bool string(string_t& value) override {
    Want w = want();
    if (w == Want::Anything) return value_done();
    if (w != Want::Text) return type_error("string", w);
    Frame& top = stack_.back();
    if (top.kind == FrameKind::TextList) {
      entry_.autofilter_window_titles.push_back(std::move(value));
    } else {
      std::string* field = text_field(field_index(top));
      if (field) *field = std::move(value);
    }
    if (!value.empty()) sodium_memzero(value.data(), value.size());
    return value_done();
  }

  bool start_object(std::size_t) override {
    if (!enter()) return false;
    Want w = want();
    if (error_) return false;
    switch (w) {
      case Want::Anything: return open_skip();
      case Want::Data: stack_.push_back({FrameKind::DataObject}); return true;
      case Want::Entry: entry_ = {}; stack_.push_back({FrameKind::EntryObject}); return true;
      default: return type_error("map", w);
    }
  }

  bool key(string_t& name) override {
    Frame& top = stack_.back();
    if (top.kind == FrameKind::Skip) return true;
    if (top.keys.contains(name)) return fault(fmt::format("duplicate field `{}`", name));
    top.keys.insert(name);
    top.field = -2;
    if (top.kind == FrameKind::EntryObject) {
      for (std::size_t i = 0; i < kEntryFields; ++i)
        if (name == kEntryKeys[i]) top.field = static_cast<int>(i);
    } else {
      for (std::size_t i = 0; i < kDataFields; ++i)
        if (name == kDataKeys[i]) top.field = static_cast<int>(i);
    }
    if (top.field >= 0) top.seen |= 1u << top.field;
    return true;
  }

  bool end_object() override {
    --depth_;
    Frame& top = stack_.back();
    if (top.kind == FrameKind::Skip) return close_skip();
    if (top.kind == FrameKind::DataObject) {
      if (!(top.seen & 1u)) return fault("missing field `version`");
    } else {
      for (std::size_t i = 0; i < 2; ++i)
        if (!(top.seen & (1u << i))) return fault(fmt::format("missing field `{}`", kEntryKeys[i]));
    }
    return close_record();
  }

  bool start_array(std::size_t) override {
    if (!enter()) return false;
    Want w = want();
    if (error_) return false;
    switch (w) {
      case Want::Anything: return open_skip();
      case Want::Data: stack_.push_back({FrameKind::DataArray}); return true;
      case Want::EntryList: stack_.push_back({FrameKind::EntryList}); return true;
      case Want::Entry: entry_ = {}; stack_.push_back({FrameKind::EntryArray}); return true;
      case Want::TextList:
        entry_.autofilter_window_titles.clear();
        stack_.push_back({FrameKind::TextList});
        return true;
      default: return type_error("sequence", w);
    }
  }

  bool end_array() override {
    --depth_;
    Frame& top = stack_.back();
    switch (top.kind) {
      case FrameKind::Skip: return close_skip();
      case FrameKind::DataArray:
        if (top.count < 1) return fault(fmt::format("invalid length {}, expected {} with 2 elements", top.count, kDataRecord));
        return close_record();
      case FrameKind::EntryArray:
        if (top.count < 2) return fault(fmt::format("invalid length {}, expected {} with 9 elements", top.count, kEntryRecord));
        return close_record();
      default:
        stack_.pop_back();
        return value_done();
    }
  }

  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) override {
    consumed_ = position;
    if (error_) return false;
    std::string what = ex.what();
    if (root_done_) {
      error_ = here("trailing characters");
    } else if (what.find("unexpected end of input") != std::string::npos) {
      error_ = here(fmt::format("EOF while parsing {}", eof_context()));
    } else {
      // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ... - ...; last read: '...'"
      std::size_t colon = what.find(": ");
      std::string message = colon == std::string::npos ? what : what.substr(colon + 2);
      const std::string echoed = "; last read: '" + last_token + "'";
      if (std::size_t at = message.find(echoed); at != std::string::npos) message.erase(at, echoed.size());
      error_ = here(message);
    }
    sodium_memzero(what.data(), what.size());
    return false;
  }

 private:
  static void wipe_passwords_of(VaultEntry& e) {
    if (!e.password.empty()) sodium_memzero(e.password.data(), e.password.size());
  }

  std::pair<std::size_t, std::size_t> line_column() const {
    std::size_t line = 1, column = 0;
    const std::size_t end = std::min(consumed_, text_.size());
    for (std::size_t i = 0; i < end; ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) {
        ++column;
      }
    }
    return {line, column};
  }
  std::string here(std::string_view message) const {
    auto [line, column] = line_column();
    return fmt::format("{} at line {} column {}", message, line, column);
  }
  bool fault(std::string_view message) {
    if (!error_) error_ = here(message);
    return false;
  }
  bool type_error(std::string_view found, Want w) {
    return fault(fmt::format("invalid type: {}, expected {}", found, want_text(w)));
  }
  bool scalar_type_error(std::string_view found) {
    Want w = want();
    if (w == Want::Anything) return value_done();
    return type_error(found, w);
  }

  std::string_view eof_context() const {
    if (stack_.empty()) return "a value";
    switch (stack_.back().kind) {
      case FrameKind::DataObject:
      case FrameKind::EntryObject: return "an object";
      case FrameKind::Skip: return "a value";
      default: return "a list";
    }
  }

  bool enter() {
    if (++depth_ > kMaxJsonDepth) return fault("recursion limit exceeded");
    return true;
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

  // What the next value must be, from the innermost open container.
  Want want() {
    if (error_) return Want::Anything;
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
        if (top.kind == FrameKind::DataArray) {
          (void)fault(fmt::format("invalid length {}, expected fewer elements in array", top.count + 1));
          return Want::Anything;
        }
        return Want::Anything;  // an unknown key's value
      }
      case FrameKind::EntryObject:
      case FrameKind::EntryArray: {
        int i = field_index(top);
        if (i >= 0 && i <= 5) return Want::Text;
        if (i == 6) return Want::TextList;
        if (i == 7 || i == 8) return Want::I64;
        if (top.kind == FrameKind::EntryArray) {
          (void)fault(fmt::format("invalid length {}, expected fewer elements in array", top.count + 1));
          return Want::Anything;
        }
        return Want::Anything;
      }
    }
    return Want::Anything;
  }

  bool store_integer(std::int64_t value) {
    int i = field_index(stack_.back());
    if (i == 7) entry_.created_at = value;
    if (i == 8) entry_.updated_at = value;
    return value_done();
  }

  // A complete value was read at the top of the stack.
  bool value_done() {
    if (error_) return false;
    if (stack_.empty()) {
      root_done_ = true;
      return true;
    }
    Frame& top = stack_.back();
    switch (top.kind) {
      case FrameKind::Skip: break;
      case FrameKind::DataArray:
      case FrameKind::EntryArray:
      case FrameKind::EntryList:
      case FrameKind::TextList: ++top.count; break;
      default: top.field = -1; break;
    }
    return true;
  }

  bool open_skip() {
    if (!stack_.empty() && stack_.back().kind == FrameKind::Skip) {
      ++stack_.back().skip_depth;
    } else {
      Frame f{FrameKind::Skip};
      f.skip_depth = 1;
      stack_.push_back(std::move(f));
    }
    return true;
  }
  bool close_skip() {
    if (--stack_.back().skip_depth > 0) return true;
    stack_.pop_back();
    return value_done();
  }

  // An entry or the document ended: hand it to its container.
  bool close_record() {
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
  std::size_t consumed_ = 0;
  int depth_ = 0;
  bool root_done_ = false;
  std::vector<Frame> stack_;
  std::optional<std::string> error_;
  VaultData data_{0, {}};
  VaultEntry entry_;
};

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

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
