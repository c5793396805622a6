/*
 * Turns one IPC call into one command run. `dispatch` looks the command up by name, then runs it
 * inline, as a runtime task or on the blocking pool, depending on its spec. All three routes
 * decode the arguments through `decode_call` first: a decoding error goes to `reject`, while the
 * handler's own result, good or bad, goes to `respond`. `Registry` hands out shared pointers to
 * const specs, so a detached task keeps its command alive by itself.
 */
#include "dispatch/invoke.hpp"

#include <limits>

#include <fmt/format.h>

#include "framework/panic.hpp"

namespace quillmere::dispatch {

namespace {

using nlohmann::json;

// Compact output with non-ASCII text kept as it is. The `replace` handler swaps invalid UTF-8 for
// U+FFFD; the library's default would throw while an error text is being built.
std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::string describe_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::string: return fmt::format("string {}", dump(v));
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", dump(v));
    case json::value_t::number_float: return fmt::format("floating point `{}`", dump(v));
    case json::value_t::array: return "sequence";
    case json::value_t::binary: return "byte array";
    // Objects land here.
    default: return "map";
  }
}

namespace {

// For a value of the wrong JSON kind: 5 given for a String reads "invalid type: integer `5`,
// expected a string".
std::string invalid_type(const json& v, ArgType type) {
  return fmt::format("invalid type: {}, expected {}", describe_value(v), expected_text(type));
}

// JSON integers only (a fraction or an exponent makes a float, even 1.0), within [lo, hi].
std::optional<std::string> check_integer(const json& v, ArgType type, std::int64_t lo, std::uint64_t hi) {
  // Right kind but outside the bounds: 70000 for a U16 reads "invalid value: integer `70000`,
  // expected u16".
  const auto out_of_range = [&] { return fmt::format("invalid value: {}, expected {}", describe_value(v), expected_text(type)); };
  // Must come before the signed test, because `is_number_integer` is true for unsigned values too.
  // Read as int64, 9223372036854775808 would turn negative and a valid U64 would be refused.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > hi) return out_of_range();
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    // A signed value may still be non-negative when the JSON was built in code. The `n >= 0` guard
    // keeps negatives out of the cast: -1 would become 18446744073709551615 and fail the upper
    // bound of I64.
    if (n < lo || (n >= 0 && static_cast<std::uint64_t>(n) > hi)) return out_of_range();
    return std::nullopt;
  }
  return invalid_type(v, type);
}

// The reason a present, non-null (or required null) value is refused, or nothing.
std::optional<std::string> check_type(const json& v, ArgType type) {
  switch (type) {
    case ArgType::String:
      if (!v.is_string()) return invalid_type(v, type);
      return std::nullopt;
    case ArgType::Bool:
      if (!v.is_boolean()) return invalid_type(v, type);
      return std::nullopt;
    case ArgType::U16: return check_integer(v, type, 0, std::numeric_limits<std::uint16_t>::max());
    case ArgType::U32: return check_integer(v, type, 0, std::numeric_limits<std::uint32_t>::max());
    case ArgType::U64: return check_integer(v, type, 0, std::numeric_limits<std::uint64_t>::max());
    case ArgType::I64:
      return check_integer(v, type, std::numeric_limits<std::int64_t>::min(),
                           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    case ArgType::Number:
      if (!v.is_number()) return invalid_type(v, type);
      return std::nullopt;
    case ArgType::StringArray:
      if (!v.is_array()) return invalid_type(v, type);
      // The error describes the offending element, not the array: ["a", 5] gives "invalid type:
      // integer `5`, expected a string". An empty array passes.
      for (const auto& item : v)
        if (!item.is_string()) return invalid_type(item, ArgType::String);
      return std::nullopt;
    case ArgType::Array:
      if (!v.is_array()) return invalid_type(v, type);
      return std::nullopt;
    case ArgType::Object:
      if (!v.is_object()) return invalid_type(v, type);
      return std::nullopt;
    case ArgType::Any:
    // `decode_args` settles State parameters before it gets to this check.
    case ArgType::State: return std::nullopt;
  }
  return std::nullopt;
}

Result<Args> decode_call(const CommandSpec& spec, const framework::Invocation& call) {
  const framework::App app = call.app();
  // A state parameter without a predicate counts as not registered.
  return decode_args(spec, call.args(), [&](const Param& p) { return p.state_registered && p.state_registered(app); });
}

// Shared by the inline and the spawned route. Exceptions from the handler pass through to the
// caller; only `BlockingCall::run` turns them into answers.
void answer(const CommandSpec& spec, const framework::Invocation& call) {
  auto args = decode_call(spec, call);
  if (!args) {
    call.reject(std::move(args.error()));
    return;
  }
  call.respond(spec.handler(call, *args));
}

// A blocking command's one task: it owns the call and the command. Destroyed without an answer (dropped
// unrun by the stopping runtime, or left by an exception of no standard type) it answers as cancelled.
class BlockingCall {
 public:
  BlockingCall(std::shared_ptr<const CommandSpec> spec, framework::Invocation call)
      : spec_(std::move(spec)), call_(std::move(call)) {}
  // Not copyable, since each copy's destructor would answer the same call.
  BlockingCall(const BlockingCall&) = delete;
  BlockingCall& operator=(const BlockingCall&) = delete;
  ~BlockingCall() {
    if (!answered_) call_.respond(fail(spec_->blocking({TaskFailure::Kind::Cancelled, {}})));
  }

  // Decodes, runs the handler and answers; a handler that ends without answering answers the command's
  // failure text of how it ended.
  void run() {
    auto args = decode_call(*spec_, call_);
    if (!args) {
      call_.reject(std::move(args.error()));
      // A rejection counts as the answer; without the flag the destructor would respond a second
      // time.
      answered_ = true;
      return;
    }
    Result<nlohmann::ordered_json> result;
    try {
      result = spec_->handler(call_, *args);
    } catch (const framework::Panic& e) {
      result = fail(spec_->blocking({TaskFailure::Kind::Panic, e.message}));
    } catch (const std::exception& e) {
      result = fail(spec_->blocking({TaskFailure::Kind::Exception, e.what()}));
    }
    // Normal results and caught failures meet here, so the handler's outcome is answered in one
    // place.
    call_.respond(std::move(result));
    answered_ = true;
  }

 private:
  std::shared_ptr<const CommandSpec> spec_;
  framework::Invocation call_;
  bool answered_ = false;
};

}  // namespace

std::string_view expected_text(ArgType type) {
  switch (type) {
    case ArgType::String: return "a string";
    case ArgType::Bool: return "a boolean";
    case ArgType::U16: return "u16";
    case ArgType::U32: return "u32";
    case ArgType::U64: return "u64";
    case ArgType::I64: return "i64";
    case ArgType::Number: return "f64";
    // Same text for both: a wrong element of a StringArray is reported separately, as a String
    // mismatch.
    case ArgType::StringArray:
    case ArgType::Array: return "a sequence";
    case ArgType::Object: return "a map";
    case ArgType::Any: return "any valid JSON value";
    case ArgType::State: return "registered state";
  }
  return "a value";
}

Param required(std::string key, ArgType type) {
  Param p;
  p.key = std::move(key);
  p.type = type;
  return p;
}

Param optional(std::string key, ArgType type) {
  Param p = required(std::move(key), type);
  p.optional = true;
  return p;
}

// Linear scan. The pointer refers into `values_`, so a later `put` may invalidate it.
const nlohmann::json* Args::find(std::string_view key) const {
  for (const auto& [k, v] : values_)
    if (k == key) return &v;
  return nullptr;
}

const nlohmann::json& Args::require(std::string_view key) const {
  const nlohmann::json* v = find(key);
  // Also reached when `get` is used on an optional argument that was left out; `opt` is the reader
  // for those.
  if (v == nullptr) QM_PANIC(fmt::format("argument `{}` read but not given", key));
  return *v;
}

std::string args_error(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

Result<Args> decode_args(const CommandSpec& spec, const nlohmann::json& body,
                         const std::function<bool(const Param&)>& state_registered) {
  Args out;
  for (const Param& p : spec.params) {
    if (p.type == ArgType::State) {
      if (!state_registered || !state_registered(p)) return fail(args_error(spec.name, p.key, "state not registered"));
      continue;
    }
    // Checked per parameter, after the State branch, so a command that declares no parameters or
    // only state accepts a bytes payload.
    if (body.is_binary())
      return fail(args_error(spec.name, p.key,
                             fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                         spec.name, p.key)));
    // Stays null for a body that is not an object, such as null or an array: optional parameters
    // are then skipped and the first required one is reported missing.
    const nlohmann::json* value = nullptr;
    if (body.is_object()) {
      if (auto it = body.find(p.key); it != body.end()) value = &*it;
    }
    // Null for a required parameter is not "missing". It goes on to `check_type`, where Any
    // accepts it and a String answers "invalid type: null, expected a string".
    if (value == nullptr || (p.optional && value->is_null())) {
      if (p.optional) continue;
      return fail(args_error(spec.name, p.key, fmt::format("command {} missing required key {}", spec.name, p.key)));
    }
    if (auto reason = check_type(*value, p.type)) return fail(args_error(spec.name, p.key, *reason));
    // Runs after the type check, so `refine` may rely on the JSON type.
    if (p.refine) {
      if (auto reason = p.refine(*value)) return fail(args_error(spec.name, p.key, *reason));
    }
    out.put(p.key, *value);
  }
  return out;
}

bool Registry::add(CommandSpec spec) {
  QM_ASSERT(!spec.blocking || spec.run == Run::Async, "a blocking command on the main thread: " + spec.name);
  // Copied because `spec` is moved from below, after the name has served as the key.
  std::string name = spec.name;
  auto [it, inserted] = commands_.try_emplace(std::move(name), nullptr);
  if (!inserted) {
    duplicates_.push_back(it->first);
    return false;
  }
  it->second = std::make_shared<const CommandSpec>(std::move(spec));
  return true;
}

std::shared_ptr<const CommandSpec> Registry::find(std::string_view name) const {
  auto it = commands_.find(name);
  if (it == commands_.end()) return nullptr;
  return it->second;
}

// In name order, as the map is sorted, not in order of registration.
std::vector<std::shared_ptr<const CommandSpec>> Registry::all() const {
  std::vector<std::shared_ptr<const CommandSpec>> out;
  out.reserve(commands_.size());
  for (const auto& [name, spec] : commands_) out.push_back(spec);
  return out;
}

// True means the command was found, not that it succeeded; for asynchronous commands the answer
// may come after the return.
bool dispatch(const Registry& registry, const framework::Invocation& call) {
  std::shared_ptr<const CommandSpec> spec = registry.find(call.command());
  if (!spec) return false;
  if (spec->run == Run::Sync) {
    answer(*spec, call);
    return true;
  }
  // The task owns the call and the command; nobody waits for it. A blocking command is decoded, run and
  // answered on the blocking pool itself.
  if (spec->blocking) {
    // The shared pointer lets the lambda be copied although `BlockingCall` cannot be. When the
    // last copy goes, the destructor answers if `run` did not.
    auto task = std::make_shared<BlockingCall>(spec, call);
    call.app().runtime().spawn_blocking([task] { task->run(); });
    return true;
  }
  call.app().runtime().spawn([spec, call] { answer(*spec, call); });
  return true;
}

framework::InvokeHandler handler(std::shared_ptr<const Registry> registry) {
  // The closure shares ownership, so the registry lives as long as the handler does.
  return [registry = std::move(registry)](const framework::Invocation& call) { return dispatch(*registry, call); };
}

std::string describe_failure(const TaskFailure& failure) {
  switch (failure.kind) {
    case TaskFailure::Kind::Panic: return "blocking task panicked: " + failure.message;
    case TaskFailure::Kind::Exception: return "blocking task failed: " + failure.message;
    // Leaves the switch for the fixed text below; `message` is not used.
    case TaskFailure::Kind::Cancelled: break;
  }
  return "blocking task was cancelled before it answered";
}

std::string window_denied_error(std::string_view command, std::string_view label) {
  return fmt::format("WINDOW_DENIED: 命令 {} 不允许由窗口 \"{}\" 调用", command, label);
}

}  // namespace quillmere::dispatch
