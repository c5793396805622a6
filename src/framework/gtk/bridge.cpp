/*
 * Carries calls from a page's script to the native side as text messages, and events back as
 * scripts. A webview's token comes from new_token, goes into the page through script, and must be
 * handed unchanged to read_message and event_script. read_message tests the token and the stated
 * address, the latter against the result of message_origin, before it looks at the call, so text
 * that fails either test is never read as JSON. check_session_call then narrows an already read
 * call for session windows. The functions keep no state between calls.
 */
#include "framework/gtk/bridge.hpp"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <optional>

#include "framework/origins.hpp"
#include "framework/panic.hpp"
#include "util/ascii.hpp"
#include "util/strict_json.hpp"

namespace quillmere::framework::gtk::bridge {

namespace {

// The page-side bridge. @TOKEN@ is replaced per webview. Everything it relies on is captured before any
// page script runs, so a page that replaces window.webkit or JSON later does not change the bridge.
constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, '__QUILLMERE__')) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.quillmere;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var TOKEN = '@TOKEN@';
  // The page's address never changes origin within a document (history and hash changes keep it), and
  // the native side checks only its origin: read once.
  var HEAD = TOKEN + '\n' + String(window.location.href) + '\n';
  var parse = JSON.parse, stringify = JSON.stringify;
  var P = Promise;
  var listeners = new Map();
  var nextId = 1;

  function errorText(e) {
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function settle(answer) {
    // A JSON text, or null, true or false as themselves (the commonest answers, no text to parse).
    if (typeof answer === 'string') return parse(answer);
    return answer === true || answer === false ? answer : null;
  }

  function refuse(e) {
    throw errorText(e);
  }

  // The message: the token, the page address and the call as JSON, one line each (an address has no
  // line break), so the native side reads as JSON only the call itself.
  function invoke(cmd, args) {
    var text;
    try {
      text = HEAD + stringify([String(cmd), args === undefined ? {} : args]);
    } catch (e) {
      return P.reject(errorText(e));
    }
    return post(text).then(settle, refuse);
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return P.reject('the event handler must be a function');
    var name = String(event);
    var id = nextId++;
    listeners.set(id, { event: name, handler: handler });
    return invoke('plugin:event|listen', { event: name, target: { kind: 'Any' }, handler: id }).then(function () {
      return function unlisten() {
        if (!listeners.delete(id)) return P.resolve();
        return invoke('plugin:event|unlisten', { event: name, eventId: id });
      };
    }, function (e) {
      listeners.delete(id);
      throw e;
    });
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: String(event), payload: payload === undefined ? null : payload })
      .then(function () {});
  }

  function dispatch(token, event, payloadText) {
    if (token !== TOKEN) return;
    var payload = parse(payloadText);
    listeners.forEach(function (entry) {
      if (entry.event !== event) return;
      try {
        entry.handler({ event: event, payload: payload });
      } catch (e) {
        console.error(e);
      }
    });
  }

  Object.defineProperty(window, '__QUILLMERE__', {
    value: Object.freeze({ invoke: invoke, listen: listen, emit: emit }),
    writable: false, enumerable: false, configurable: false
  });
  Object.defineProperty(window, '__QUILLMERE_DISPATCH__', {
    value: dispatch, writable: false, enumerable: false, configurable: false
  });
})();
)JS";

// The same text serves a wrong token, a missing line and a foreign origin, so the rejected promise
// does not tell which test failed.
constexpr std::string_view kRefused = "IPC message refused: it did not come from the window's own page";

std::string js_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// 16 bytes give 32 lower-case hex digits. That alphabet has no quote, backslash or line break,
// which both the script's string literal and the first line of a message depend on.
std::string new_token() {
  // The kernel's source directly: the TLS library's generator would start that whole library at start-up.
  std::array<unsigned char, 16> bytes{};
  // getrandom may deliver fewer bytes than asked for, so each round continues where the last one
  // stopped: after 10 bytes the next asks for 6 at offset 10.
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too: it would leave `got` unchanged and the loop would not end.
    QM_ASSERT(n > 0, "the system random source failed");
    got += static_cast<std::size_t>(n);
  }
  return util::hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Only the first mark is replaced, and kScript holds just one. The token lands between single
// quotes without escaping, so it must be plain text such as new_token makes.
std::string script(std::string_view token) {
  std::string out(kScript);
  static constexpr std::string_view kMark = "@TOKEN@";
  out.replace(out.find(kMark), kMark.size(), token);
  return out;
}

// An empty result works as a refusal in advance, because read_message fails every message whose
// expected origin is empty.
std::string message_origin(std::string_view engine_page_url) {
  std::string origin = origins::origin_of(engine_page_url);
  // The engine never loads the program's spelling of the patch origin; a page there is no patch.
  if (origin == origins::kPatchProgramOrigin) return {};
  return origin;
}

namespace {

// The call `[command, arguments]`: the command a string that is not empty, the arguments any value
// (built as they are read), nothing after them.
class CallEvents final : public util::strict_json::Events {
 public:
  // Set for `[]`, `[""]` and `[5,{}]`, but not for `["a",{},1]`, where the command was fine and a
  // later item was refused. read_message picks its error text by it.
  bool no_command = false;  // the first item is missing, empty or not a string
  std::string command;

  bool complete() const { return closed_ && !command.empty(); }
  // `["a"]` and `["a",null]` both give {}. The done() test covers the first, where the builder has
  // received nothing to take.
  nlohmann::json take_args() {
    nlohmann::json out = args_.done() ? args_.take() : nlohmann::json();
    return out.is_null() ? nlohmann::json::object() : std::move(out);
  }

  // The handlers for plain values ask slot() exactly once each, since asking also counts the item.
  Status null(util::strict_json::Position at) override {
    return slot() == Slot::Args ? args_.null(at) : refuse();
  }
  Status boolean(bool value, util::strict_json::Position at) override {
    return slot() == Slot::Args ? args_.boolean(value, at) : refuse();
  }
  Status number(std::string_view token, util::strict_json::Position at) override {
    return slot() == Slot::Args ? args_.number(token, at) : refuse();
  }
  Status string(std::string& value, util::strict_json::Position at) override {
    // Kept in a variable because a second slot() call would count this string again and take the
    // command for the arguments.
    const Slot to = slot();
    if (to == Slot::Args) return args_.string(value, at);
    if (to != Slot::Command || value.empty()) return refuse();
    command = std::move(value);
    return {};
  }
  Status begin_object(util::strict_json::Position at) override {
    if (slot() != Slot::Args) return refuse();
    // While the depth is above zero, slot() answers Args without counting, so nested values are
    // not taken for items of the call. For `["a",{"b":[1]}]` the depth goes 1, 2, 1, 0 and items_
    // stays at 2.
    ++args_depth_;
    return args_.begin_object(at);
  }
  // Needs no slot test: begin_object refuses objects outside the arguments, so a key can only
  // belong to them.
  Status key(std::string& name, util::strict_json::Position at) override { return args_.key(name, at); }
  Status end_object(util::strict_json::Position at) override {
    --args_depth_;
    return args_.end_object(at);
  }
  Status begin_array(util::strict_json::Position at) override {
    // The first array is the call itself and is not passed to the builder; later ones are argument
    // data.
    if (!opened_) {
      opened_ = true;
      return {};
    }
    if (slot() != Slot::Args) return refuse();
    ++args_depth_;
    return args_.begin_array(at);
  }
  Status end_array(util::strict_json::Position at) override {
    // The depth tells the end of an array inside the arguments from the end of the call, which
    // alone sets closed_.
    if (args_depth_ > 0) {
      --args_depth_;
      return args_.end_array(at);
    }
    if (items_ == 0) no_command = true;
    closed_ = true;
    return {};
  }

 private:
  enum class Slot { Command, Args, None };
  // Where a value that begins now belongs. A first item that is not the command ends the read.
  Slot slot() {
    if (args_depth_ > 0) return Slot::Args;
    if (!opened_) return Slot::None;
    // The count rises even for an item that is then refused; refuse() relies on this to see that
    // it was the first one.
    switch (items_++) {
      case 0: return Slot::Command;
      case 1: return Slot::Args;
      default: return Slot::None;
    }
  }
  Status refuse() {
    if (items_ == 1 && command.empty()) no_command = true;
    return fail("not a call");
  }

  bool opened_ = false, closed_ = false;
  int items_ = 0;       // the call's items begun so far
  int args_depth_ = 0;  // containers open inside the arguments
  util::strict_json::ValueBuilder args_;
};

// The shape of most calls, `["name",{}]` with a name of printable ASCII without escapes, read without
// the JSON reader: for exactly these texts it answers what that reader would.
std::optional<std::string_view> plain_call_without_args(std::string_view call) {
  static constexpr std::string_view kHead = "[\"", kTail = "\",{}]";
  // The head has 2 characters and the tail 5, so more than 7 means a name of at least one.
  // `["ping",{}]` has 11 and yields the 4 from index 2, while `["",{}]` goes to the full reader
  // and fails there as having no command.
  if (call.size() <= kHead.size() + kTail.size() || !call.starts_with(kHead) || !call.ends_with(kTail))
    return std::nullopt;
  const std::string_view name = call.substr(kHead.size(), call.size() - kHead.size() - kTail.size());
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // An inner quote means the text has another shape, as in `["a",1,"b",{}]`, which also has the
    // right head and tail. Escapes and non-ASCII bytes are left to the full reader as well.
    if (byte < 0x20 || byte > 0x7E || c == '"' || c == '\\') return std::nullopt;
  }
  return name;
}

}  // namespace

Result<Call> read_message(std::string_view text, std::string_view token, std::string_view origin) {
  // The order matters: the size test keeps the index and the comparison within the text, and an
  // empty token would otherwise match any message that starts with a line break. CRYPTO_memcmp
  // takes the same time wherever the first difference lies.
  if (token.empty() || text.size() <= token.size() || text[token.size()] != '\n' ||
      CRYPTO_memcmp(text.data(), token.data(), token.size()) != 0)
    return fail(std::string(kRefused));
  text.remove_prefix(token.size() + 1);
  const std::size_t line_end = text.find('\n');
  // Without the npos test, line_end + 1 would wrap to 0 below and the address line would be read
  // as part of the call.
  if (line_end == std::string_view::npos || origin.empty() || !origins::has_origin(text.substr(0, line_end), origin))
    return fail(std::string(kRefused));

  const std::string_view call = text.substr(line_end + 1);
  if (auto name = plain_call_without_args(call)) return Call{std::string(*name), nlohmann::json::object()};
  CallEvents events;
  auto read_ok = util::strict_json::read(call, events);
  // Tested before read_ok, because a refused first item also makes the read fail and would
  // otherwise get the general text.
  if (events.no_command) return fail("invalid IPC message: no command");
  if (!read_ok || !events.complete()) return fail("invalid IPC message");
  return Call{std::move(events.command), events.take_args()};
}

Status check_session_call(const Call& call, std::span<const std::string> events) {
  static constexpr std::string_view kEmit = "plugin:event|emit";
  if (call.command != kEmit) return fail("IPC message refused: a shop page may only emit its page events");
  // end() stands for both arguments that are no object and an object without "event", so both end
  // in the refusal below.
  const auto event = call.args.is_object() ? call.args.find("event") : call.args.end();
  // Names must match exactly, case included, and an empty list refuses every event. The payload is
  // not looked at here.
  if (event != call.args.end() && event->is_string())
    for (const auto& name : events)
      if (event->get_ref<const std::string&>() == name) return {};
  return fail("IPC message refused: a shop page may only emit its page events");
}

// The `&&` makes the script do nothing in a document where the bridge did not install itself. The
// payload travels as a string that dispatch parses, not as script source: {"n":1} is passed as
// "{\"n\":1}".
std::string event_script(std::string_view token, std::string_view event, std::string_view payload_json) {
  return "window.__QUILLMERE_DISPATCH__ && window.__QUILLMERE_DISPATCH__(" + js_string(token) + "," +
         js_string(event) + "," + js_string(payload_json) + ");";
}

}  // namespace quillmere::framework::gtk::bridge
