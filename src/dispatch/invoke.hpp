// The IPC dispatcher: every program command (names not beginning "plugin:") arrives here from our own
// content. Each module registers its commands once, into the registry the process entry builds before
// the app is built; a command declares its parameters, and the dispatcher decodes them from the call's
// JSON object before the handler runs, so a missing or mistyped argument never reaches a handler.
// Synchronous commands run inline on the main thread; asynchronous ones run as a detached task on the
// app's runtime, where they are decoded, run and answered. An asynchronous command declared blocking
// (file and network I/O) is decoded, run and answered by one task on the blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/panic.hpp"
#include "framework/runtime.hpp"
#include "util/result.hpp"

namespace quillmere::dispatch {

enum class Run { Sync, Async };

enum class ArgType {
  String,
  Bool,
  U16,
  U32,
  U64,
  I64,
  Number,       // any JSON number, read as a double
  StringArray,
  Array,        // any JSON array; the element check, if any, is the parameter's `refine`
  Any,          // any JSON value (null included, when required)
  Object,       // a JSON object; its fields are the owning command's business (`refine`)
  State,        // an object of the typed state registry, not read from the body
};

// The decoder's name of a type, as it appears in type errors ("a string", "u32", ...).
std::string_view expected_text(ArgType type);

struct Param {
  std::string key;
  ArgType type = ArgType::Any;
  bool optional = false;  // absent or null: not given
  // State parameters: whether the object is registered in the app.
  std::function<bool(const framework::App&)> state_registered;
  // A further check of a value that has the right JSON type; answers the reason when it is refused.
  std::function<std::optional<std::string>(const nlohmann::json&)> refine;
};

Param required(std::string key, ArgType type);
Param optional(std::string key, ArgType type);

// The state parameter of a command: the registered T, named "state" in error texts. The handler reaches
// the object through `call.app().state<T>()`; it is known to be there once decoding passed.
template <class T>
Param state() {
  Param p;
  p.key = "state";
  p.type = ArgType::State;
  p.state_registered = [](const framework::App& app) { return app.state<T>() != nullptr; };
  return p;
}

// The decoded arguments of one call: the given ones, by key (an optional argument that was absent or
// null is not among them). Reading a required argument that is not there is a programming error and
// panics.
class Args {
 public:
  bool has(std::string_view key) const { return find(key) != nullptr; }
  const nlohmann::json* find(std::string_view key) const;

  // A required argument (declared and validated, so the conversion cannot fail).
  template <class T>
  T get(std::string_view key) const {
    return require(key).template get<T>();
  }
  // An optional argument: nothing when it was absent or null.
  template <class T>
  std::optional<T> opt(std::string_view key) const {
    const nlohmann::json* v = find(key);
    if (v == nullptr) return std::nullopt;
    return v->template get<T>();
  }

  void put(std::string key, nlohmann::json value) { values_.emplace_back(std::move(key), std::move(value)); }

 private:
  const nlohmann::json& require(std::string_view key) const;
  std::vector<std::pair<std::string, nlohmann::json>> values_;
};

// How a task on the blocking pool ended when it did not answer.
struct TaskFailure {
  enum class Kind { Panic, Exception, Cancelled };  // cancelled: dropped unrun (the runtime stopping)
  Kind kind = Kind::Cancelled;
  std::string message;  // the panic's message or the exception's text; empty when cancelled
};
// The error text a caller answers for such a task.
using FailureText = std::function<std::string(const TaskFailure&)>;
// "blocking task panicked: <message>", "blocking task failed: <text>", "blocking task was cancelled before
// it answered".
std::string describe_failure(const TaskFailure& failure);

// Runs `body() -> Result<T>` on the app's blocking pool and waits for it; call it holding no lock the
// body needs. A body that ends without answering answers `failure_text` of how it ended.
template <class T, class F>
Result<T> run_blocking(const framework::App& app, F body, FailureText failure_text) {
  using Shot = framework::OneShot<Result<T>>;
  auto [sender, receiver] = Shot::make();
  // The task holds the only sender: dropped unrun, it wakes the wait below as cancelled.
  auto shared_sender = std::make_shared<typename Shot::Sender>(std::move(sender));
  auto task = std::make_shared<F>(std::move(body));
  app.runtime().spawn_blocking([shared_sender = std::move(shared_sender), task = std::move(task), failure_text] {
    try {
      shared_sender->send((*task)());
    } catch (const framework::Panic& e) {
      shared_sender->send(fail(failure_text({TaskFailure::Kind::Panic, e.message})));
    } catch (const std::exception& e) {
      shared_sender->send(fail(failure_text({TaskFailure::Kind::Exception, e.what()})));
    }
  });
  auto got = receiver.wait();
  if (!got) return fail(failure_text({TaskFailure::Kind::Cancelled, {}}));
  return std::move(*got);
}

// A handler that builds its answer as `nlohmann::ordered_json` keeps its keys in that order to the page.
using Handler = std::function<Result<nlohmann::ordered_json>(const framework::Invocation&, const Args&)>;

struct CommandSpec {
  std::string name;
  Run run = Run::Async;
  std::vector<Param> params;  // in the handler's parameter order
  Handler handler;
  // Set on an asynchronous command that blocks: it is decoded, run and answered on the blocking pool, and
  // a handler that ends without answering (a panic, an exception, the task dropped unrun) answers this
  // text.
  FailureText blocking;
};

// What a decoder found where it expected something else ("integer `5`", "string \"x\"", "sequence").
std::string describe_value(const nlohmann::json& value);

// The framework's argument error: "invalid args `{key}` for command `{cmd}`: {reason}".
std::string args_error(std::string_view command, std::string_view key, std::string_view reason);

// Decodes `body` for `spec` in parameter order; the first failure is the answer. `state_registered`
// answers for a state parameter whether its object is registered. A null body is an empty object; a
// binary body is the call's raw bytes, which carry no named arguments.
Result<Args> decode_args(const CommandSpec& spec, const nlohmann::json& body,
                         const std::function<bool(const Param&)>& state_registered);

// Command name to command, matched exactly (byte for byte, case-sensitive). Filled before the app is
// built and read-only afterwards, so lookups take no lock.
class Registry {
 public:
  // False when the name is already registered: the present command is kept and the name is recorded
  // among `duplicates()`.
  bool add(CommandSpec spec);
  std::shared_ptr<const CommandSpec> find(std::string_view name) const;
  std::vector<std::shared_ptr<const CommandSpec>> all() const;
  std::size_t size() const { return commands_.size(); }
  const std::vector<std::string>& duplicates() const { return duplicates_; }

 private:
  std::map<std::string, std::shared_ptr<const CommandSpec>, std::less<>> commands_;
  std::vector<std::string> duplicates_;
};

// Hands one call to its command. False when the name is unknown: nothing ran and the call is left for
// the framework to reject as not found. Call it on the main thread.
bool dispatch(const Registry& registry, const framework::Invocation& call);

// The handler to give Builder::invoke_handler: `dispatch` over `registry`.
framework::InvokeHandler handler(std::shared_ptr<const Registry> registry);

// "WINDOW_DENIED: 命令 {cmd} 不允许由窗口 \"{label}\" 调用"
std::string window_denied_error(std::string_view command, std::string_view label);

}  // namespace quillmere::dispatch
