#include "framework/gtk/bridge.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

#include "framework/origins.hpp"
#include "framework/panic.hpp"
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
  var parse = JSON.parse, stringify = JSON.stringify;
  var P = Promise;
  var listeners = new Map();
  var nextId = 1;

  function errorText(e) {
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function invoke(cmd, args) {
    var text;
    try {
      text = stringify({
        token: TOKEN,
        href: String(window.location.href),
        cmd: String(cmd),
        args: args === undefined ? {} : args
      });
    } catch (e) {
      return P.reject(errorText(e));
    }
    return post(text).then(function (answer) {
      return typeof answer === 'string' ? parse(answer) : null;
    }, function (e) {
      throw errorText(e);
    });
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

constexpr std::string_view kRefused = "IPC message refused: it did not come from the window's own page";

std::string js_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string new_token() {
  std::array<unsigned char, 16> bytes{};
  QM_ASSERT(RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1, "the system random source failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string script(std::string_view token) {
  std::string out(kScript);
  static constexpr std::string_view kMark = "@TOKEN@";
  out.replace(out.find(kMark), kMark.size(), token);
  return out;
}

Result<Call> read_message(std::string_view text, std::string_view token, std::string_view engine_page_url) {
  auto parsed = strict_json::parse_value(text);
  if (!parsed || !parsed->is_object()) return fail("invalid IPC message");
  nlohmann::json& message = *parsed;
  const auto given = message.find("token");
  if (given == message.end() || !given->is_string() || token.empty()) return fail(std::string(kRefused));
  const auto& given_token = given->get_ref<const std::string&>();
  if (given_token.size() != token.size() || CRYPTO_memcmp(given_token.data(), token.data(), token.size()) != 0)
    return fail(std::string(kRefused));

  const std::string page_origin = origins::origin_of(engine_page_url);
  // The engine never loads the program's spelling of the patch origin; a page there is no patch.
  if (page_origin == origins::kPatchProgramOrigin) return fail(std::string(kRefused));
  const auto href = message.find("href");
  if (href == message.end() || !href->is_string()) return fail(std::string(kRefused));
  if (origins::origin_of(href->get_ref<const std::string&>()) != page_origin) return fail(std::string(kRefused));

  const auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
    return fail("invalid IPC message: no command");
  Call call;
  call.command = cmd->get<std::string>();
  if (auto args = message.find("args"); args != message.end() && !args->is_null())
    call.args = std::move(*args);
  else
    call.args = nlohmann::json::object();
  return call;
}

std::string event_script(std::string_view token, std::string_view event, std::string_view payload_json) {
  return "window.__QUILLMERE_DISPATCH__ && window.__QUILLMERE_DISPATCH__(" + js_string(token) + "," +
         js_string(event) + "," + js_string(payload_json) + ");";
}

}  // namespace quillmere::framework::gtk::bridge
