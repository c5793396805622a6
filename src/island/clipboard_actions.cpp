// The entry actions (open, mail, copy path, write-back, colour copy) and the two picture commands.
// The actions check the entry exactly as a platform with those desktop facilities would, then give
// this platform's fixed answer; the picture commands read and write the store's files on the blocking
// pool.
#include <sys/stat.h>

#include <memory>

#include <fmt/format.h>

#include "island/clipboard_classify.hpp"
#include "island/clipboard_commands.hpp"
#include "island/clipboard_entry.hpp"
#include "island/clipboard_files.hpp"
#include "island/clipboard_meta.hpp"
#include "util/white_space.hpp"

namespace quillmere::island::clipboard {

namespace {

using json = nlohmann::ordered_json;

// A command that reads or writes the store's files or opens them runs on the blocking pool; one that
// ends without answering answers `prefix` + "（任务错误码 {description}）".
dispatch::FailureText failure_text(std::string_view prefix) {
  // The prefix is copied into the closure, since the returned function can run long after the
  // caller's view is gone.
  return [what = std::string(prefix)](const dispatch::TaskFailure& failure) {
    switch (failure.kind) {
      case dispatch::TaskFailure::Kind::Panic: return fmt::format("{}（任务错误码 panicked: {}）", what, failure.message);
      case dispatch::TaskFailure::Kind::Exception: return fmt::format("{}（任务错误码 {}）", what, failure.message);
      // Leaves the switch for the shared return below, which words a cancelled task.
      case dispatch::TaskFailure::Kind::Cancelled: break;
    }
    return fmt::format("{}（任务错误码 cancelled）", what);
  };
}

constexpr std::string_view kActionFailed = "动作执行失败";

// Shared by the actions that need only the entry. Saving a thumbnail and reading a picture open
// the pool themselves.
Result<IslandClipboardEntry> lookup(const framework::App& app, const std::string& id) {
  auto pool = open_pool(app);
  if (!pool) return fail(pool.error());
  return fetch_entry(**pool, id);
}

// Fits a Status to the commands' result type: success becomes JSON null, a failure keeps its text.
Result<json> error_only(Status s) {
  if (!s) return fail(s.error());
  return json(nullptr);
}

// Checks a stored picture, then picks the refusal that matches the action. Each path through it
// ends in a failure, so the order of the checks decides which message the user sees.
Status open_image_blocking(const std::string& path, const std::string& action) {
  struct stat st {};
  // The NUL test must come before stat, because c_str() would end at the NUL and a different,
  // shorter path would be examined. stat follows links, so a link to a regular file passes while a
  // directory does not.
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("应用内原图丢失");
  // For a picture "default" means "open"; for a file entry it depends on what the path names.
  auto parsed = parse_open_action(path, action == "default" ? "open" : action);
  if (!parsed) return fail(parsed.error());
  return fail(std::string(parsed->kind == OpenAction::Kind::Open ? kOpenUnsupported : kRevealUnsupported));
}

// Like the picture variant, but any kind of file system object passes. lstat looks at the link
// itself, so a link whose target is gone still counts as present.
Status open_file_blocking(const std::string& path, const std::string& action) {
  struct stat st {};
  // A NUL inside the stored text would cut the path short: such a path names nothing.
  if (path.find('\0') != std::string::npos || ::lstat(path.c_str(), &st) != 0) return fail("目标不存在或已移动");
  // By default a directory is opened and anything else is revealed. A link to a directory falls
  // under "revealed", because lstat reports the link.
  if (action == "default")
    return fail(std::string(S_ISDIR(st.st_mode) ? kOpenUnsupported : kRevealUnsupported));
  auto parsed = parse_open_action(path, action);
  if (!parsed) return fail(parsed.error());
  return fail(std::string(parsed->kind == OpenAction::Kind::Open ? kOpenUnsupported : kRevealUnsupported));
}

}  // namespace

// Looks the entry up before it judges the action, so a failed lookup is reported even when the
// action is unknown too. The entry's kind then selects the check: pictures by their stored path,
// files by their path list, the rest by their text.
Result<json> open_entry(const framework::App& app, const std::string& id, std::optional<std::string> action_arg) {
  auto entry = lookup(app, id);
  if (!entry) return fail(entry.error());
  std::string action = action_arg.value_or("default");
  if (action != "default" && action != "open" && action != "reveal") return fail("未知动作（仅支持 default/open/reveal）");
  if (entry->kind == "image") {
    auto path = stored_image_path(*entry);
    if (!path) return fail(path.error());
    return error_only(open_image_blocking(*path, action));
  }
  if (entry->kind == "file") {
    auto paths = entry_file_paths(*entry);
    if (paths.empty()) return fail("该文件条目没有可打开的路径");
    // Only the first path of a multi-file entry is used.
    return error_only(open_file_blocking(paths.front(), action));
  }
  if (!entry->content_text) return fail("该类型不支持打开");
  // Text and action are moved out; `entry` must not be read for its text after this.
  return error_only(classify::classify_and_open_text(std::move(*entry->content_text), std::move(action)));
}

Result<json> mail_entry(const framework::App& app, const std::string& id) {
  auto entry = lookup(app, id);
  if (!entry) return fail(entry.error());
  if (!entry->content_text) return fail("该类型不支持写邮件");
  // `address` is a view into the entry's text, so `entry` has to stay alive and unchanged while it
  // is used.
  std::string_view address = util::trim_white_space(*entry->content_text);
  if (!classify::is_email(address)) return fail("该条目不是有效邮箱地址");
  return fail(unsupported_platform_error());
}

// A "file" entry needs at least one path and a "text" entry needs its `file_path`; other kinds are
// refused with their own message. An entry that passes gets the fixed clipboard answer.
Result<json> copy_path(const framework::App& app, const std::string& id) {
  auto entry = lookup(app, id);
  if (!entry) return fail(entry.error());
  std::string text;
  if (entry->kind == "file") {
    auto paths = entry_file_paths(*entry);
    if (paths.empty()) return fail("该文件条目没有可复制的路径");
    for (std::size_t i = 0; i < paths.size(); ++i) {
      // The separator goes between paths only: "a" and "b" become "a", CR LF, "b", with nothing
      // after the last.
      if (i) text += "\r\n";
      text += paths[i];
    }
  } else if (entry->kind == "text") {
    if (!entry->file_path) return fail("该条目没有可复制的文本路径");
    text = *entry->file_path;
  } else {
    return fail("该条目没有可复制的路径");
  }
  return fail(std::string(kClipboardUnsupported));
}

// Runs the checks for the entry's kind and then gives the fixed clipboard answer. The data
// directory is looked up early but required only for pictures, so file and text entries do not
// fail when there is none.
Result<json> write_back(const framework::App& app, const std::string& id) {
  auto entry = lookup(app, id);
  if (!entry) return fail(entry.error());
  auto dir = clipboard_dir(app);
  if (entry->kind == "file") {
    auto paths = entry_file_paths(*entry);
    if (paths.empty()) return fail("该文件条目没有可复制的路径");
    // Existence and the count limit concern groups only; a single path goes straight to the length
    // check. If one of three paths is gone, the whole group is refused with a count of 1.
    if (paths.size() >= 2) {
      std::size_t missing = 0;
      for (const auto& p : paths) {
        struct stat st {};
        // stat follows links here, so a link without its target counts as gone, unlike when a file
        // entry is opened.
        if (p.find('\0') != std::string::npos || ::stat(p.c_str(), &st) != 0) ++missing;
      }
      // Tested before the count, so a group of 5000 with two files gone reports the two, not the
      // limit.
      if (missing > 0) return fail(fmt::format("有 {} 个文件已不存在，整组复制已取消", missing));
      if (paths.size() > 4096) return fail("hdrop:文件数超限");
    }
    // Applies to single paths and groups alike. Exactly 4096 characters still pass, and one bad
    // path refuses the entry.
    for (const auto& p : paths)
      if (p.empty() || char_count(p) > 4096) return fail("hdrop:路径为空或超长");
    return fail(std::string(kClipboardUnsupported));
  }
  if (entry->kind == "image") {
    if (!image_stored(*entry)) return fail("原图未保存，无法复制图片");
    if (!dir) return fail(std::string(kNoAppDataDir));
    auto bytes = read_original_image(*dir, entry->id);
    if (!bytes) return fail(bytes.error());
    // The conversion serves as a check here: a picture that cannot be converted reports its own
    // error instead of the platform answer.
    auto dib = bmp_to_dib(*bytes);
    if (!dib) return fail(dib.error());
    return fail(std::string(kClipboardUnsupported));
  }
  if (!entry->content_text) return fail("该条目无文本内容");
  return fail(std::string(kClipboardUnsupported));
}

// The format is judged before the metadata, so an unknown format is reported even for an entry
// that has no colour.
Result<json> copy_color(const framework::App& app, const std::string& id, const std::string& format) {
  auto entry = lookup(app, id);
  if (!entry) return fail(entry.error());
  if (format != "hex" && format != "rgb" && format != "hsl") return fail("非法颜色格式（仅支持 hex/rgb/hsl）");
  auto meta = deserialize_entry_meta(entry->meta_json);
  // Metadata that yields nothing and metadata without a colour are told apart by their messages.
  if (!meta) return fail("该条目没有有效的颜色元数据");
  if (!meta->color) return fail("该条目不是颜色");
  return fail(std::string(kClipboardUnsupported));
}

// Keeps the pool open beyond the lookup because the row is updated at the end. Kind, stored
// original, data URL and directory are all checked before anything is written.
Result<json> save_thumbnail(const framework::App& app, const std::string& id, const std::string& data_url_text) {
  auto pool = open_pool(app);
  if (!pool) return fail(pool.error());
  auto entry = fetch_entry(**pool, id);
  if (!entry) return fail(entry.error());
  if (entry->kind != "image") return fail("该条目不是图片");
  if (!image_stored(*entry)) return fail("原图未保存，缩略图不可用");
  auto bytes = decode_thumbnail_data_url(data_url_text);
  if (!bytes) return fail(bytes.error());
  auto dir = require_app_data_dir(clipboard_dir(app));
  if (!dir) return fail(dir.error());
  auto path = save_thumbnail_task(*dir, id, *bytes);
  if (!path) return fail(path.error());
  // The row is updated only after the file was saved, so a failed save leaves `thumb_path` as it
  // was. Path and id are bound as parameters, not pasted into the SQL.
  auto done = (*pool)->execute("UPDATE island_clipboard SET thumb_path = ? WHERE id = ?", {*path, id});
  if (!done) return fail(done.error());
  return json(nullptr);
}

Result<json> image_data(const framework::App& app, const std::string& id, std::optional<std::string> variant_arg) {
  auto pool = open_pool(app);
  if (!pool) return fail(pool.error());
  auto entry = fetch_entry(**pool, id);
  if (!entry) return fail(entry.error());
  if (entry->kind != "image") return fail("该条目不是图片");
  // Without an argument the thumbnail is served; the original must be asked for by name.
  std::string variant = variant_arg.value_or("thumb");
  if (variant != "thumb" && variant != "original") return fail("未知图片变体（仅支持 thumb/original）");
  auto dir = require_app_data_dir(clipboard_dir(app));
  if (!dir) return fail(dir.error());
  auto url = image_data_task(*dir, variant, *entry);
  if (!url) return fail(url.error());
  return json(std::move(*url));
}

// Binds command names and argument keys to the functions above. A key must be spelled the same in
// the declaration and in the lambda, and an argument declared optional is read with `opt`, a
// required one with `get`.
void register_action_commands(dispatch::Registry& registry) {
  using dispatch::ArgType;
  using dispatch::optional;
  using dispatch::required;
  using dispatch::Run;
  using Call = const framework::Invocation&;
  using Args = const dispatch::Args&;
  registry.add({"island_clipboard_open", Run::Async,
                {required("id", ArgType::String), optional("action", ArgType::String)},
                [](Call call, Args args) {
                  return open_entry(call.app(), args.get<std::string>("id"), args.opt<std::string>("action"));
                },
                failure_text(kActionFailed)});
  registry.add({"island_clipboard_mail", Run::Async, {required("id", ArgType::String)},
                [](Call call, Args args) { return mail_entry(call.app(), args.get<std::string>("id")); },
                failure_text(kActionFailed)});
  // Registered without a failure text, as are write-back and colour copy below; the other four
  // commands supply one.
  registry.add({"island_clipboard_copy_path", Run::Async, {required("id", ArgType::String)},
                [](Call call, Args args) { return copy_path(call.app(), args.get<std::string>("id")); }});
  registry.add({"island_clipboard_write_back", Run::Async, {required("id", ArgType::String)},
                [](Call call, Args args) { return write_back(call.app(), args.get<std::string>("id")); }});
  registry.add({"island_clipboard_copy_color", Run::Async,
                {required("id", ArgType::String), required("format", ArgType::String)}, [](Call call, Args args) {
                  return copy_color(call.app(), args.get<std::string>("id"), args.get<std::string>("format"));
                }});
  // The key is "dataUrl" in camel case, while the C++ parameter has another name.
  registry.add({"island_clipboard_save_thumbnail", Run::Async,
                {required("id", ArgType::String), required("dataUrl", ArgType::String)},
                [](Call call, Args args) {
                  return save_thumbnail(call.app(), args.get<std::string>("id"), args.get<std::string>("dataUrl"));
                },
                failure_text("缩略图保存失败")});
  registry.add({"island_clipboard_image_data", Run::Async,
                {required("id", ArgType::String), optional("variant", ArgType::String)},
                [](Call call, Args args) {
                  return image_data(call.app(), args.get<std::string>("id"), args.opt<std::string>("variant"));
                },
                failure_text("图片读取失败")});
}

}  // namespace quillmere::island::clipboard
