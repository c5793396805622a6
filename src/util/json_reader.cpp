/*
 * Parses JSON text strictly and hands its values, in order, to an Events sink, or collects them
 * into a Node tree. A Reader drives nlohmann's SAX parser over an iterator that advances a Cursor
 * as bytes are taken; the callbacks use this shared cursor to give values and faults their line
 * and column. The first fault, from the parser or the sink, is stored, and returning false from
 * the callback ends the parse. For a tree, TreeBuilder is the sink and keeps unfinished containers
 * on a stack. Numbers travel as their source text, and separate functions convert them later with
 * range checks.
 */
#include "util/json_reader.hpp"

#include <string.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quillmere::util::strict_json {

namespace {

using json = nlohmann::json;

// Only the four bytes JSON counts as white space; isspace would also take form feed and vertical
// tab and depends on the locale.
bool is_json_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Where the lexer stands: bytes taken, the position after the last one and before it, and whether it
// has looked past the end. A number is only known to end when the byte after it was taken (or the end
// seen), so its own end is one byte back unless the end was reached.
struct Cursor {
  std::size_t offset = 0;
  Position now, before;
  bool reached_end = false;

  void take(char c) {
    // Only one step back is kept, which is enough because a number is ended by a single byte of
    // look-ahead.
    before = now;
    if (c == '\n') {
      ++now.line;
      // Zero, so that the first character of the new line becomes column 1.
      now.column = 0;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      // Continuation bytes (10xxxxxx) are not counted, so columns are code points: the two bytes
      // of "é" move the column by one, the offset by two.
      ++now.column;
    }
    ++offset;
  }
};

// Copies share one Cursor through the pointer, so the count goes on whichever copy the parser
// advances. A byte is counted when it is stepped over, not when it is looked at.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, Cursor* cursor) : p_(p), cursor_(cursor) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    if (cursor_) cursor_->take(*p_);
    ++p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const {
    const bool same = p_ == other.p_;
    // Only the left operand's cursor is marked. The end iterator carries none, so the running
    // iterator has to stand on the left of the comparison.
    if (same && cursor_) cursor_->reached_end = true;
    return same;
  }

 private:
  const char* p_ = nullptr;
  Cursor* cursor_ = nullptr;
};

// Recounts from the start of the text, which is affordable because it is done for faults only. The
// result is the position of the last byte counted: for "a\nb" and offset 3 it is column 1 of the
// second line. An offset past the end stops at the end.
Position position_of(std::string_view text, std::size_t offset) {
  Cursor c;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) c.take(text[i]);
  return c.now;
}

// The parser's message, without the token it quotes, as one of the reader's own texts.
std::string translate(std::string_view what, std::string_view eof_context) {
  const auto has = [&](std::string_view part) { return what.find(part) != std::string_view::npos; };
  // The order of these tests matters, as one message can hold several of the phrases: "while
  // parsing array - unexpected end of input" must be reported as an EOF, not as a missing comma.
  // The tests for a cause therefore precede those for the place.
  if (has("unexpected end of input") || has("missing closing quote")) return fmt::format("EOF while parsing {}", eof_context);
  if (has("control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
  if (has("ill-formed UTF-8")) return "invalid utf-8 in a string";
  if (has("surrogate U+D800..U+DBFF")) return "lone leading surrogate in hex escape";
  if (has("surrogate U+DC00..U+DFFF")) return "lone trailing surrogate in hex escape";
  if (has("must be followed by 4 hex digits") || has("after backslash")) return "invalid escape";
  if (has("invalid number")) return "invalid number";
  if (has("invalid literal") || has("invalid BOM")) return "expected value";
  if (has("while parsing object key")) return "key must be a string";
  if (has("while parsing object separator")) return "expected `:`";
  if (has("while parsing object -")) return "expected `,` or `}`";
  if (has("while parsing array")) return "expected `,` or `]`";
  return "expected value";
}

class Reader final : public json::json_sax_t {
 public:
  Reader(std::string_view text, Events& events, const Options& options)
      : text_(text), events_(events), options_(options) {}

  Status run() {
    // The parser would skip a UTF-8 byte order mark without a word, so it is refused before
    // parsing starts.
    if (text_.starts_with("\xEF\xBB\xBF")) return fail("expected value" + at(Position{1, 1}));
    CountingIterator first(text_.data(), &cursor_);
    CountingIterator last(text_.data() + text_.size(), nullptr);
    bool ok = false;
    try {
      ok = json::sax_parse(first, last, this, json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception&) {
      // Faults arrive through parse_error; anything else (memory) must not escape either.
      if (!fault_) fault_ = "reader fault" + at(cursor_.now);
    }
    // Checked before `ok`, since a stored fault says more than the parser's bare false.
    if (fault_) return fail(std::move(*fault_));
    if (!ok) return fail("expected value" + at(cursor_.now));
    // The parser takes a NUL byte for the end of input, so whatever follows one was never read.
    if (trailing_start() < text_.size()) return fail(trailing_fault());
    return {};
  }

  bool null() override { return scalar(events_.null(cursor_.now), cursor_.now); }
  bool boolean(bool value) override { return scalar(events_.boolean(value, cursor_.now), cursor_.now); }
  // The converted value is ignored and the digits are taken from the text instead. An integer too
  // large for 64 bits arrives at number_float, with its text as the token.
  bool number_integer(number_integer_t) override { return integer(); }
  bool number_unsigned(number_unsigned_t) override { return integer(); }
  bool number_float(number_float_t, const string_t& token) override {
    const Position end = number_end();
    return scalar(events_.number(token, end), end);
  }
  bool string(string_t& value) override { return scalar(events_.string(value, cursor_.now), cursor_.now); }
  bool binary(binary_t&) override { return fault("expected value", cursor_.now); }

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }

  bool key(string_t& name) override {
    Frame& top = frames_.back();
    // The name is recorded before the event below, because the sink may move the string away, as
    // TreeBuilder does. In an object where repeats are allowed, a second "a" fails to insert but
    // still goes to the sink.
    if (!top.keys.insert(name).second && !top.repeats_allowed)
      return fault(fmt::format("duplicate field `{}`", name), cursor_.now);
    // Needed only by pointer(), which is not called when no place allows repeats, so the copy is
    // saved then.
    if (!options_.repeats_allowed_in.empty()) top.last_key = name;
    return check(events_.key(name, cursor_.now), cursor_.now);
  }

  bool end_object() override { return close(true); }
  bool end_array() override { return close(false); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    // The first fault stands; a later one would only be its consequence.
    if (fault_) return false;
    std::string what = ex.what();
    // Once the root value is complete, whatever the parser objects to is extra text, so its own
    // message does not matter.
    if (root_done_) {
      fault_ = trailing_fault();
    } else {
      // The parser counts the end of input as a step, so for a text cut short its position can lie
      // one past the last byte; hence the min.
      fault_ = translate(what, eof_context(what)) + at(position_of(text_, std::min(position, text_.size())));
    }
    // The message quotes the bytes last read, which may be part of a secret.
    if (!what.empty()) explicit_bzero(what.data(), what.size());
    return false;
  }

 private:
  // The first byte after the value and its white space.
  std::size_t trailing_start() const {
    std::size_t i = root_end_;
    while (i < text_.size() && is_json_space(text_[i])) ++i;
    return i;
  }
  // Named at that byte, counted in.
  std::string trailing_fault() const {
    // For "1 x" root_end_ is 1 and the x is at offset 2, so three bytes are counted and the
    // position is that of the x itself.
    return "trailing characters" + at(position_of(text_, std::min(trailing_start() + 1, text_.size())));
  }

  // One open container. `keys` serves the duplicate check; `count` and `last_key` tell pointer()
  // which child is being read.
  struct Frame {
    bool object = false;
    bool repeats_allowed = false;
    std::size_t count = 0;  // arrays: values so far
    std::set<std::string, std::less<>> keys;
    std::string last_key;
  };

  // Without the step back, a number followed by a newline would be placed on the next line.
  Position number_end() const { return cursor_.reached_end ? cursor_.now : cursor_.before; }

  bool integer() {
    // An integer token is "-" and digits only: step back over them from its end.
    std::size_t end = cursor_.reached_end ? cursor_.offset : cursor_.offset - 1;
    // In "[-12,3]" the comma has been taken when this runs, so the offset is 5 and `end` is 4. The
    // walk goes back over "2", "1" and "-" to 1, which gives the token "-12".
    std::size_t start = end;
    while (start > 0 && ((text_[start - 1] >= '0' && text_[start - 1] <= '9') || text_[start - 1] == '-')) {
      --start;
      if (text_[start] == '-') break;
    }
    const Position at_end = number_end();
    return scalar(events_.number(text_.substr(start, end - start), at_end), at_end, end);
  }

  bool fault(std::string message, Position where) {
    // Returning false makes the parser stop, and run() then finds the stored text. An error from
    // the sink gets its position added here too.
    if (!fault_) fault_ = std::move(message) + at(where);
    return false;
  }
  bool check(const Status& status, Position where) { return status ? true : fault(status.error(), where); }

  // A whole value has been read at the innermost open container.
  void value_done(std::size_t end_offset) {
    // No open container means that the value was the root. root_end_ then marks where the check
    // for trailing text begins.
    if (frames_.empty()) {
      root_done_ = true;
      root_end_ = end_offset;
    } else if (!frames_.back().object) {
      ++frames_.back().count;
    }
  }

  bool scalar(const Status& status, Position where) { return scalar(status, where, cursor_.offset); }
  bool scalar(const Status& status, Position where, std::size_t end_offset) {
    // The event has already run when its status arrives here; a value the sink refused is not
    // counted.
    if (!check(status, where)) return false;
    value_done(end_offset);
    return true;
  }

  // The path of the container about to open: inside {"a":[0,{ the frames give "/a" and then "/1",
  // as one element is already done. The root's path is the empty string.
  std::string pointer() const {
    std::string out;
    for (const Frame& f : frames_) out += f.object ? "/" + f.last_key : fmt::format("/{}", f.count);
    return out;
  }

  bool open(bool object) {
    const Position where = cursor_.now;
    // Tested before the push, so with a max_depth of 2 "[[" is accepted and the third bracket
    // refused. This also bounds the stack of frames.
    if (frames_.size() >= static_cast<std::size_t>(options_.max_depth)) return fault("recursion limit exceeded", where);
    Frame frame;
    frame.object = object;
    if (object && !options_.repeats_allowed_in.empty()) {
      // Taken before the new frame is pushed, or the path would include the new object's own,
      // still empty key.
      const std::string here = pointer();
      frame.repeats_allowed = std::ranges::find(options_.repeats_allowed_in, here) != options_.repeats_allowed_in.end();
    }
    frames_.push_back(std::move(frame));
    return check(object ? events_.begin_object(where) : events_.begin_array(where), where);
  }

  bool close(bool object) {
    const Position where = cursor_.now;
    // Popped first, so that value_done below counts this container as a value of its parent, or as
    // the root.
    frames_.pop_back();
    if (!check(object ? events_.end_object(where) : events_.end_array(where), where)) return false;
    // A closing bracket is complete in itself and needs no look-ahead, so the offset is exactly
    // the container's end.
    value_done(cursor_.offset);
    return true;
  }

  std::string_view eof_context(std::string_view what) const {
    // Tested first, since a string cut short inside an object should be named as the string.
    // Otherwise the innermost open container decides: {"a":[1 gives "a list".
    if (what.find("missing closing quote") != std::string_view::npos) return "a string";
    if (frames_.empty()) return "a value";
    return frames_.back().object ? "an object" : "a list";
  }

  std::string_view text_;
  Events& events_;
  const Options& options_;
  Cursor cursor_;
  std::vector<Frame> frames_;
  bool root_done_ = false;
  std::size_t root_end_ = 0;
  std::optional<std::string> fault_;
};

// Builds the tree from the events: open containers on a stack, each attached to its parent when it ends.
class TreeBuilder final : public Events {
 public:
  // Empties the builder, so it is to be called once, after a read that succeeded.
  Node take_root() { return std::move(root_); }

  Status null(Position at) override { return attach(leaf(Node::Kind::Null, at)); }
  Status boolean(bool value, Position at) override {
    Node node = leaf(Node::Kind::Bool, at);
    node.boolean = value;
    return attach(std::move(node));
  }
  Status number(std::string_view token, Position at) override {
    Node node = leaf(Node::Kind::Number, at);
    node.text = std::string(token);
    return attach(std::move(node));
  }
  Status string(std::string& value, Position at) override {
    Node node = leaf(Node::Kind::String, at);
    // Takes over the parser's buffer instead of copying it, which the non-const reference allows.
    node.text = std::move(value);
    return attach(std::move(node));
  }
  Status begin_object(Position) override {
    // The start position is not kept; close() fills in the end, which type_error reports.
    open_.push_back(leaf(Node::Kind::Object, {}));
    return {};
  }
  Status key(std::string& name, Position) override {
    // `keys` and `items` run in parallel: the key is added here and its value by a later attach,
    // so keys[i] belongs to items[i]. In between, `keys` is one longer.
    open_.back().keys.push_back(std::move(name));
    return {};
  }
  Status end_object(Position at) override { return close(at); }
  Status begin_array(Position) override {
    open_.push_back(leaf(Node::Kind::Array, {}));
    return {};
  }
  Status end_array(Position at) override { return close(at); }

 private:
  static Node leaf(Node::Kind kind, Position at) {
    Node node;
    node.kind = kind;
    node.end = at;
    return node;
  }
  Status attach(Node node) {
    // An empty stack means that the finished node is the root; otherwise it goes to the innermost
    // open container.
    if (open_.empty())
      root_ = std::move(node);
    else
      open_.back().items.push_back(std::move(node));
    return {};
  }
  Status close(Position at) {
    // Moved out and popped before attach, which would otherwise put the node into itself instead
    // of its parent.
    Node node = std::move(open_.back());
    open_.pop_back();
    node.end = at;
    return attach(std::move(node));
  }

  std::vector<Node> open_;
  Node root_;
};

}  // namespace

std::string at(Position position) { return fmt::format(" at line {} column {}", position.line, position.column); }

Status read(std::string_view text, Events& events, const Options& options) {
  return Reader(text, events, options).run();
}

Result<Node> read_tree(std::string_view text, const Options& options) {
  TreeBuilder builder;
  // On a fault the partly built tree is dropped with the builder, and the caller gets only the
  // error.
  if (auto read_ok = read(text, builder, options); !read_ok) return std::unexpected(read_ok.error());
  return builder.take_root();
}

const Node* Node::member(std::string_view key) const {
  // A linear search that returns the first match, so the earlier value of a repeated key wins. A
  // node without keys gives null. The pointer leads into `items` and lasts only as long as they
  // are unchanged.
  for (std::size_t i = 0; i < keys.size() && i < items.size(); ++i)
    if (keys[i] == key) return &items[i];
  return nullptr;
}

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return fmt::format("boolean `{}`", node.boolean);
    case Node::Kind::String: return fmt::format("string \"{}\"", node.text);
    case Node::Kind::Number: return fmt::format("{} `{}`", node.is_integer() ? "integer" : "floating point", node.text);
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "value";
}

std::string type_error(const Node& node, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}{}", describe(node), expected, at(node.end));
}

std::expected<std::int64_t, IntegerFault> to_signed(std::string_view token, std::int64_t min, std::int64_t max) {
  // Judged by spelling, not value: "1.0" and "1e3" are NotInteger although both are whole numbers.
  if (token.find_first_of(".eE") != std::string_view::npos) return std::unexpected(IntegerFault::NotInteger);
  std::int64_t v = 0;
  auto r = std::from_chars(token.data(), token.data() + token.size(), v);
  // The whole token must be used up, so an empty one or one with characters left over is
  // OutOfRange too, like "300" with a max of 255 or a number beyond 64 bits.
  if (r.ec != std::errc() || r.ptr != token.data() + token.size() || v < min || v > max)
    return std::unexpected(IntegerFault::OutOfRange);
  return v;
}

std::expected<std::uint64_t, IntegerFault> to_unsigned(std::string_view token, std::uint64_t max) {
  if (token.find_first_of(".eE") != std::string_view::npos) return std::unexpected(IntegerFault::NotInteger);
  std::uint64_t v = 0;
  // Any minus sign is refused, so "-0" is OutOfRange here while to_signed reads it as 0.
  if (token.starts_with('-')) return std::unexpected(IntegerFault::OutOfRange);
  auto r = std::from_chars(token.data(), token.data() + token.size(), v);
  if (r.ec != std::errc() || r.ptr != token.data() + token.size() || v > max)
    return std::unexpected(IntegerFault::OutOfRange);
  return v;
}

std::string out_of_range(std::string_view token, std::string_view expected) {
  return fmt::format("invalid value: integer `{}`, expected {}", token, expected);
}

}  // namespace quillmere::util::strict_json
