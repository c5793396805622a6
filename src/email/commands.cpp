// The e-mail commands.
#include "email/commands.hpp"

#include <fmt/format.h>

#include "email/attachments.hpp"
#include "email/operations.hpp"
#include "framework/dialog.hpp"
#include "email/blocking.hpp"
#include "util/utf8.hpp"

namespace quillmere::email {

namespace {

using nlohmann::json;
using dispatch::ArgType;

// The connection parameters go in front and the command's own follow in the order given. Each
// command here registers with this list, so account_of can read host, port, username and password
// as required arguments.
std::vector<dispatch::Param> with_connection(std::vector<dispatch::Param> further) {
  std::vector<dispatch::Param> params = {
      dispatch::required("host", ArgType::String),     dispatch::required("port", ArgType::U16),
      dispatch::required("username", ArgType::String), dispatch::required("password", ArgType::String),
      dispatch::optional("useSsl", ArgType::Bool),
  };
  for (auto& p : further) params.push_back(std::move(p));
  return params;
}

// Builds the account afresh from the arguments of one call. A missing useSsl counts as true, so
// only an explicit false turns it off.
Account account_of(const dispatch::Args& args) {
  return {args.get<std::string>("host"), args.get<std::uint16_t>("port"), args.get<std::string>("username"),
          args.get<std::string>("password"), args.opt<bool>("useSsl").value_or(true)};
}

// The answer value, its keys in the record's order.
template <class T>
Result<nlohmann::ordered_json> answer(const Result<T>& r) {
  // An error passes through unchanged, so the command answers the text the task gave. On success
  // the overload of to_json follows from the task's record type, which lets one template serve
  // commands with different results.
  if (!r) return fail(r.error());
  return to_json(*r);
}

// Turns a failed lookup of the data directory into an empty optional and drops its error. A
// command that uses this goes on to its task without a directory instead of failing there.
std::optional<std::filesystem::path> optional_data_dir(const framework::App& app) {
  auto dir = app.data_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

using Handler = dispatch::Handler;

// Every e-mail command talks to the server: its handler runs on the blocking pool.
void add(dispatch::Registry& registry, std::string name, std::vector<dispatch::Param> further, Handler handler) {
  registry.add({std::move(name), dispatch::Run::Async, with_connection(std::move(further)), std::move(handler),
                failure_text("任务执行失败: ")});
}

}  // namespace

// The names and types a handler reads must match the parameters declared in the same add call, or
// in with_connection for the account. The pairing is by string, so the compiler does not check it.
void register_commands(dispatch::Registry& registry) {
  add(registry, "email_test_connection", {}, [](const framework::Invocation&, const dispatch::Args& args) {
    Account a = account_of(args);
    return answer(test_connection_task(a));
  });
  add(registry, "email_fetch_folders", {}, [](const framework::Invocation&, const dispatch::Args& args) {
    Account a = account_of(args);
    return answer(fetch_folders_task(a));
  });
  add(registry, "email_fetch_messages",
      {dispatch::required("folder", ArgType::String), dispatch::required("page", ArgType::U32),
       dispatch::required("pageSize", ArgType::U32)},
      [](const framework::Invocation& call, const dispatch::Args& args) {
        Account a = account_of(args);
        auto folder = args.get<std::string>("folder");
        auto page = args.get<std::uint32_t>("page");
        auto size = args.get<std::uint32_t>("pageSize");
        auto dir = optional_data_dir(call.app());
        return answer(fetch_messages_task(a, folder, page, size, dir));
      });
  add(registry, "email_sync_folder",
      {dispatch::required("folder", ArgType::String), dispatch::optional("knownUidvalidity", ArgType::U32),
       dispatch::optional("lastUid", ArgType::U32)},
      [](const framework::Invocation& call, const dispatch::Args& args) {
        Account a = account_of(args);
        auto folder = args.get<std::string>("folder");
        // Both values stay optional on the way to the task, so an argument left out remains
        // distinct from a 0 that was sent.
        auto known = args.opt<std::uint32_t>("knownUidvalidity");
        auto last = args.opt<std::uint32_t>("lastUid");
        auto dir = optional_data_dir(call.app());
        return answer(sync_folder_task(a, folder, known, last, dir));
      });
  // Two commands share one body and differ only in their name and the peek flag. The handler
  // captures `peek` by value because it is called after the loop variable is gone.
  for (bool peek : {false, true}) {
    add(registry, peek ? "email_fetch_message_peek" : "email_fetch_message",
        {dispatch::required("folder", ArgType::String), dispatch::required("uid", ArgType::U32),
         dispatch::optional("knownUidvalidity", ArgType::U32)},
        [peek](const framework::Invocation& call, const dispatch::Args& args) {
          Account a = account_of(args);
          auto folder = args.get<std::string>("folder");
          auto uid = args.get<std::uint32_t>("uid");
          auto known = args.opt<std::uint32_t>("knownUidvalidity");
          auto dir = optional_data_dir(call.app());
          return answer(fetch_message_task(a, folder, uid, known, peek, dir));
        });
  }
  add(registry, "email_mark_read",
      {dispatch::required("folder", ArgType::String), dispatch::required("uid", ArgType::U32),
       dispatch::required("read", ArgType::Bool)},
      [](const framework::Invocation&, const dispatch::Args& args) -> Result<nlohmann::ordered_json> {
        Account a = account_of(args);
        auto folder = args.get<std::string>("folder");
        auto uid = args.get<std::uint32_t>("uid");
        auto read = args.get<bool>("read");
        auto done = mark_read_task(a, folder, uid, read);
        if (!done) return fail(done.error());
        // Success carries no record for to_json, so `answer` is not used and the command answers
        // JSON null.
        return json(nullptr);
      });
  add(registry, "email_download_attachment",
      {dispatch::required("folder", ArgType::String), dispatch::required("uid", ArgType::U32),
       dispatch::required("partIndex", ArgType::U32), dispatch::optional("savePath", ArgType::String),
       dispatch::optional("knownUidvalidity", ArgType::U32), dispatch::optional("attachmentName", ArgType::String),
       dispatch::optional("mimeType", ArgType::String)},
      [](const framework::Invocation& call, const dispatch::Args& args) -> Result<nlohmann::ordered_json> {
        Account a = account_of(args);
        auto folder = args.get<std::string>("folder");
        auto uid = args.get<std::uint32_t>("uid");
        auto index = args.get<std::uint32_t>("partIndex");
        auto known = args.opt<std::uint32_t>("knownUidvalidity");
        auto save_path = args.opt<std::string>("savePath");
        // Holds a path chosen in the dialog, apart from the savePath argument. When the task is
        // called exactly one of the two is set, so a path from the caller stays distinct from the
        // user's choice.
        std::optional<std::string> picked;
        // Presence is tested, not content: an empty savePath string still skips the dialog.
        if (!save_path) {
          framework::FileDialogRequest request;
          request.mode = framework::FileDialogRequest::Mode::Save;
          request.default_path = suggested_file_name(args.opt<std::string>("attachmentName").value_or(""),
                                                     args.opt<std::string>("mimeType").value_or(""));
          auto chosen = framework::dialog::pick_blocking(call.app(), request);
          // Closing the dialog without a choice is no error here: null is answered and the task is
          // not called.
          if (chosen.empty()) return json(nullptr);
          picked = util::utf8::lossy(chosen.front().native());
        }
        // The result of data_dir goes to the task as it is, error included, where
        // optional_data_dir would drop the error.
        auto data_dir = call.app().data_dir();
        auto r = download_attachment_task(a, folder, uid, index, known, save_path, picked, data_dir);
        if (!r) return fail(r.error());
        // Two layers are unwrapped: the outer result was checked above, but the optional inside
        // may still be empty. That answers null, just as a dismissed dialog does.
        if (!*r) return json(nullptr);
        return json(**r);
      });
  add(registry, "email_download_all_attachments",
      {dispatch::required("folder", ArgType::String), dispatch::required("uid", ArgType::U32),
       dispatch::optional("knownUidvalidity", ArgType::U32)},
      [](const framework::Invocation& call, const dispatch::Args& args) -> Result<nlohmann::ordered_json> {
        Account a = account_of(args);
        auto folder = args.get<std::string>("folder");
        auto uid = args.get<std::uint32_t>("uid");
        auto known = args.opt<std::uint32_t>("knownUidvalidity");
        framework::FileDialogRequest request;
        request.mode = framework::FileDialogRequest::Mode::Open;
        request.directory = true;
        auto chosen = framework::dialog::pick_blocking(call.app(), request);
        // Unlike the single download, a dismissed dialog is an error here, so the caller sees
        // cancelling as a failed command with this text.
        if (chosen.empty()) return fail("已取消选择保存目录");
        std::string directory = util::utf8::lossy(chosen.front().native());
        auto dir = optional_data_dir(call.app());
        auto r = download_all_attachments_task(a, folder, uid, known, directory, dir);
        if (!r) return fail(r.error());
        return json(*r);
      });
}

}  // namespace quillmere::email
