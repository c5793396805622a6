// The blocking e-mail operations.
#include "email/operations.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "email/attachments.hpp"
#include "email/cache.hpp"
#include "email/mime.hpp"
#include "taskdata/db_paths.hpp"
#include "util/ascii.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace quillmere::email {

namespace fs = std::filesystem;

namespace {

// The operations below each run as one callback on an IMAP session: they send commands or fetch
// through the cache, turn the answer into a result, and pass the first failure back as the error.
// This wrapper hands the account's connection settings to with_session, and T has to be named by
// the caller because it cannot be deduced from the callback. The callbacks capture the operation's
// arguments by reference, so they must run before the operation returns.
template <class T, class Op>
Result<T> on_session(const Account& a, Op op) {
  return with_session<T>(a.host, a.port, a.username, a.password, a.tls, std::move(op));
}

// The sort key of one message, so that a folder can be ordered by date before any header is
// fetched.
struct UidDate {
  std::uint32_t uid;
  std::int64_t date;
};

// The folder is selected first because a UID means something only within the selected folder and
// its UIDVALIDITY. `known` is the UIDVALIDITY the caller remembers; it travels in the context next
// to the one the server has just reported. `status` is filled only when the selection succeeds.
Result<std::string> raw_message(const Account& a, ImapSession& session, const std::string& folder, std::uint32_t uid,
                                std::optional<std::uint32_t> known, bool peek,
                                const std::optional<fs::path>& data_dir, FolderStatus& status) {
  auto selected = select_folder(session, folder);
  if (!selected) return fail(selected.error());
  status = *selected;
  CacheContext ctx{account_key(a.host, a.port, a.username), folder, known, data_dir};
  return fetch_raw_cached(ctx, session, status.uidvalidity, uid, peek);
}

// The list rows of the records. A row whose header block alone may read differently from the message
// is read from the whole message, taken through the cache without setting \Seen, so that the list
// shows what opening the message shows; a message that cannot be fetched keeps its block's reading.
std::vector<EmailSummary> list_rows(const Account& a, ImapSession& session, const std::string& folder,
                                    std::uint32_t uidvalidity, const std::vector<HeaderRecord>& records,
                                    const std::optional<fs::path>& data_dir) {
  std::vector<EmailSummary> out;
  out.reserve(records.size());
  const CacheContext ctx{account_key(a.host, a.port, a.username), folder, uidvalidity, data_dir};
  for (const auto& r : records) {
    if (summary_needs_message(r.header))
      if (auto raw = fetch_raw_cached(ctx, session, uidvalidity, r.uid, true)) {
        out.push_back(build_summary_from_message(r.header, *raw, r.uid, r.seen, r.internaldate));
        continue;
      }
    // Reached when the header block is enough and also when the whole message could not be
    // fetched, so every record gives exactly one row, in the order of the records.
    out.push_back(build_summary(r.header, r.uid, r.seen, r.internaldate));
  }
  return out;
}

}  // namespace

// Listing the folders serves as the test: success means that the session was set up and a real
// command was answered, and the folder count goes into both the message and the result.
Result<TestConnectionResult> test_connection_task(const Account& account) {
  return on_session<TestConnectionResult>(account, [](ImapSession& s) -> Result<TestConnectionResult> {
    auto folders = list_folders(s);
    if (!folders) return fail(folders.error());
    auto n = static_cast<std::uint32_t>(folders->size());
    return TestConnectionResult{true, fmt::format("连接成功，共 {} 个文件夹", n), n};
  });
}

Result<std::vector<FolderInfo>> fetch_folders_task(const Account& account) {
  return on_session<std::vector<FolderInfo>>(account, [](ImapSession& s) { return list_folders(s); });
}

// Works in two passes: a light one reads UID and date of the whole folder and sorts them, then
// headers are fetched for the UIDs of the requested page only. Sequence numbers follow arrival in
// the folder, not the date, so one page cannot be picked without the first pass.
Result<MessagePage> fetch_messages_task(const Account& account, const std::string& folder, std::uint32_t page,
                                        std::uint32_t page_size, const std::optional<fs::path>& data_dir) {
  return on_session<MessagePage>(account, [&](ImapSession& s) -> Result<MessagePage> {
    auto status = select_folder(s, folder);
    if (!status) return fail(status.error());
    // "1:*" names no message in an empty folder and a server may refuse it, so the empty page is
    // returned before the command is sent.
    if (status->exists == 0) return MessagePage{};
    // Pages count from 1. Page 0 is read as 1, which also keeps `page - 1` below from wrapping
    // around.
    page = std::min<std::uint32_t>(std::max<std::uint32_t>(page, 1), 10000);
    // Sizes 1 to 49 are kept; 0 and anything larger become 50, which bounds the UID set sent in
    // the header fetch.
    if (page_size == 0 || page_size >= 50) page_size = 50;
    std::string tag = s.next_tag();
    if (auto sent = s.send_command(tag + " FETCH 1:* (UID INTERNALDATE)"); !sent) return fail(sent.error());
    std::vector<UidDate> pairs;
    pairs.reserve(std::min<std::uint32_t>(status->exists, 1u << 20));  // the count is the server's word
    for (;;) {
      auto line = s.read_line();
      if (!line) return fail(line.error());
      if (is_tagged(*line, tag)) {
        // The tagged line ends the answer, and only its OK makes the collected pairs usable.
        if (!tagged_ok(*line, tag)) return fail("FETCH 元数据失败: " + std::string(util::trim_ascii(*line)));
        break;
      }
      // Servers may mix other untagged lines into the answer, such as "* 5 EXISTS"; these are
      // passed over.
      if (line->size() < 2 || !line->starts_with("* ") || line->find(" FETCH ") == std::string::npos) continue;
      // Checked before each push, so an endless answer cannot grow the list beyond the limit.
      if (pairs.size() >= kMaxAnswerEntries) return fail(std::string(kAnswerTooManyEntries));
      auto uid = parse_uid(*line);
      if (!uid) {
        util::log_line(fmt::format("[imap] 无法从 FETCH 响应解析 UID，跳过该行: {}", util::trim_ascii(*line)));
        continue;
      }
      auto date = parse_internaldate(*line);
      if (!date) continue;
      pairs.push_back({*uid, *date});
    }
    // Newest first, and on equal dates the higher UID first. Distinct UIDs leave no ties, so the
    // same folder content is cut into the same pages on each call.
    std::stable_sort(pairs.begin(), pairs.end(), [](const UidDate& a, const UidDate& b) {
      return a.date != b.date ? a.date > b.date : a.uid > b.uid;
    });
    const std::uint64_t n = pairs.size();
    // Widened to 64 bits before multiplying. Page 3 of size 20 covers indexes 40 to 59; with 45
    // pairs it holds five rows and `end < n` (60 < 45) says there are no more.
    const std::uint64_t start = std::uint64_t(page_size) * (page - 1);
    const std::uint64_t end = std::uint64_t(page_size) * page;
    MessagePage result;
    // The total is the server's message count, while paging goes by the pairs actually read, so
    // the two can differ.
    result.total = status->exists;
    // A page past the end still reports the total, and no header fetch is sent with an empty UID
    // set.
    if (start >= n) return result;
    std::string set;
    for (std::uint64_t i = start; i < std::min(end, n); ++i) {
      if (!set.empty()) set += ',';
      set += std::to_string(pairs[i].uid);
    }
    auto records = fetch_headers(s, set);
    if (!records) return fail(records.error());
    result.messages = list_rows(account, s, folder, status->uidvalidity, *records, data_dir);
    // A server may answer a UID set in its own order, so the page is sorted again after the fetch.
    sort_newest_first(result.messages);
    result.has_more = end < n;
    return result;
  });
}

// Brings a caller up to date in two steps: messages above `last_uid` come back as new rows, and
// the Seen state is read again for a window of UIDs ending at `last_uid`. The two ranges do not
// overlap.
Result<SyncResult> sync_folder_task(const Account& account, const std::string& folder,
                                    std::optional<std::uint32_t> known_uidvalidity,
                                    std::optional<std::uint32_t> last_uid,
                                    const std::optional<fs::path>& data_dir) {
  return on_session<SyncResult>(account, [&](ImapSession& s) -> Result<SyncResult> {
    auto status = select_folder(s, folder);
    if (!status) return fail(status.error());
    SyncResult result;
    result.uidvalidity = status->uidvalidity;
    result.uidnext = status->uidnext;
    result.exists = status->exists;
    // UIDs stored under another UIDVALIDITY may name different messages, so nothing incremental is
    // computed. `rebuilt` tells the caller to start over, with the folder's current numbers
    // already filled in.
    if (!known_uidvalidity || *known_uidvalidity != status->uidvalidity) {
      result.rebuilt = true;
      return result;
    }
    // Without a last UID the value is 0: the fetch then starts at UID 1 and takes the whole
    // folder, and the flag step is skipped.
    const std::uint32_t last = last_uid.value_or(0);
    // The upper bound keeps `last + 1` from wrapping to 0, which is not a valid UID.
    if (status->exists > 0 && last < UINT32_MAX) {
      const std::uint32_t start = last + 1;
      // UIDNEXT is above every UID in use, so with last 120 and UIDNEXT 121 nothing can be new and
      // the fetch is saved.
      if (start < status->uidnext) {
        auto records = fetch_headers(s, fmt::format("{}:*", start));
        if (!records) return fail(records.error());
        // "n:*" answers the highest message even when its UID is below n: that one is not new.
        std::erase_if(*records, [&](const HeaderRecord& r) { return r.uid < start; });
        result.new_messages = list_rows(account, s, folder, status->uidvalidity, *records, data_dir);
        sort_newest_first(result.new_messages);
      }
    }
    if (last != 0) {
      // The window holds at most 500 UIDs: last 1200 gives 701:1200, last 300 gives 1:300. The
      // comparison comes first because the unsigned subtraction would wrap for small values.
      const std::uint32_t first = last > 499 ? last - 499 : 1;
      std::string tag = s.next_tag();
      if (auto sent = s.send_command(fmt::format("{} UID FETCH {}:{} (UID FLAGS)", tag, first, last)); !sent)
        return fail(sent.error());
      for (;;) {
        auto line = s.read_line();
        if (!line) return fail(line.error());
        if (is_tagged(*line, tag)) {
          if (!tagged_ok(*line, tag)) return fail("UID FETCH FLAGS 失败: " + std::string(util::trim_ascii(*line)));
          break;
        }
        if (line->size() < 2 || !line->starts_with("* ") || line->find(" FETCH ") == std::string::npos) continue;
        if (result.flag_changes.size() >= kMaxAnswerEntries) return fail(std::string(kAnswerTooManyEntries));
        // An entry is the present Seen state of a message that was answered, whether or not it
        // changed; the caller has to compare. UIDs missing from the answer get no entry.
        if (auto uid = parse_uid(*line))
          result.flag_changes.push_back({*uid, line->find("\\Seen") != std::string::npos});
      }
    }
    return result;
  });
}

// The session callback has to yield a value, so it returns a bool that is dropped here and only
// the error is passed on.
Status mark_read_task(const Account& account, const std::string& folder, std::uint32_t uid, bool read) {
  auto r = on_session<bool>(account, [&](ImapSession& s) -> Result<bool> {
    if (auto selected = select_folder(s, folder); !selected) return fail(selected.error());
    std::string tag = s.next_tag();
    // "+FLAGS" and "-FLAGS" touch only \Seen and leave the other flags alone. IMAP ignores a UID
    // that does not exist, so success does not prove that the message is there.
    if (auto sent = s.send_command(fmt::format("{} UID STORE {} {}", tag, uid, read ? "+FLAGS (\\Seen)" : "-FLAGS (\\Seen)"));
        !sent)
      return fail(sent.error());
    auto answer = s.read_until_tagged(tag);
    if (!answer) return fail(answer.error());
    // Untagged FETCH lines may come before the result, so the last line decides.
    if (!tagged_ok(last_line(*answer), tag)) return fail("标记失败: " + std::string(util::trim_ascii(*answer)));
    return true;
  });
  if (!r) return fail(r.error());
  return {};
}

// STATUS reads the counters without selecting INBOX, which makes this lighter than a sync for
// noticing new mail.
Result<InboxStatus> probe_inbox_status_task(const Account& account) {
  return on_session<InboxStatus>(account, [](ImapSession& s) -> Result<InboxStatus> {
    std::string tag = s.next_tag();
    if (auto sent = s.send_command(tag + " STATUS INBOX (UIDNEXT MESSAGES UIDVALIDITY)"); !sent)
      return fail(sent.error());
    auto answer = s.read_until_tagged(tag);
    if (!answer) return fail(answer.error());
    if (!tagged_ok(last_line(*answer), tag)) return fail("STATUS 失败: " + std::string(util::trim_ascii(*answer)));
    return parse_status_response(*answer);
  });
}

Result<EmailDetail> fetch_message_task(const Account& account, const std::string& folder, std::uint32_t uid,
                                       std::optional<std::uint32_t> known_uidvalidity, bool peek,
                                       const std::optional<fs::path>& data_dir) {
  return on_session<EmailDetail>(account, [&](ImapSession& s) -> Result<EmailDetail> {
    FolderStatus status;
    auto raw = raw_message(account, s, folder, uid, known_uidvalidity, peek, data_dir, status);
    if (!raw) return fail(raw.error());
    ParsedMessage message = parse_message(*raw);
    if (!message) return fail("邮件解析失败");
    return build_detail(message.get(), uid);
  });
}

// `part_index` counts through the whole attachment list of message_parts, inline parts included.
// The target from the frontend takes precedence and must lie within the data directory; the dialog
// target is used as given.
Result<std::optional<std::string>> download_attachment_task(
    const Account& account, const std::string& folder, std::uint32_t uid, std::uint32_t part_index,
    std::optional<std::uint32_t> known_uidvalidity, const std::optional<std::string>& frontend_target,
    const std::optional<std::string>& dialog_target, const Result<fs::path>& data_dir) {
  std::optional<fs::path> cache_dir;
  // A missing data directory costs only the cache here; it becomes an error further down, when a
  // frontend target needs it.
  if (data_dir) cache_dir = *data_dir;
  return on_session<std::optional<std::string>>(account, [&](ImapSession& s) -> Result<std::optional<std::string>> {
    FolderStatus status;
    auto raw = raw_message(account, s, folder, uid, known_uidvalidity, false, cache_dir, status);
    if (!raw) return fail(raw.error());
    ParsedMessage message = parse_message(*raw);
    if (!message) return fail("邮件解析失败");
    MessageParts parts = message_parts(message.get());
    if (part_index >= parts.attachments.size()) return fail(fmt::format("未找到附件（索引:{}）", part_index));
    const std::string& content = parts.attachments[part_index].content;
    fs::path target;
    if (frontend_target) {
      if (!data_dir) return fail(data_dir.error());
      const std::string base = data_dir->string();
      auto normalised = taskdata::ensure_path_within(base, *frontend_target);
      if (!normalised) return fail(normalised.error());
      fs::path given(*normalised);
      // Only the last path component is cleaned as a file name; the folder part is checked
      // separately below.
      std::string name = sanitize_filename(given.has_filename() ? util::utf8::lossy(given.filename().native()) : std::string());
      fs::path parent = given.has_parent_path() ? given.parent_path() : fs::path(".");
      // The folder may be reached through a link that leads out of the data directory: the existing part
      // of the path is resolved and checked before anything is created.
      std::error_code ec;
      // Resolves links in the part that exists and appends the rest: if "link" points to /other,
      // then link/new becomes /other/new, which the check can then refuse.
      fs::path real_parent = fs::weakly_canonical(parent, ec);
      if (ec) return fail(err_create_dir(ec.message()));
      // The base is resolved as well; otherwise a data directory that is itself reached through a
      // link would make its own subfolders look foreign.
      fs::path real_base = fs::weakly_canonical(*data_dir, ec);
      if (auto inside = taskdata::ensure_path_within(real_base.string(), real_parent.string()); !inside)
        return fail(inside.error());
      if (auto made = create_dirs(real_parent); !made) return fail(err_create_dir(made.error()));
      // Built on the resolved folder, so the file goes to the place that was checked.
      target = real_parent / name;
    } else if (dialog_target) {
      target = fs::path(*dialog_target);
      if (target.has_parent_path())
        if (auto made = create_dirs(target.parent_path()); !made) return fail(err_create_dir(made.error()));
    } else {
      // With no target the call succeeds without a path and writes nothing, though the message has
      // been fetched and the index checked by then.
      return std::optional<std::string>();
    }
    if (auto written = write_replacing(target, content); !written) return fail(err_write_file(written.error()));
    return std::optional<std::string>(util::utf8::lossy(target.native()));
  });
}

Result<std::vector<std::string>> download_all_attachments_task(const Account& account, const std::string& folder,
                                                               std::uint32_t uid,
                                                               std::optional<std::uint32_t> known_uidvalidity,
                                                               const std::string& directory,
                                                               const std::optional<fs::path>& data_dir) {
  return on_session<std::vector<std::string>>(account, [&](ImapSession& s) -> Result<std::vector<std::string>> {
    FolderStatus status;
    auto raw = raw_message(account, s, folder, uid, known_uidvalidity, false, data_dir, status);
    if (!raw) return fail(raw.error());
    ParsedMessage message = parse_message(*raw);
    if (!message) return fail("邮件解析失败");
    // The folder has to exist before fs::canonical, which fails on a missing path.
    if (auto made = create_dirs(directory); !made) return fail(err_create_dir(made.error()));
    std::error_code ec;
    fs::path base = fs::canonical(directory, ec);
    if (ec) return fail(err_resolve_save_dir(ec.message()));
    MessageParts parts = message_parts(message.get());
    // Flags and attachments share their indexes, so neither list may be reordered or filtered
    // before the loop.
    const std::vector<bool> inline_of = inline_flags(parts);
    // The contents are views into `parts`, which must stay alive and unchanged until the files are
    // written.
    std::vector<std::pair<std::string, std::string_view>> files;
    for (std::size_t i = 0; i < parts.attachments.size(); ++i)
      if (!inline_of[i]) files.emplace_back(parts.attachments[i].filename, parts.attachments[i].content);
    auto written = save_new_files(base, files);
    if (!written) return fail(written.error());
    if (written->empty()) return fail("邮件没有可下载的附件");
    return std::move(*written);
  });
}

}  // namespace quillmere::email
