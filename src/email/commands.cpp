// The e-mail commands.
#include "email/commands.hpp"

#include <fmt/format.h>

#include "email/attachments.hpp"
#include "email/operations.hpp"
#include "framework/dialog.hpp"
#include "email/blocking.hpp"

namespace quillmere::email {

namespace {

using nlohmann::json;
using invoke::ArgType;

std::vector<invoke::Param> with_connection(std::vector<invoke::Param> further) {
  std::vector<invoke::Param> params = {
      invoke::required("host", ArgType::String),     invoke::required("port", ArgType::U16),
      invoke::required("username", ArgType::String), invoke::required("password", ArgType::String),
      invoke::optional("useSsl", ArgType::Bool),
  };
  for (auto& p : further) params.push_back(std::move(p));
  return params;
}

Account account_of(const invoke::Args& args) {
  return {args.get<std::string>("host"), args.get<std::uint16_t>("port"), args.get<std::string>("username"),
          args.get<std::string>("password"), args.opt<bool>("useSsl").value_or(true)};
}

// The answer value, its keys in the record's order.
template <class T>
Result<nlohmann::ordered_json> answer(const Result<T>& r) {
  if (!r) return fail(r.error());
  return to_json(*r);
}

std::optional<std::filesystem::path> optional_data_dir(const framework::App& app) {
  auto dir = app.data_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

using Handler = invoke::Handler;

// Every e-mail command talks to the server: its handler runs on the blocking pool.
void add(invoke::Registry& registry, std::string name, std::vector<invoke::Param> further, Handler handler) {
  registry.add({std::move(name), invoke::Run::Async, with_connection(std::move(further)), std::move(handler),
                failure_text("任务执行失败: ")});
}

}  // namespace

void register_commands(invoke::Registry& registry) {
  add(registry, "email_test_connection", {}, [](const framework::Invocation&, const invoke::Args& args) {
    Account a = account_of(args);
    return answer(test_connection_task(a));
  });
  add(registry, "email_fetch_folders", {}, [](const framework::Invocation&, const invoke::Args& args) {
    Account a = account_of(args);
    return answer(fetch_folders_task(a));
  });
  add(registry, "email_fetch_messages",
      {invoke::required("folder", ArgType::String), invoke::required("page", ArgType::U32),
       invoke::required("pageSize", ArgType::U32)},
      [](const framework::Invocation&, const invoke::Args& args) {
        Account a = account_of(args);
        auto folder = args.get<std::string>("folder");
        auto page = args.get<std::uint32_t>("page");
        auto size = args.get<std::uint32_t>("pageSize");
        return answer(fetch_messages_task(a, folder, page, size));
      });
  add(registry, "email_sync_folder",
      {invoke::required("folder", ArgType::String), invoke::optional("knownUidvalidity", ArgType::U32),
       invoke::optional("lastUid", ArgType::U32)},
      [](const framework::Invocation&, const invoke::Args& args) {
        Account a = account_of(args);
        auto folder = args.get<std::string>("folder");
        auto known = args.opt<std::uint32_t>("knownUidvalidity");
        auto last = args.opt<std::uint32_t>("lastUid");
        return answer(sync_folder_task(a, folder, known, last));
      });
  for (bool peek : {false, true}) {
    add(registry, peek ? "email_fetch_message_peek" : "email_fetch_message",
        {invoke::required("folder", ArgType::String), invoke::required("uid", ArgType::U32),
         invoke::optional("knownUidvalidity", ArgType::U32)},
        [peek](const framework::Invocation& call, const invoke::Args& args) {
          Account a = account_of(args);
          auto folder = args.get<std::string>("folder");
          auto uid = args.get<std::uint32_t>("uid");
          auto known = args.opt<std::uint32_t>("knownUidvalidity");
          auto dir = optional_data_dir(call.app());
          return answer(fetch_message_task(a, folder, uid, known, peek, dir));
        });
  }
  add(registry, "email_mark_read",
      {invoke::required("folder", ArgType::String), invoke::required("uid", ArgType::U32),
       invoke::required("read", ArgType::Bool)},
      [](const framework::Invocation&, const invoke::Args& args) -> Result<nlohmann::ordered_json> {
        Account a = account_of(args);
        auto folder = args.get<std::string>("folder");
        auto uid = args.get<std::uint32_t>("uid");
        auto read = args.get<bool>("read");
        auto done = mark_read_task(a, folder, uid, read);
        if (!done) return fail(done.error());
        return json(nullptr);
      });
  add(registry, "email_download_attachment",
      {invoke::required("folder", ArgType::String), invoke::required("uid", ArgType::U32),
       invoke::required("partIndex", ArgType::U32), invoke::optional("savePath", ArgType::String),
       invoke::optional("knownUidvalidity", ArgType::U32), invoke::optional("attachmentName", ArgType::String),
       invoke::optional("mimeType", ArgType::String)},
      [](const framework::Invocation& call, const invoke::Args& args) -> Result<nlohmann::ordered_json> {
        Account a = account_of(args);
        auto folder = args.get<std::string>("folder");
        auto uid = args.get<std::uint32_t>("uid");
        auto index = args.get<std::uint32_t>("partIndex");
        auto known = args.opt<std::uint32_t>("knownUidvalidity");
        auto save_path = args.opt<std::string>("savePath");
        std::optional<std::string> picked;
        if (!save_path) {
          framework::FileDialogRequest request;
          request.mode = framework::FileDialogRequest::Mode::Save;
          request.default_path = suggested_file_name(args.opt<std::string>("attachmentName").value_or(""),
                                                     args.opt<std::string>("mimeType").value_or(""));
          auto chosen = framework::dialog::pick_blocking(call.app(), request);
          if (chosen.empty()) return json(nullptr);
          picked = path_to_string(chosen.front());
        }
        auto data_dir = call.app().data_dir();
        auto r = download_attachment_task(a, folder, uid, index, known, save_path, picked, data_dir);
        if (!r) return fail(r.error());
        if (!*r) return json(nullptr);
        return json(**r);
      });
  add(registry, "email_download_all_attachments",
      {invoke::required("folder", ArgType::String), invoke::required("uid", ArgType::U32),
       invoke::optional("knownUidvalidity", ArgType::U32)},
      [](const framework::Invocation& call, const invoke::Args& args) -> Result<nlohmann::ordered_json> {
        Account a = account_of(args);
        auto folder = args.get<std::string>("folder");
        auto uid = args.get<std::uint32_t>("uid");
        auto known = args.opt<std::uint32_t>("knownUidvalidity");
        framework::FileDialogRequest request;
        request.mode = framework::FileDialogRequest::Mode::Open;
        request.directory = true;
        auto chosen = framework::dialog::pick_blocking(call.app(), request);
        if (chosen.empty()) return fail("已取消选择保存目录");
        std::string directory = path_to_string(chosen.front());
        auto dir = optional_data_dir(call.app());
        auto r = download_all_attachments_task(a, folder, uid, known, directory, dir);
        if (!r) return fail(r.error());
        return json(*r);
      });
}

}  // namespace quillmere::email
