/*
 * Applies a batch of node updates in one database transaction and writes the replaced values to a
 * JSON snapshot, from which a second command restores them. Caller input and snapshot entries go
 * through the same field readers, which yield typed records or an error text. An execute picks a
 * batch id, reads the old values, updates the rows, writes the snapshot and commits, in that
 * order; a failure after the transaction has begun and before the commit rolls the rows back. An
 * undo needs only the batch id, because the snapshot's file name is built from it. The last batch
 * time is process-wide state behind a mutex.
 */
#include "taskdata/legacy_normalize.hpp"
#include "dispatch/invoke.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "framework/contained_dir.hpp"

#include "taskdata/db_location.hpp"
#include "taskdata/task_db.hpp"
#include "db/pool.hpp"
#include "db/row.hpp"
#include "util/file_io.hpp"
#include "util/strict_json.hpp"
#include "util/utf8.hpp"

namespace quillmere::taskdata {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kReadSql =
    "SELECT node_type, node_time, end_time, has_time, end_has_time FROM nodes WHERE id = ?";
// Execute and undo share this statement, so both must bind the five values, the time stamp and the
// id in this order. All five columns are assigned: an absent value overwrites the column with NULL
// instead of leaving it alone.
constexpr std::string_view kWriteSql =
    "UPDATE nodes SET node_type = ?, node_time = ?, end_time = ?, has_time = ?, end_has_time = ?, updated_at = ? "
    "WHERE id = ?";

Result<std::optional<std::int64_t>> read_i64(const json& v) {
  if (v.is_null()) return std::optional<std::int64_t>{};
  // The JSON library also calls unsigned numbers integers, so they are excluded here and
  // range-checked below; a plain get would wrap 9223372036854775808 to a negative number.
  if (v.is_number_integer() && !v.is_number_unsigned()) return std::optional<std::int64_t>(v.get<std::int64_t>());
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return std::optional<std::int64_t>(static_cast<std::int64_t>(u));
    return fail(fmt::format("invalid value: {}, expected i64", dispatch::describe_value(v)));
  }
  // Floats end here too: 1.0 is refused as a wrong type, not rounded.
  return fail(fmt::format("invalid type: {}, expected i64", dispatch::describe_value(v)));
}

Result<std::optional<std::string>> read_string(const json& v, bool nullable) {
  if (v.is_null() && nullable) return std::optional<std::string>{};
  if (!v.is_string()) return fail(fmt::format("invalid type: {}, expected a string", dispatch::describe_value(v)));
  return std::optional<std::string>(v.get<std::string>());
}

// The six fields of both records: one required text, one text (required or nullable), four integers.
struct Fields {
  std::string first;
  std::optional<std::string> second;
  // In the order node_time, end_time, has_time, end_has_time, which is slots 2 to 5 of the input;
  // the public readers copy them by index.
  std::array<std::optional<std::int64_t>, 4> numbers;
};

// Finds the six values first, by position or by key, then decodes them in field order, so the
// first bad field decides the error. Unknown object keys are ignored. The slots point into `value`
// and are not used after the return.
Result<Fields> read_fields(const json& value, std::string_view record, const std::array<const char*, 6>& names,
                           bool second_required) {
  std::array<const json*, 6> slots{};
  if (value.is_array()) {
    if (value.size() != 6)
      return fail(fmt::format("invalid length {}, expected struct {} with 6 elements", value.size(), record));
    for (std::size_t i = 0; i < 6; ++i) slots[i] = &value[i];
  } else if (value.is_object()) {
    for (std::size_t i = 0; i < 6; ++i)
      if (auto it = value.find(names[i]); it != value.end()) slots[i] = &*it;
  } else {
    return fail(fmt::format("invalid type: {}, expected struct {}", dispatch::describe_value(value), record));
  }
  // Stands in for an absent key, so a missing integer reads the same as an explicit null: both
  // give an empty optional.
  static const json kNull = nullptr;
  Fields out;
  if (slots[0] == nullptr) return fail(fmt::format("missing field `{}`", names[0]));
  auto first = read_string(*slots[0], false);
  if (!first) return fail(first.error());
  // The first star opens the Result, the second the optional, which is filled on success because
  // null was not allowed.
  out.first = std::move(**first);
  if (slots[1] == nullptr && second_required) return fail(fmt::format("missing field `{}`", names[1]));
  // For a required field null fails here as a wrong type, while an absent key has already failed
  // above as a missing field.
  auto second = read_string(slots[1] ? *slots[1] : kNull, !second_required);
  if (!second) return fail(second.error());
  out.second = std::move(*second);
  for (std::size_t i = 0; i < 4; ++i) {
    auto n = read_i64(slots[i + 2] ? *slots[i + 2] : kNull);
    if (!n) return fail(n.error());
    out.numbers[i] = *n;
  }
  return out;
}

// Stops at the first element that fails and passes its error on without an index. An empty array
// is valid and gives an empty vector.
template <class T, class F>
Result<std::vector<T>> read_sequence(const json& value, F read_one) {
  if (!value.is_array()) return fail(fmt::format("invalid type: {}, expected a sequence", dispatch::describe_value(value)));
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto one = read_one(item);
    if (!one) return fail(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

json optional_json(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); }

db::Value optional_value(const std::optional<std::int64_t>& v) {
  if (v) return *v;
  return nullptr;
}
db::Value optional_value(const std::optional<std::string>& v) {
  if (v) return *v;
  return nullptr;
}

// A clock set before the epoch counts as 0, so batch times and updated_at are not negative.
std::int64_t unix_ms(framework::Clock& clock) { return std::max<std::int64_t>(0, clock.now_ms()); }

// Time 500 in process 77 gives "norm-500-77". The id uses only letters, digits and hyphens, which
// is what valid_batch_id accepts when the id comes back for an undo.
std::string batch_id_for(std::int64_t ms) { return fmt::format("norm-{}-{}", ms, static_cast<long>(::getpid())); }

// One write that creates the file by name in its folder; an existing snapshot is never replaced.
Status write_new_file(const framework::ContainedDir& dir, const std::string& name, std::string_view bytes) {
  // O_EXCL makes an existing name an error instead of truncating it, so the cleanup below can only
  // remove a file that this call created.
  auto fd = dir.open_file(name, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!fd) return fail(util::errno_text(fd.error()));
  int err = util::write_all(fd->get(), bytes);
  // Closing can report a write error that came late, so it counts as a failure, but an earlier
  // error is the one kept. release() gives up ownership first, so the descriptor is not closed a
  // second time.
  if (::close(fd->release()) != 0 && err == 0) err = errno;
  if (err == 0) return {};
  (void)dir.remove_file(name);  // no partial snapshot stays behind
  return fail(util::errno_text(err));
}

// An open transaction on one leased connection; rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(db::Lease lease) : lease_(std::move(lease)) {}
  // After a COMMIT the connection is no longer in a transaction and nothing happens here. The body
  // runs before lease_ is destroyed, so the rollback comes before the lease is given up.
  ~Transaction() {
    if (lease_->in_transaction()) (void)lease_->execute("ROLLBACK");
  }
  db::Connection& connection() { return *lease_; }

 private:
  db::Lease lease_;
};

Result<std::shared_ptr<db::Pool>> find_pool(const framework::App& app) { return task_pool(app, "数据库连接不可用"); }

// Holds one connection for the whole transaction. SQLite's plain BEGIN is deferred: it takes no
// lock until a later statement reads or writes.
Result<std::unique_ptr<Transaction>> begin(db::Pool& pool) {
  auto lease = pool.acquire();
  if (!lease) return fail(fmt::format("开启事务失败: {}", lease.error()));
  auto tx = std::make_unique<Transaction>(std::move(*lease));
  if (auto begun = tx->connection().execute("BEGIN"); !begun) return fail(fmt::format("开启事务失败: {}", begun.error()));
  return tx;
}

// The id becomes part of a file name. With no slash and no dot allowed, it cannot name a parent or
// another directory.
bool valid_batch_id(std::string_view id) {
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// "[json.exception.parse_error.101] parse error at ..." → "parse error at ...".
std::string reader_message(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (auto close = text.find("] "); close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

}  // namespace

Result<LegacyNodeUpdate> read_legacy_node_update(const json& value) {
  auto f = read_fields(value, "LegacyNodeUpdate",
                       {"node_id", "node_type", "node_time", "end_time", "has_time", "end_has_time"}, true);
  if (!f) return fail(f.error());
  // Opening `second` without a test relies on the `true` passed above: read_fields does not
  // succeed with it empty in that case.
  return LegacyNodeUpdate{std::move(f->first), std::move(*f->second), f->numbers[0], f->numbers[1], f->numbers[2],
                          f->numbers[3]};
}

Result<std::vector<LegacyNodeUpdate>> read_legacy_node_updates(const json& value) {
  return read_sequence<LegacyNodeUpdate>(value, read_legacy_node_update);
}

Result<LegacyNodeOriginal> read_legacy_node_original(const json& value) {
  // The text is optional here because the column may hold NULL, and a snapshot has to be able to
  // carry that back.
  auto f = read_fields(value, "LegacyNodeOriginal",
                       {"id", "node_type", "node_time", "end_time", "has_time", "end_has_time"}, false);
  if (!f) return fail(f.error());
  return LegacyNodeOriginal{std::move(f->first), std::move(f->second), f->numbers[0], f->numbers[1], f->numbers[2],
                            f->numbers[3]};
}

Result<std::vector<LegacyNodeOriginal>> read_legacy_node_originals(const json& value) {
  return read_sequence<LegacyNodeOriginal>(value, read_legacy_node_original);
}

std::string serialize_legacy_snapshot(std::string_view batch_id, std::int64_t executed_at,
                                      const std::vector<LegacyNodeOriginal>& originals) {
  json list = json::array();
  for (const auto& o : originals) {
    json entry = json::object();
    entry["id"] = o.id;
    // Null and the empty string stay distinct, so an undo restores NULL as NULL.
    entry["node_type"] = o.node_type ? json(*o.node_type) : json(nullptr);
    entry["node_time"] = optional_json(o.node_time);
    entry["end_time"] = optional_json(o.end_time);
    entry["has_time"] = optional_json(o.has_time);
    entry["end_has_time"] = optional_json(o.end_has_time);
    list.push_back(std::move(entry));
  }
  json doc = json::object();
  doc["batch_id"] = std::string(batch_id);
  doc["count"] = static_cast<std::uint64_t>(originals.size());
  doc["executed_at"] = executed_at;
  doc["originals"] = std::move(list);
  return doc.dump(2);  // throws on text that is not UTF-8; the caller reports it
}

Result<fs::path> legacy_snapshot_dir(const framework::App& app) {
  auto data = app.data_dir();
  if (!data) return fail(fmt::format("无法获取应用数据目录: {}", data.error()));
  return *data / "legacy-time-normalize";
}

// Works by keeping the last time handed out and going at least one past it. Two calls at 500 give
// 500 and 501, and a clock that then falls back to 300 gives 502.
std::int64_t allocate_batch_time(std::int64_t now, const std::optional<fs::path>& dir) {
  static std::mutex mutex;
  static std::int64_t last = -1;
  // Held over the file probe as well, so that two threads cannot both settle on the same time.
  std::lock_guard lock(mutex);
  std::int64_t t = std::max(now, last + 1);
  if (dir) {
    std::error_code ec;
    // A snapshot left by an earlier process of the same id (a clock set back, a reused pid).
    for (int tries = 0; tries < 1000 && fs::exists(*dir / (batch_id_for(t) + ".json"), ec); ++tries) ++t;
  }
  last = t;
  return t;
}

Result<LegacyNormalizeResult> legacy_time_normalize_execute(const framework::App& app,
                                                            const std::vector<LegacyNodeUpdate>& updates,
                                                            framework::Clock& clock) {
  // Refused before a batch time is used up or a connection is leased.
  if (updates.empty()) return fail("变更集为空，无需执行");
  auto pool = find_pool(app);
  if (!pool) return fail(pool.error());

  // A failure is not reported yet. The time is then allocated without the file probe, and the
  // error is returned once the updates have run, which rolls them back.
  auto dir_hint = legacy_snapshot_dir(app);
  const std::int64_t now =
      allocate_batch_time(unix_ms(clock), dir_hint ? std::optional<fs::path>(*dir_hint) : std::nullopt);
  const std::string batch_id = batch_id_for(now);

  auto tx = begin(**pool);
  if (!tx) return fail(tx.error());
  db::Connection& conn = (*tx)->connection();

  std::vector<LegacyNodeOriginal> originals;
  originals.reserve(updates.size());
  for (const auto& u : updates) {
    auto row = conn.query_one(kReadSql, {u.node_id});
    if (!row) return fail(fmt::format("读取节点 {} 原值失败: {}", u.node_id, row.error()));
    // One missing node cancels the whole batch; nothing has been written at this point.
    if (!*row) return fail(fmt::format("节点不存在或已被删除: {}", u.node_id));
    LegacyNodeOriginal o{u.node_id, {}, {}, {}, {}, {}};
    auto node_type = (*row)->optional_text("node_type");
    if (!node_type) return fail(fmt::format("读取节点 {} 原值失败: {}", u.node_id, node_type.error()));
    o.node_type = std::move(*node_type);
    // Paired by index with `columns` below; a change to the order of one needs the same change in
    // the other.
    std::optional<std::int64_t>* numbers[] = {&o.node_time, &o.end_time, &o.has_time, &o.end_has_time};
    const char* columns[] = {"node_time", "end_time", "has_time", "end_has_time"};
    for (int i = 0; i < 4; ++i) {
      auto n = (*row)->optional_integer(columns[i]);
      if (!n) return fail(fmt::format("读取节点 {} 原值失败: {}", u.node_id, n.error()));
      *numbers[i] = *n;
    }
    originals.push_back(std::move(o));
  }

  // Starts only when all old values are read. If a node with time 10 is listed twice, with 20 and
  // then 30, both snapshot entries hold 10 and an undo ends on 10. Reading and writing in a single
  // loop would save 10 and 20, and the undo would end on 20.
  for (const auto& u : updates) {
    auto written = conn.execute(kWriteSql, {u.node_type, optional_value(u.node_time), optional_value(u.end_time),
                                            optional_value(u.has_time), optional_value(u.end_has_time), now,
                                            u.node_id});
    if (!written) return fail(fmt::format("更新节点 {} 失败: {}", u.node_id, written.error()));
  }

  if (!dir_hint) return fail(dir_hint.error());
  auto data = app.data_dir();
  if (!data) return fail(fmt::format("无法获取应用数据目录: {}", data.error()));
  // Entered without following a link: the snapshot never lands in a folder outside the data directory.
  auto dir = framework::ContainedDir::open(*data, dir_hint->filename(), 0777);
  if (!dir) return fail(fmt::format("创建快照目录失败: {}", dir.error().text()));

  std::string bytes;
  // Text from the database may not be valid UTF-8, and the dump then throws. Catching it here
  // turns it into an ordinary error, and the open transaction rolls back.
  try {
    bytes = serialize_legacy_snapshot(batch_id, now, originals);
  } catch (const std::exception& e) {
    return fail(fmt::format("序列化快照失败: {}", reader_message(e)));
  }
  // Used for messages and the result only; the write itself goes through the opened directory and
  // the bare file name.
  const fs::path file = *dir_hint / (batch_id + ".json");
  if (auto written = write_new_file(*dir, batch_id + ".json", bytes); !written)
    return fail(fmt::format("写入快照失败 ({}): {}", util::utf8::lossy(file.native()), written.error()));

  // Comes after the snapshot is on file, so a committed batch has its old values stored. With the
  // order reversed, a failed write would leave changed rows and no way back.
  if (auto committed = conn.execute("COMMIT"); !committed)
    return fail(fmt::format("提交事务失败: {}", committed.error()));
  // Counts the entries of the request, so a node listed twice counts twice.
  return LegacyNormalizeResult{batch_id, static_cast<std::uint64_t>(updates.size()), util::utf8::lossy(file.native())};
}

// Reads and checks the whole snapshot before it opens a transaction, so a damaged file changes no
// row. Each listed node then gets its stored values, whatever the row holds by now. The snapshot
// is left in place.
Result<std::int64_t> legacy_time_normalize_undo(const framework::App& app, std::string_view batch_id,
                                                framework::Clock& clock) {
  if (!valid_batch_id(batch_id)) return fail(fmt::format("非法的批次号: {}", batch_id));
  auto dir = legacy_snapshot_dir(app);
  if (!dir) return fail(dir.error());
  const fs::path file = *dir / (std::string(batch_id) + ".json");

  auto text = util::read_file(file);
  if (!text) return fail(fmt::format("读取快照失败 ({}): {}", util::utf8::lossy(file.native()), util::errno_text(text.error())));
  if (!util::utf8::valid(*text))
    return fail(fmt::format("读取快照失败 ({}): stream did not contain valid UTF-8", util::utf8::lossy(file.native())));

  auto parsed = util::strict_json::parse_value(*text);
  if (!parsed) return fail(fmt::format("解析快照失败: {}", parsed.error()));
  json doc = std::move(*parsed);
  // Stays null when the document is not an object or lacks the key; the sequence reader then
  // rejects it, so that case needs no check of its own.
  json originals_value = nullptr;
  if (doc.is_object()) {
    if (auto it = doc.find("originals"); it != doc.end()) originals_value = *it;
  }
  auto originals = read_legacy_node_originals(originals_value);
  if (!originals) return fail(fmt::format("快照缺少原值数据: {}", originals.error()));

  auto pool = find_pool(app);
  if (!pool) return fail(pool.error());
  const std::int64_t now = unix_ms(clock);
  auto tx = begin(**pool);
  if (!tx) return fail(tx.error());
  db::Connection& conn = (*tx)->connection();
  std::int64_t restored = 0;
  for (const auto& o : *originals) {
    auto written = conn.execute(kWriteSql, {optional_value(o.node_type), optional_value(o.node_time),
                                            optional_value(o.end_time), optional_value(o.has_time),
                                            optional_value(o.end_has_time), now, o.id});
    if (!written) return fail(fmt::format("恢复节点 {} 失败: {}", o.id, written.error()));
    // A node that no longer exists matches no row and adds 0 without failing: three entries with
    // one node gone return 2.
    restored += written->rows_affected;
  }
  if (auto committed = conn.execute("COMMIT"); !committed)
    return fail(fmt::format("提交事务失败: {}", committed.error()));
  return restored;
}

void register_legacy_normalize_commands(dispatch::Registry& registry) {
  dispatch::Param updates = dispatch::required("updates", dispatch::ArgType::Array);
  // Reports a bad list as an argument error before the command runs. Only the error text leaves
  // this check, so the handler decodes the list again.
  updates.refine = [](const json& value) -> std::optional<std::string> {
    auto read = read_legacy_node_updates(value);
    if (!read) return read.error();
    return std::nullopt;
  };
  registry.add({"legacy_time_normalize_execute", dispatch::Run::Async, {updates},
                [](const framework::Invocation& call, const dispatch::Args& args) -> Result<nlohmann::ordered_json> {
                  auto list = read_legacy_node_updates(*args.find("updates"));
                  if (!list) return fail(dispatch::args_error(call.command(), "updates", list.error()));
                  auto done = legacy_time_normalize_execute(call.app(), *list, *framework::system_clock());
                  if (!done) return fail(done.error());
                  // The ordered type keeps the keys as inserted; the plain JSON type would sort
                  // them.
                  nlohmann::ordered_json out = nlohmann::ordered_json::object();
                  out["batch_id"] = done->batch_id;
                  out["updated_count"] = done->updated_count;
                  out["snapshot_path"] = done->snapshot_path;
                  return out;
                }});
  registry.add({"legacy_time_normalize_undo", dispatch::Run::Async, {dispatch::required("batchId", dispatch::ArgType::String)},
                [](const framework::Invocation& call, const dispatch::Args& args) -> Result<json> {
                  auto restored = legacy_time_normalize_undo(call.app(), args.get<std::string>("batchId"),
                                                             *framework::system_clock());
                  if (!restored) return fail(restored.error());
                  return json(*restored);
                }});
}

}  // namespace quillmere::taskdata
