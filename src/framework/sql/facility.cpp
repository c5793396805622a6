#include "framework/sql/facility.hpp"

#include <cstdio>
#include <limits>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <sqlite3.h>

#include "framework/sql/instances.hpp"

namespace quillmere::framework::sql {

namespace {

constexpr std::string_view kScheme = "sqlite:";

std::string args_error(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key(std::string_view command, std::string_view key) {
  return args_error(command, key, fmt::format("command {} missing required key {}", command, key));
}

// A string member; optional ones may be absent or null.
Result<std::optional<std::string>> string_arg(const nlohmann::json& args, std::string_view command,
                                              const char* key, bool optional) {
  const nlohmann::json* v = nullptr;
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && !it->is_null()) v = &*it;
  }
  if (v == nullptr) {
    if (optional) return std::optional<std::string>{};
    return fail(missing_key(command, key));
  }
  if (!v->is_string())
    return fail(args_error(command, key, fmt::format("invalid type: {}, expected a string", v->type_name())));
  return std::optional<std::string>(v->get<std::string>());
}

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
  call.app().runtime().spawn_blocking([call = std::optional<Invocation>(call), work = std::move(work)]() mutable {
    Result<nlohmann::json> answer = fail("the SQL command failed");
    try {
      answer = work();
    } catch (const std::exception& e) {
      answer = fail(fmt::format("the SQL command failed: {}", e.what()));
    }
    work = nullptr;
    call->respond(std::move(answer));
    call.reset();  // the app handle is not kept past the answer
  });
}

Result<std::filesystem::path> resolve_for(const App& app, std::string_view key, bool create_config_dir) {
  auto config = app.config_dir();
  if (!config) return fail(config.error());
  auto file = database_file(key, *config);
  if (!file) return fail(file.error());
  if (create_config_dir && file->parent_path() == *config) {
    std::error_code ec;
    std::filesystem::create_directories(*config, ec);
    if (ec) return fail(fmt::format("创建配置目录失败 ({}): {}", config->string(), ec.message()));
  }
  return file;
}

bool cmd_load(const Invocation& call, const FileCheck& check) {
  auto db = string_arg(call.args(), "load", "db", false);
  if (!db) return call.reject(db.error()), true;
  std::string key = **db;
  off_main(call, [call, check, key]() -> Result<nlohmann::json> {
    const App app = call.app();
    auto instances = instances_of(app);
    if (!instances) return fail("the SQL facility is not initialised");
    // Checked before the open pools are looked at: a key names its file whoever opened it.
    if (check) {
      auto file = resolve_for(app, key, false);
      if (!file) return fail(file.error());
      if (auto allowed = check(call, *file, FileUse::Open); !allowed)
        return fail(fmt::format("database {} refused: {}", key, allowed.error()));
    }
    if (instances->get(key)) return key;
    auto file = resolve_for(app, key, true);
    if (!file) return fail(file.error());
    auto pool = instances->load(key, *file, pool_options(true));
    if (!pool) return fail(pool.error());
    return key;
  });
  return true;
}

// The authorizer of one page statement: only ATTACH (the page's own, or VACUUM INTO's target) is looked
// at. Set on the borrowed connection for the statement's run and taken off before it goes back.
class PageAuthorizer {
 public:
  PageAuthorizer(db::Connection& connection, const Invocation& call, const FileCheck& check)
      : connection_(connection), call_(call), check_(check) {
    if (check_) sqlite3_set_authorizer(connection_.raw(), &PageAuthorizer::callback, this);
  }
  ~PageAuthorizer() {
    if (check_) sqlite3_set_authorizer(connection_.raw(), nullptr, nullptr);
  }
  PageAuthorizer(const PageAuthorizer&) = delete;
  PageAuthorizer& operator=(const PageAuthorizer&) = delete;

  // Why the statement was refused, when the authorizer refused it.
  const std::optional<std::string>& refusal() const { return refusal_; }

 private:
  static int callback(void* self, int action, const char* first, const char*, const char*, const char*) {
    if (action != SQLITE_ATTACH) return SQLITE_OK;
    auto* page = static_cast<PageAuthorizer*>(self);
    try {
      if (auto why = page->attach_refusal(first)) {
        page->refusal_ = fmt::format("a page may not attach this database file (ATTACH, VACUUM INTO): {}", *why);
        return SQLITE_DENY;
      }
      return SQLITE_OK;
    } catch (const std::exception& e) {
      page->refusal_ = fmt::format("a page may not attach this database file (ATTACH, VACUUM INTO): {}", e.what());
      return SQLITE_DENY;
    }
  }

  std::optional<std::string> attach_refusal(const char* name) const {
    // SQLite gives the name only when it is written out; a parameter or an expression arrives as null.
    if (name == nullptr) return "the file name must be written out in the statement";
    std::string_view text = name;
    if (text.empty() || text == ":memory:") return std::nullopt;  // a temporary or in-memory database
    if (text.starts_with("file:")) return fmt::format("not a plain file path: {}", text);
    // A relative name is opened from the working directory.
    std::error_code ec;
    std::filesystem::path file = std::filesystem::absolute(std::filesystem::path(text), ec);
    if (ec) return fmt::format("not a usable file path: {}", text);
    if (auto allowed = check_(call_, file, FileUse::Attach); !allowed) return allowed.error();
    return std::nullopt;
  }

  db::Connection& connection_;
  const Invocation& call_;
  const FileCheck& check_;
  std::optional<std::string> refusal_;
};

// execute and select take the same arguments and differ only in what they do with the connection.
template <class Work>
bool with_statement(const Invocation& call, const FileCheck& check, std::string_view command, Work work) {
  auto db = string_arg(call.args(), command, "db", false);
  if (!db) return call.reject(db.error()), true;
  auto query = string_arg(call.args(), command, "query", false);
  if (!query) return call.reject(query.error()), true;
  auto values = values_arg(call.args(), command);
  if (!values) return call.reject(values.error()), true;
  off_main(call, [call, check, key = **db, sql = **query, params = std::move(*values), work]()
                     -> Result<nlohmann::json> {
    auto instances = instances_of(call.app());
    auto pool = instances ? instances->get(key) : nullptr;
    if (!pool) return fail(not_loaded(key));
    auto lease = pool->acquire();
    if (!lease) return fail(lease.error());
    PageAuthorizer authorizer(**lease, call, check);
    auto answer = work(**lease, sql, params);
    if (!answer && authorizer.refusal()) return fail(*authorizer.refusal());
    return answer;
  });
  return true;
}

bool cmd_execute(const Invocation& call, const FileCheck& check) {
  return with_statement(call, check, "execute",
                        [](db::Connection& conn, const std::string& sql, const std::vector<db::Value>& params)
                            -> Result<nlohmann::json> {
    auto done = conn.execute(sql, params);
    if (!done) return fail(done.error());
    return nlohmann::json::array({done->rows_affected, done->last_insert_id});
  });
}

bool cmd_select(const Invocation& call, const FileCheck& check) {
  return with_statement(call, check, "select",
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

bool cmd_close(const Invocation& call) {
  auto db = string_arg(call.args(), "close", "db", true);
  if (!db) return call.reject(db.error()), true;
  off_main(call, [app = call.app(), key = *db]() -> Result<nlohmann::json> {
    auto instances = instances_of(app);
    if (!instances) return false;
    if (key) return instances->close(*key);
    instances->close_all();
    return true;
  });
  return true;
}

void preload(const App& app, const std::vector<std::string>& keys) {
  auto instances = instances_of(app);
  for (const auto& key : keys) {
    auto file = resolve_for(app, key, false);
    if (!file) {
      fmt::print(stderr, "[sql] 预加载数据库失败 ({}): {}\n", key, file.error());
      continue;
    }
    std::error_code ec;
    // Only an existing database is opened; the front end creates it with its own `load`.
    if (!std::filesystem::is_regular_file(*file, ec)) continue;
    if (auto pool = instances->load(key, *file, pool_options(false)); !pool)
      fmt::print(stderr, "[sql] 预加载数据库失败 ({}): {}\n", key, pool.error());
  }
}

}  // namespace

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

db::PoolOptions pool_options(bool create_if_missing) {
  db::PoolOptions options;
  options.connection.create_if_missing = create_if_missing;
  return options;
}

Result<std::vector<db::Value>> values_from_json(const nlohmann::json& values) {
  std::vector<db::Value> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    switch (v.type()) {
      case nlohmann::json::value_t::null: out.emplace_back(nullptr); break;
      case nlohmann::json::value_t::boolean: out.emplace_back(std::int64_t{v.get<bool>() ? 1 : 0}); break;
      case nlohmann::json::value_t::number_integer: out.emplace_back(v.get<std::int64_t>()); break;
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
  for (std::size_t i = 0; i < row.size() && i < names.size(); ++i) {
    if (object.contains(names[i])) continue;  // the first column of a name wins, as in Row::find
    const db::Value& value = row.at(i);
    nlohmann::json cell;
    if (const auto* n = std::get_if<std::int64_t>(&value)) {
      cell = *n;
    } else if (const auto* d = std::get_if<double>(&value)) {
      cell = *d;
    } else if (const auto* s = std::get_if<std::string>(&value)) {
      if (!db::is_valid_utf8(*s))
        return fail(fmt::format("error decoding column \"{}\": text is not valid UTF-8", names[i]));
      cell = *s;
    } else if (const auto* b = std::get_if<db::Blob>(&value)) {
      cell = nlohmann::json::array();
      for (auto byte : *b) cell.push_back(byte);
    }  // NULL stays null
    object[names[i]] = std::move(cell);
  }
  return object;
}

Facility facility(FileCheck check) {
  return [check = std::move(check)](App& app) -> Result<bool> {
    app.manage(std::make_shared<DbInstances>());
    app.manage(std::make_shared<PreloadState>());
    app.register_plugin_command("plugin:sql|load", [check](const Invocation& call) { return cmd_load(call, check); });
    app.register_plugin_command("plugin:sql|execute",
                                [check](const Invocation& call) { return cmd_execute(call, check); });
    app.register_plugin_command("plugin:sql|select",
                                [check](const Invocation& call) { return cmd_select(call, check); });
    app.register_plugin_command("plugin:sql|close", cmd_close);

    std::vector<std::string> keys;
    const auto& plugins = app.context().plugins;
    if (plugins.is_object()) {
      auto sql = plugins.find("sql");
      if (sql != plugins.end() && sql->is_object()) {
        auto list = sql->find("preload");
        if (list != sql->end() && list->is_array())
          for (const auto& item : *list)
            if (item.is_string()) keys.push_back(item.get<std::string>());
      }
    }
    auto state = app.state<PreloadState>();
    std::weak_ptr<AppCore> weak = app.core();
    app.runtime().spawn_blocking([weak, keys = std::move(keys), state] {
      if (auto core = weak.lock()) preload(App(core), keys);
      state->done.set();
    });
    return true;
  };
}

}  // namespace quillmere::framework::sql
