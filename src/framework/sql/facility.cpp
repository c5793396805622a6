/*
 * Lets a page run SQL on pools kept by key: one command opens a pool, two run statements on it and
 * one closes it. Arguments are checked on the calling thread, then a job goes to the blocking pool
 * and its result or error becomes the reply. With a file check set, the real path is checked
 * before SQLite opens the file, and the checked file stays with the pool as its page context,
 * where later statements pick it up again. One Setup is filled at start-up, then shared read-only
 * by the handlers and the preload job.
 */
#include "framework/sql/facility.hpp"

#include <limits>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <sqlite3.h>

#include "framework/sql/instances.hpp"
#include "framework/sql/page_rules.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace quillmere::framework::sql {

namespace {

// Its length is also the offset at which the path in a key begins.
constexpr std::string_view kScheme = "sqlite:";

std::string args_error(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// The command and key appear twice in the result: "invalid args `db` for command `load`: command
// load missing required key db".
std::string missing_key(std::string_view command, std::string_view key) {
  return args_error(command, key, fmt::format("command {} missing required key {}", command, key));
}

// A string member; optional ones may be absent or null.
Result<std::optional<std::string>> string_arg(const nlohmann::json& args, std::string_view command,
                                              const char* key, bool optional) {
  // Stays null for three cases treated alike: the arguments are no object, the key is absent, or
  // its value is null.
  const nlohmann::json* v = nullptr;
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && !it->is_null()) v = &*it;
  }
  if (v == nullptr) {
    // The outer Result carries an error and the inner optional an absent value. With `optional`
    // false a success always holds a string, which is why callers may write `**db`.
    if (optional) return std::optional<std::string>{};
    return fail(missing_key(command, key));
  }
  if (!v->is_string())
    return fail(args_error(command, key, fmt::format("invalid type: {}, expected a string", v->type_name())));
  return std::optional<std::string>(v->get<std::string>());
}

// Absent or null `values` mean a statement without parameters, so they give an empty list and no
// error. Any other type than an array is refused.
Result<std::vector<db::Value>> values_arg(const nlohmann::json& args, std::string_view command) {
  if (!args.is_object()) return std::vector<db::Value>{};
  auto it = args.find("values");
  if (it == args.end() || it->is_null()) return std::vector<db::Value>{};
  if (!it->is_array())
    return fail(args_error(command, "values", fmt::format("invalid type: {}, expected a sequence", it->type_name())));
  auto values = values_from_json(*it);
  if (!values) return fail(args_error(command, "values", values.error()));
  return values;
}

std::string not_loaded(std::string_view db) { return fmt::format("database {} is not loaded", db); }

std::shared_ptr<DbInstances> instances_of(const App& app) { return app.state<DbInstances>(); }

// Answers the call from the blocking pool; the reply itself is carried to the main thread.
void off_main(const Invocation& call, std::function<Result<nlohmann::json>()> work) {
  // The call sits in an optional so that it can be destroyed before the job object is, and the
  // lambda is mutable so that it can clear its own captures.
  call.app().runtime().spawn_blocking([call = std::optional<Invocation>(call), work = std::move(work)]() mutable {
    // Starts as a failure and is overwritten by the result of the work or by the text of an
    // exception it throws.
    Result<nlohmann::json> answer = fail("the SQL command failed");
    try {
      answer = work();
    } catch (const std::exception& e) {
      answer = fail(fmt::format("the SQL command failed: {}", e.what()));
    }
    // Drops what the work captured (its own copy of the call, the setup, the parameters) before
    // the reply goes out.
    work = nullptr;
    call->respond(std::move(answer));
    call.reset();  // the app handle is not kept past the answer
  });
}

// Turns a key into a path and passes on the error of whichever step failed. It does not look at
// whether the file exists.
Result<std::filesystem::path> resolve_for(const App& app, std::string_view key, bool create_config_dir) {
  auto config = app.config_dir();
  if (!config) return fail(config.error());
  auto file = database_file(key, *config);
  if (!file) return fail(file.error());
  // Creates the directory just for a file directly inside it: "sqlite:a.db" qualifies, while
  // "sqlite:sub/a.db" has the parent `sub` and nothing is created for it.
  if (create_config_dir && file->parent_path() == *config) {
    std::error_code ec;
    std::filesystem::create_directories(*config, ec);
    if (ec) return fail(fmt::format("创建配置目录失败 ({}): {}", config->string(), ec.message()));
  }
  return file;
}

// What the commands share: the file check, the limits and the preloaded keys.
struct Setup {
  FileCheck check;
  PageLimits limits;
  std::vector<std::string> preload;
};

// Compares whole path components: "sqlite:a/../b.db" walks up, "sqlite:a..b.db" does not. An
// absolute path is never counted, even with ".." in it.
bool walks_up(std::string_view key) {
  std::filesystem::path rest(key.substr(kScheme.size()));
  if (rest.is_absolute()) return false;
  for (const auto& part : rest)
    if (part == "..") return true;
  return false;
}

std::string attach_prefix(std::string_view why) {
  return fmt::format("a page may not attach this database file (ATTACH, VACUUM INTO): {}", why);
}

// Whether `real` is the database the native side hands out or a preloaded one.
bool is_app_database(const App& app, const Setup& setup, const std::filesystem::path& real) {
  // `real` must already be a resolved path, since only the candidate is made canonical here. The
  // weak form accepts a file that does not exist yet; a candidate that cannot be resolved counts
  // as different.
  auto same = [&](const std::filesystem::path& file) {
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(file, ec);
    return !ec && canonical == real;
  };
  if (setup.limits.app_database) {
    // An error from the callback is not reported; the preloaded keys are still tried.
    if (auto file = setup.limits.app_database(app); file && same(*file)) return true;
  }
  for (const auto& key : setup.preload) {
    // Listing a key with ".." for preload does not make its file an app database.
    if (walks_up(key)) continue;
    // Passes false because a mere comparison must not create the config directory.
    if (auto file = resolve_for(app, key, false); file && same(*file)) return true;
  }
  return false;
}

// The pool of `key` on the checked file, opened under the open check.
Result<std::shared_ptr<db::Pool>> open_checked(DbInstances& instances, const std::string& key,
                                               std::shared_ptr<CheckedFile> checked, bool create,
                                               const PageLimits& limits) {
  // Shared by `load` and the preload, so both leave the checked file with the pool.
  auto options = pool_options(create, limits.page_leases);
  // with_statement reads this back with a static cast, so nothing but a CheckedFile may be stored
  // here.
  options.page_context = checked;
  std::optional<std::string> refused;
  // Has to be alive while the pool opens its file. `refused` is declared first so that it outlives
  // the scope, which holds a pointer to it.
  OpenCheckScope scope(checked.get(), &refused);
  auto pool = instances.load(key, checked->path, options);
  // The recorded refusal tells why the open was stopped, so it takes the place of the pool's own
  // error.
  if (!pool && refused) return fail(*refused);
  return pool;
}

// Answers true on each path, also after a rejection. The job has two branches: without a file
// check the key is simply opened, with one the path must pass before an open pool is even looked
// up.
bool cmd_load(const Invocation& call, std::shared_ptr<const Setup> setup) {
  auto db = string_arg(call.args(), "load", "db", false);
  if (!db) return call.reject(db.error()), true;
  std::string key = **db;
  off_main(call, [call, setup, key]() -> Result<nlohmann::json> {
    const App app = call.app();
    auto instances = instances_of(app);
    if (!instances) return fail("the SQL facility is not initialised");
    auto file = resolve_for(app, key, true);
    if (!file) return fail(file.error());
    if (!setup->check) {
      // A key that is already open succeeds without opening anything; the pool keeps the options
      // it was first opened with.
      if (instances->get(key)) return key;
      auto pool = instances->load(key, *file, pool_options(true, setup->limits.page_leases));
      if (!pool) return fail(pool.error());
      return key;
    }
    // Checked before the open pools are looked at: a key names its file whoever opened it.
    auto refused = [&](std::string_view why) { return fail(fmt::format("database {} refused: {}", key, why)); };
    // Tested on the key, because the resolved path may be absolute and no longer shows that the
    // key was relative.
    if (walks_up(key)) return refused(fmt::format("forbidden path: {}", file->string()));
    auto checked = check_file_once(*file);
    if (!checked) return refused(checked.error());
    // Decided on the real path, so a link that leads to the app's database is treated as that
    // database.
    const FileUse use = is_app_database(app, *setup, checked->path) ? FileUse::AppDatabase : FileUse::PageFile;
    // Both the path as named and the real path must pass. A link inside the permitted area that
    // points outside it fails on the second, and a link outside that points in fails on the first.
    for (const auto* path : {&*file, &checked->path})
      if (auto allowed = setup->check(call, *path, use); !allowed) return refused(allowed.error());
    // The file just checked is dropped here; the open pool keeps the context it has.
    if (instances->get(key)) return key;
    auto pool = open_checked(*instances, key, std::make_shared<CheckedFile>(std::move(*checked)), true, setup->limits);
    // A file that changed between check and open is reported as a refusal like those above; other
    // errors pass through unchanged.
    if (!pool) return pool.error() == kFileChanged ? refused(pool.error()) : fail(pool.error());
    return key;
  });
  return true;
}

// The check of one attached file name (ATTACH, VACUUM INTO's target); a checked file is kept with the
// connection, so SQLite's opening of it can be compared with what was checked.
std::optional<std::string> attach_refusal(const char* name, const Invocation& call, const FileCheck& check,
                                          PageConnectionState& state) {
  // SQLite gives the name only when it is written out; a parameter or an expression arrives as null.
  if (name == nullptr) return attach_prefix("the file name must be written out in the statement");
  // A nullopt result means the attach may go ahead; a string is the reason to refuse it.
  std::string_view text = name;
  if (text.empty() || text == ":memory:") return std::nullopt;  // a temporary or in-memory database
  // A URI can carry options and escapes, so its text is not the path that would be opened.
  if (text.starts_with("file:")) return attach_prefix(fmt::format("not a plain file path: {}", text));
  // A relative name is opened from the working directory.
  std::error_code ec;
  // Makes the name absolute without resolving links, so the first check sees the path as the page
  // wrote it.
  std::filesystem::path file = std::filesystem::absolute(std::filesystem::path(text), ec);
  if (ec) return attach_prefix(fmt::format("not a usable file path: {}", text));
  if (auto allowed = check(call, file, FileUse::PageFile); !allowed) return attach_prefix(allowed.error());
  // Comes after the check of the written name, so a name that is refused outright is not examined
  // on disk.
  auto checked = check_file_once(file);
  if (!checked) return attach_prefix(checked.error());
  // The same rule again for the real path, which differs from the written one when links are
  // involved.
  if (auto allowed = check(call, checked->path, FileUse::PageFile); !allowed) return attach_prefix(allowed.error());
  constexpr std::size_t kKeptFiles = 32;
  // Keeps the list at 32 entries or fewer for a connection that lives long: the 33rd file pushes
  // out the oldest.
  if (state.attached.size() >= kKeptFiles) state.attached.pop_front();
  state.attached.push_back(std::move(*checked));
  return std::nullopt;
}

// execute and select take the same arguments and differ only in what they do with the connection.
template <class Work>
bool with_statement(const Invocation& call, std::shared_ptr<const Setup> setup, std::string_view command,
                    Work work) {
  // All three arguments are read before anything is queued, so a malformed call is rejected at
  // once and takes no page connection.
  auto db = string_arg(call.args(), command, "db", false);
  if (!db) return call.reject(db.error()), true;
  auto query = string_arg(call.args(), command, "query", false);
  if (!query) return call.reject(query.error()), true;
  auto values = values_arg(call.args(), command);
  if (!values) return call.reject(values.error()), true;
  off_main(call, [call, setup, key = **db, sql = **query, params = std::move(*values), work]()
                     -> Result<nlohmann::json> {
    auto instances = instances_of(call.app());
    // Only looks the pool up. A key that was never loaded, or was closed since, fails here and is
    // not opened implicitly.
    auto pool = instances ? instances->get(key) : nullptr;
    if (!pool) return fail(not_loaded(key));
    const FileCheck& check = setup->check;
    // Null for a pool opened without a checked file. The handle also keeps the file record alive
    // for the raw pointer given to the scope below.
    std::shared_ptr<const CheckedFile> main = std::static_pointer_cast<const CheckedFile>(pool->page_context());
    if (check && !main) {
      // A pool the native side opened: its file as it is now.
      auto checked = check_file_once(pool->path());
      if (!checked) return fail(checked.error());
      main = std::make_shared<CheckedFile>(std::move(*checked));
    }
    // Declared before the scope, which writes to it through a pointer until it is destroyed.
    std::optional<std::string> open_refused;
    std::optional<OpenCheckScope> scope;
    // Must be in place before the lease is taken, because acquiring one may open a new connection
    // to the main file.
    if (check) scope.emplace(main.get(), &open_refused);
    auto lease = pool->acquire_page();
    // A refused open also shows up as a failed lease, so the more exact reason goes first.
    if (!lease) return fail(open_refused ? *open_refused : lease.error());
    PageConnectionState* state = page_state(**lease);
    if (state == nullptr) return fail("the page connection is not set up");
    // The list of attached files belongs to the connection, so it is known only once there is a
    // lease.
    if (scope) scope->set_attached(&state->attached);
    // Window and address together identify the caller, so a window that moves to another page
    // counts as a new one.
    std::string caller = fmt::format("{}\n{}", call.window_label(), call.page_url());
    if (state->caller != caller) {
      // Kept statements were prepared under the previous caller's rules; expiring them before the
      // new name is stored makes them go through the checks again.
      expire_page_statements(**lease);
      state->caller = std::move(caller);
    }
    // Captures locals by reference while the state outlives this job, so it has to be cleared
    // before the job returns.
    if (check)
      state->attach_check = [&](const char* name) { return attach_refusal(name, call, check, *state); };
    // The state stays with the connection between statements; a leftover refusal or stop would be
    // reported for the wrong statement.
    state->refusal.reset();
    state->stopped = false;
    // Counted from here, so time spent waiting for a lease does not use up the statement's 5000 ms
    // default.
    state->deadline = std::chrono::steady_clock::now() + setup->limits.deadline;
    state->timed = true;
    auto answer = work(**lease, sql, params);
    // Switches the deadline off, so that it does not apply to work on this connection outside a
    // page statement.
    state->timed = false;
    state->attach_check = nullptr;
    // Success wins over anything recorded on the way. For a failure the order is deadline, page
    // rule, refused file, and last the database's own message, which tells least about a statement
    // that was interrupted.
    if (answer) return answer;
    if (state->stopped) return fail(stopped_text(setup->limits.deadline));
    if (state->refusal) return fail(*state->refusal);
    if (open_refused) return fail(attach_prefix(*open_refused));
    return answer;
  });
  return true;
}

// Supplies just the step that runs on the leased connection. An insert of one row with id 42
// answers [1, 42].
bool cmd_execute(const Invocation& call, std::shared_ptr<const Setup> setup) {
  return with_statement(call, std::move(setup), "execute",
                        [](db::Connection& conn, const std::string& sql, const std::vector<db::Value>& params)
                            -> Result<nlohmann::json> {
    auto done = conn.execute(sql, params);
    if (!done) return fail(done.error());
    return nlohmann::json::array({done->rows_affected, done->last_insert_id});
  });
}

// Builds the whole result in memory before answering. One row that cannot be converted fails the
// entire call, so a page never receives part of a result.
bool cmd_select(const Invocation& call, std::shared_ptr<const Setup> setup) {
  return with_statement(call, std::move(setup), "select",
                        [](db::Connection& conn, const std::string& sql, const std::vector<db::Value>& params)
                            -> Result<nlohmann::json> {
    auto rows = conn.query(sql, params);
    if (!rows) return fail(rows.error());
    auto out = nlohmann::json::array();
    for (const auto& row : *rows) {
      auto object = row_to_json(row);
      if (!object) return fail(object.error());
      out.push_back(std::move(*object));
    }
    return out;
  });
}

// The one command whose `db` is optional. An explicit null counts as absent and therefore closes
// everything.
bool cmd_close(const Invocation& call) {
  auto db = string_arg(call.args(), "close", "db", true);
  if (!db) return call.reject(db.error()), true;
  off_main(call, [app = call.app(), key = *db]() -> Result<nlohmann::json> {
    auto instances = instances_of(app);
    if (!instances) return false;
    // False when no pool is open under the key; otherwise the job waits here until borrowed
    // connections are returned.
    if (key) return instances->close(*key);
    // The count is ignored: closing all answers true even when nothing was open.
    instances->close_all();
    return true;
  });
  return true;
}

// Takes the keys one by one; a failure is logged and the next key is still tried. The instance map
// must be registered beforehand, as it is used without a null test.
void preload(const App& app, const std::vector<std::string>& keys, const PageLimits& limits) {
  auto instances = instances_of(app);
  for (const auto& key : keys) {
    auto file = resolve_for(app, key, false);
    if (!file) {
      util::log_line(fmt::format("[sql] 预加载数据库失败 ({}): {}", key, file.error()));
      continue;
    }
    // Only receives the error so that the test does not throw; a path that cannot be examined is
    // skipped like a missing file, without a log line.
    std::error_code ec;
    // Only an existing database is opened; the front end creates it with its own `load`.
    if (!std::filesystem::is_regular_file(*file, ec)) continue;
    auto checked = check_file_once(*file);
    if (!checked) {
      util::log_line(fmt::format("[sql] 预加载数据库失败 ({}): {}", key, checked.error()));
      continue;
    }
    // Creation is off here too, so a file deleted since the test above is not made anew.
    if (auto pool = open_checked(*instances, key, std::make_shared<CheckedFile>(std::move(*checked)), false, limits);
        !pool)
      util::log_line(fmt::format("[sql] 预加载数据库失败 ({}): {}", key, pool.error()));
  }
}

}  // namespace

// With the config directory /cfg, "sqlite:sub/a.db" gives /cfg/sub/a.db. The path is only joined:
// ".." stays in it, and callers that care use walks_up.
Result<std::filesystem::path> database_file(std::string_view key, const std::filesystem::path& config_dir) {
  if (!key.starts_with(kScheme)) return fail(fmt::format("不支持的数据库地址: {}", key));
  std::string_view rest = key.substr(kScheme.size());
  // A NUL would cut the path short at the C API and open another file.
  if (rest.empty() || rest.find('\0') != std::string_view::npos)
    return fail(fmt::format("不支持的数据库地址: {}", key));
  std::filesystem::path path(rest);
  if (path.is_absolute()) return path;
  return config_dir / path;
}

// The page setup is attached whether or not a file check exists, so the deadline and page rules
// apply in both cases.
db::PoolOptions pool_options(bool create_if_missing, std::size_t page_leases) {
  db::PoolOptions options;
  options.connection.create_if_missing = create_if_missing;
  options.max_page_leases = page_leases;
  options.page_setup = setup_page_connection;
  return options;
}

// Keeps the order of the input, since parameters are bound by position. The first unsupported
// value fails the whole list.
Result<std::vector<db::Value>> values_from_json(const nlohmann::json& values) {
  std::vector<db::Value> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    switch (v.type()) {
      case nlohmann::json::value_t::null: out.emplace_back(nullptr); break;
      case nlohmann::json::value_t::boolean: out.emplace_back(std::int64_t{v.get<bool>() ? 1 : 0}); break;
      case nlohmann::json::value_t::number_integer: out.emplace_back(v.get<std::int64_t>()); break;
      // The JSON parser stores non-negative integers as unsigned, so an ordinary 5 comes this way.
      // 9223372036854775807 still fits an integer; 9223372036854775808 is bound as a double.
      case nlohmann::json::value_t::number_unsigned: {
        auto u = v.get<std::uint64_t>();
        // Beyond the INTEGER range the value is the number a JSON reader takes it for.
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          out.emplace_back(static_cast<std::int64_t>(u));
        else
          out.emplace_back(static_cast<double>(u));
        break;
      }
      case nlohmann::json::value_t::number_float: out.emplace_back(v.get<double>()); break;
      case nlohmann::json::value_t::string: out.emplace_back(v.get<std::string>()); break;
      case nlohmann::json::value_t::array:
      case nlohmann::json::value_t::object:
        // Compact text without line breaks: an array of 1 and 2 is bound as the string [1,2]. The
        // strict handler throws on invalid UTF-8 and replaces nothing.
        out.emplace_back(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
        break;
      default: return fail(fmt::format("unsupported value type {}", v.type_name()));
    }
  }
  return out;
}

Result<nlohmann::json> row_to_json(const db::Row& row) {
  auto object = nlohmann::json::object();
  const auto& names = row.names();
  // Bounded by both counts, so neither a value without a name nor a name without a value is read.
  for (std::size_t i = 0; i < row.size() && i < names.size(); ++i) {
    if (object.contains(names[i])) continue;  // the first column of a name wins, as in Row::find
    const db::Value& value = row.at(i);
    nlohmann::json cell;
    if (const auto* n = std::get_if<std::int64_t>(&value)) {
      cell = *n;
    } else if (const auto* d = std::get_if<double>(&value)) {
      cell = *d;
    } else if (const auto* s = std::get_if<std::string>(&value)) {
      // A JSON string accepts any bytes when assigned and fails only when written out. Testing
      // here lets the error name the column.
      if (!util::utf8::valid(*s))
        return fail(fmt::format("error decoding column \"{}\": text is not valid UTF-8", names[i]));
      cell = *s;
    } else if (const auto* b = std::get_if<db::Blob>(&value)) {
      // Set to an array first, so that an empty blob becomes [] and stays distinct from NULL.
      cell = nlohmann::json::array();
      for (auto byte : *b) cell.push_back(byte);
    }  // NULL stays null
    object[names[i]] = std::move(cell);
  }
  return object;
}

// Installs the open check right away, when the facility is built; the returned function does the
// registration later, once there is an app.
Facility facility(FileCheck check, PageLimits limits) {
  install_open_check();
  return [check = std::move(check), limits = std::move(limits)](App& app) -> Result<bool> {
    // Both objects must be registered before the preload job starts, because it and the commands
    // fetch them from the app.
    app.manage(std::make_shared<DbInstances>());
    app.manage(std::make_shared<PreloadState>());
    auto setup = std::make_shared<Setup>(Setup{check, limits, {}});
    const auto& plugins = app.context().plugins;
    // Settings of an unexpected shape are passed over silently: a missing section, a list that is
    // no array or an entry that is no string just adds no key.
    if (plugins.is_object()) {
      auto sql = plugins.find("sql");
      if (sql != plugins.end() && sql->is_object()) {
        auto list = sql->find("preload");
        if (list != sql->end() && list->is_array())
          for (const auto& item : *list)
            if (item.is_string()) setup->preload.push_back(item.get<std::string>());
      }
    }
    // From here on the setup is reached through a const handle. Handlers and jobs on several
    // threads read it without a lock, so it must not change after this.
    std::shared_ptr<const Setup> shared = setup;
    app.register_plugin_command("plugin:sql|load", [shared](const Invocation& call) { return cmd_load(call, shared); });
    app.register_plugin_command("plugin:sql|execute",
                                [shared](const Invocation& call) { return cmd_execute(call, shared); });
    app.register_plugin_command("plugin:sql|select",
                                [shared](const Invocation& call) { return cmd_select(call, shared); });
    // Takes no setup, since closing opens no file and runs no page statement.
    app.register_plugin_command("plugin:sql|close", cmd_close);

    auto state = app.state<PreloadState>();
    // A weak handle, so a queued preload does not keep the app alive.
    std::weak_ptr<AppCore> weak = app.core();
    app.runtime().spawn_blocking([weak, shared, state] {
      if (auto core = weak.lock()) preload(App(core), shared->preload, shared->limits);
      // Set even when the app is already gone and nothing was preloaded, so that whoever waits for
      // the flag is released.
      state->done.set();
    });
    return true;
  };
}

}  // namespace quillmere::framework::sql
