// The one strict JSON reader. It lexes with nlohmann's SAX parser and adds what the program's records
// need: every object key at most once at every depth, a depth limit, nothing but JSON white space around
// the one value (no byte-order mark), strings that are well-formed UTF-8, and the line and column of the
// first fault in every error ("... at line L column C"). The reader's own error texts quote no value (a
// repeated key is named), so a secret in a damaged file never reaches a message through them.
//
// A reader either streams the events (`read` with an `Events`, for records that must check types as they
// come, like the vault) or takes the whole tree (`read_tree`). Both are pure: bytes in, a Result out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace quillmere::util::strict_json {

struct Position {
  std::size_t line = 1, column = 0;  // column: characters since the line began
};

struct Options {
  int max_depth = 128;  // open objects and arrays at once
  // JSON pointers of objects (such as "/files") whose repeated keys are passed on, not refused.
  std::vector<std::string> repeats_allowed_in;
};

// What a streaming reader is told. Each answer is nothing or the fault (without its position: the
// reader appends the place of the event). Positions are just after the token.
class Events {
 public:
  virtual ~Events() = default;
  virtual Status null(Position at) = 0;
  virtual Status boolean(bool value, Position at) = 0;
  // The number as written: "-12", "1.5e3"; integral tokens have no ".", "e" or "E".
  virtual Status number(std::string_view token, Position at) = 0;
  // The decoded text; the reader may take it (move or wipe it).
  virtual Status string(std::string& value, Position at) = 0;
  virtual Status begin_object(Position at) = 0;
  virtual Status key(std::string& name, Position at) = 0;
  virtual Status end_object(Position at) = 0;
  virtual Status begin_array(Position at) = 0;
  virtual Status end_array(Position at) = 0;
};

// Reads exactly one JSON value from `text`, passing its events on. The first fault (the reader's or an
// event's) ends the read.
Status read(std::string_view text, Events& events, const Options& options = {});

// " at line L column C".
std::string at(Position position);

struct Node {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a string's value, or a number's token as written
  std::vector<std::string> keys;  // an object's keys, in document order; `items` holds their values
  std::vector<Node> items;        // an array's values, or an object's values beside `keys`
  Position end;                   // just after the value

  bool is_integer() const { return kind == Kind::Number && text.find_first_of(".eE") == std::string::npos; }
  // An object's value under `key` (the first, where repeats are allowed), or null.
  const Node* member(std::string_view key) const;
};

Result<Node> read_tree(std::string_view text, const Options& options = {});

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Node& node);

// "invalid type: {describe}, expected {expected} at line L column C".
std::string type_error(const Node& node, std::string_view expected);

// An integer token (as `Events::number` passes it) read into a range.
enum class IntegerFault {
  NotInteger,  // a fraction or an exponent
  OutOfRange,
};
std::expected<std::int64_t, IntegerFault> to_signed(std::string_view token, std::int64_t min, std::int64_t max);
std::expected<std::uint64_t, IntegerFault> to_unsigned(std::string_view token, std::uint64_t max);
// "invalid value: integer `N`, expected {expected}".
std::string out_of_range(std::string_view token, std::string_view expected);

}  // namespace quillmere::util::strict_json
