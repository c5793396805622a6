/*
 * Registers the stash commands with the dispatcher, each with its name, run mode, required
 * arguments and a handler. A handler reads its arguments, calls the matching stash function and
 * turns the outcome into JSON or passes its error text on. The stat, icon, reveal and drag
 * handlers send their work through run_blocking and wait for it, while the rest call the stash
 * functions directly.
 */
#include "island/stash_commands.hpp"

#include <fmt/format.h>

#include "island/stash_actions.hpp"
#include "island/stash_menu.hpp"
#include "island/stash_store.hpp"

namespace quillmere::island::stash {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// An answer built in its record's key order, handed to the dispatcher as it is.
Result<ordered_json> answer(Result<ordered_json> built) { return built; }

// For commands that have no value to return: success becomes JSON null and an error keeps its text
// unchanged.
Result<ordered_json> null_or(const Status& s) {
  if (!s) return fail(s.error());
  return ordered_json(nullptr);
}

framework::Clock& clock() { return *framework::system_clock(); }

}  // namespace

// The command names and argument keys are what callers use. Inside a handler, each args.get has to
// ask for a name declared in the same entry, with a matching type, because nothing ties the two
// together at compile time.
void register_commands(dispatch::Registry& registry) {
  using dispatch::ArgType;
  using dispatch::Run;
  using dispatch::required;
  using Call = const framework::Invocation&;
  using Args = const dispatch::Args&;

  registry.add({"stash_add", Run::Async, {required("paths", ArgType::StringArray)},
                [](Call call, Args args) -> Result<ordered_json> {
                  auto items = stash_add(call.app(), args.get<std::vector<std::string>>("paths"), clock());
                  if (!items) return fail(items.error());
                  return answer(serialize_stash_items(*items));
                }});
  registry.add({"stash_list", Run::Async, {}, [](Call call, Args) -> Result<ordered_json> {
                  auto items = stash_list(call.app());
                  if (!items) return fail(items.error());
                  return answer(serialize_stash_items(*items));
                }});
  registry.add({"stash_touch", Run::Async, {required("id", ArgType::String)}, [](Call call, Args args) {
                  return null_or(stash_touch(call.app(), args.get<std::string>("id"), clock()));
                }});
  registry.add({"stash_remove", Run::Async, {required("id", ArgType::String)}, [](Call call, Args args) {
                  return null_or(stash_remove(call.app(), args.get<std::string>("id")));
                }});
  registry.add({"stash_stat", Run::Async, {required("paths", ArgType::StringArray)},
                [](Call call, Args args) -> Result<ordered_json> {
                  using Stats = std::vector<StashStat>;
                  // The paths are captured by value, so the job owns what it reads. Stats is not a
                  // Result, so a lost job has no error to carry, and the caller cannot tell that
                  // case from a request without results.
                  auto stats = run_blocking<Stats>(
                      call.app(),
                      [paths = args.get<std::vector<std::string>>("paths")] { return stash_stat_task(paths); },
                      [](std::string) { return Stats{}; });  // a lost job answers an empty list, never an error
                  return answer(serialize_stash_stats(stats));
                }});

  registry.add({"stash_icon", Run::Async, {required("path", ArgType::String), required("kind", ArgType::String)},
                [](Call call, Args args) -> Result<ordered_json> {
                  // R is itself a Result here, so two kinds of failure meet in `url`: an error
                  // from stash_icon_task comes through as it is, while a job that did not finish
                  // gets the prefix, so a description "x" becomes "stash:icon:x".
                  auto url = run_blocking<Result<std::string>>(
                      call.app(),
                      [app = call.app(), path = args.get<std::string>("path"), kind = args.get<std::string>("kind")] {
                        return stash_icon_task(app, path, kind);
                      },
                      [](std::string why) -> Result<std::string> { return fail(fmt::format("stash:icon:{}", why)); });
                  if (!url) return fail(url.error());
                  // A single string has no key order to keep, so plain json is enough and converts
                  // to the ordered type.
                  return json(*url);
                }});
  registry.add({"reveal_in_explorer", Run::Async, {required("path", ArgType::String)},
                [](Call call, Args args) -> Result<ordered_json> {
                  // reveal_task has no successful outcome, so null_or passes on an error each
                  // time, either the task's own text or the prefixed one for a lost job.
                  return null_or(run_blocking<Status>(
                      call.app(), [path = args.get<std::string>("path")] { return reveal_task(path); },
                      [](std::string why) -> Status { return fail(fmt::format("stash:reveal:{}", why)); }));
                }});
  registry.add({"stash_start_drag", Run::Async, {required("path", ArgType::String)},
                [](Call call, Args args) -> Result<ordered_json> {
                  // Null is not answered here either: start_drag_task ends in an error even for a
                  // path that it accepts.
                  return null_or(run_blocking<Status>(
                      call.app(), [path = args.get<std::string>("path")] { return start_drag_task(path); },
                      [](std::string why) -> Status { return fail(fmt::format("stash:drag:校验任务失败（{}）", why)); }));
                }});

  registry.add({"stash_menu_open", Run::Async,
                {required("kind", ArgType::String), required("entryId", ArgType::String),
                 required("x", ArgType::Number), required("y", ArgType::Number)},
                [](Call call, Args args) {
                  // The coordinates are read as doubles, so fractional positions are passed on
                  // without rounding.
                  return null_or(stash_menu_open(call.app(), args.get<std::string>("kind"),
                                                 args.get<std::string>("entryId"), args.get<double>("x"),
                                                 args.get<double>("y"), clock()));
                }});
  registry.add({"stash_menu_close", Run::Async, {}, [](Call call, Args) -> Result<ordered_json> {
                  // Nothing is checked after the call, so the answer is null whether or not a menu
                  // was open.
                  stash_menu_close(call.app());
                  return json(nullptr);
                }});
  registry.add({"stash_menu_is_open", Run::Async, {}, [](Call call, Args) -> Result<ordered_json> {
                  // The state of the menu is the answer itself, a JSON boolean, and there is no
                  // error path.
                  return json(stash_menu_is_open(call.app()));
                }});
}

}  // namespace quillmere::island::stash
