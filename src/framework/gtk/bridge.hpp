// The page side of IPC and what the native side checks about it. The bridge is a user script that runs at
// document start in the top frame only and defines the frozen `window.__QUILLMERE__` (invoke, listen, emit).
// It posts through the script-message handler "quillmere", whose reply settles the page's promise.
//
// Any frame of the page, cross-origin iframes included, can reach the message handler itself: WebKitGTK
// 4.1 tells the handler neither the frame nor the origin of a message. So each webview's bridge carries
// a random token that only its top-frame script holds (a cross-origin frame cannot read the top frame's
// closures), and every message also states the page address it was posted from, which must be of the
// webview's current origin (a message of a document that is being replaced is refused too).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace quillmere::framework::gtk::bridge {

inline constexpr std::string_view kHandlerName = "quillmere";

// 32 hex digits from the system's random source.
std::string new_token();

// The bridge user script for a webview whose messages carry `token`.
std::string script(std::string_view token);

struct Call {
  std::string command;
  nlohmann::json args;  // an object, array or value; {} when the page gave none
};

// The origin a webview's messages must state: that of its current address `engine_page_url` (the
// engine's spelling); empty when no page there may send any.
std::string message_origin(std::string_view engine_page_url);

// Reads one message of the bridge: the token, the page address and the call `[command, arguments]`
// as JSON, each on its own line. `origin` is the webview's message_origin. Fails with the text that the
// page's promise is rejected with.
Result<Call> read_message(std::string_view text, std::string_view token, std::string_view origin);

// A session window shows shop pages: they may only emit the events the configuration names for them
// (AppContext::remote_page_events), in messages of at most kSessionMessageMax bytes (a cart snapshot,
// debug sample included, stays far below 1 MiB).
inline constexpr std::size_t kSessionMessageMax = 4 * 1024 * 1024;

// Fails with the text the page's promise is rejected with when a session window's page may not make `call`;
// `events` are the events it may emit.
Status check_session_call(const Call& call, std::span<const std::string> events);

// A script for the top frame that hands `event` with its payload (JSON text) to the bridge's listeners.
std::string event_script(std::string_view token, std::string_view event, std::string_view payload_json);

}  // namespace quillmere::framework::gtk::bridge
