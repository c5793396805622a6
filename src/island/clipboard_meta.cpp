/*
 * Turns the JSON metadata text of a clipboard entry into an EntryMeta and answers questions about
 * the entry from it. parse_entry_meta builds a node tree, lays the top-level record out by
 * position with open_record and passes each nested node to its own reader; the first failure ends
 * the whole read. deserialize_entry_meta then reduces a failure, or a document it does not accept,
 * to nothing. The accessors at the end parse the text again on each call and fall back to the
 * row's file_path, so no state is kept between calls.
 */
#include "island/clipboard_meta.hpp"

#include <limits>

#include <fmt/format.h>

#include "util/json_reader.hpp"

namespace quillmere::island::clipboard {

namespace {

using Node = util::strict_json::Node;
using Kind = Node::Kind;

// The values of a record's fields, by declared position, from its object or array form. A field that
// is absent in the object form stays null; `present` tells absent from null.
struct Fields {
  // These point into the node given to open_record, so the tree must outlive this struct.
  std::vector<const Node*> values;
};

// Brings both forms to one layout: object members are matched by name, array items by position, so
// the order of `names` is the element order of the array form. An object key outside `names` is
// skipped, and `min_items` is not applied to objects; a missing required field shows up only when
// a field reader meets its null pointer.
Result<Fields> open_record(const Node& node, std::string_view record, std::initializer_list<std::string_view> names,
                           std::size_t min_items) {
  Fields f;
  f.values.assign(names.size(), nullptr);
  if (node.kind == Kind::Object) {
    for (std::size_t k = 0; k < node.keys.size(); ++k) {
      std::size_t i = 0;
      for (auto name : names) {
        if (name == node.keys[k]) f.values[i] = &node.items[k];
        ++i;
      }
    }
    return f;
  }
  if (node.kind == Kind::Array) {
    if (node.items.size() < min_items || node.items.size() > names.size())
      return fail(fmt::format("invalid length {}, expected {}", node.items.size(), record));
    for (std::size_t i = 0; i < node.items.size(); ++i) f.values[i] = &node.items[i];
    return f;
  }
  return fail(fmt::format("invalid type, expected {}", record));
}

// Treats absent and null alike, which suits optional fields. text_field and bool_field test for
// the null pointer alone, so an explicit null in a required field is reported as a wrong type, not
// as missing.
bool is_null(const Node* n) { return n == nullptr || n->kind == Kind::Null; }

Result<std::string> text_field(const Node* n, std::string_view name) {
  if (n == nullptr) return fail(fmt::format("missing field `{}`", name));
  if (n->kind != Kind::String) return fail(fmt::format("invalid type for `{}`, expected a string", name));
  return n->text;
}

Result<bool> bool_field(const Node* n, std::string_view name) {
  if (n == nullptr) return fail(fmt::format("missing field `{}`", name));
  if (n->kind != Kind::Bool) return fail(fmt::format("invalid type for `{}`, expected a boolean", name));
  return n->boolean;
}

// The result is 64 bits wide whatever the target, so `max` has to be the limit of the field it is
// assigned to; the assignment itself narrows without a check.
Result<std::uint64_t> unsigned_field(const Node* n, std::string_view name, std::uint64_t max) {
  if (n == nullptr) return fail(fmt::format("missing field `{}`", name));
  // A leading minus is refused as a wrong type before the range is looked at, "-0" included.
  if (!n->is_integer() || n->text.starts_with('-'))
    return fail(fmt::format("invalid type for `{}`, expected an unsigned integer", name));
  auto v = util::strict_json::to_unsigned(n->text, max);
  if (!v) return fail(fmt::format("invalid value for `{}`: out of range", name));
  return *v;
}

Result<std::int64_t> signed_field(const Node* n, std::string_view name) {
  if (n == nullptr) return fail(fmt::format("missing field `{}`", name));
  if (!n->is_integer()) return fail(fmt::format("invalid type for `{}`, expected i64", name));
  auto v = util::strict_json::to_signed(n->text, INT64_MIN, INT64_MAX);
  if (!v) return fail(fmt::format("invalid value for `{}`: out of range", name));
  return *v;
}

// Evaluates `expr` once and, on failure, returns from the enclosing function, which must therefore
// return a Result. The do/while makes it a single statement, so it can follow an `if` without
// braces.
#define TRY_ASSIGN(target, expr)             \
  do {                                       \
    auto tried_ = (expr);                    \
    if (!tried_) return fail(tried_.error()); \
    target = std::move(*tried_);             \
  } while (0)

// Absent or null is a success holding an empty optional, which is not the same as a failed Result.
// The other optional readers below keep this distinction.
Result<std::optional<SourceMeta>> read_source(const Node* n) {
  if (is_null(n)) return std::optional<SourceMeta>();
  // The minimum is 0 because the only field is optional: [] and {} both give a SourceMeta without
  // a process, while an array of two items is refused.
  auto f = open_record(*n, "struct SourceMeta", {"process"}, 0);
  if (!f) return fail(f.error());
  SourceMeta s;
  if (!is_null(f->values[0])) TRY_ASSIGN(s.process, text_field(f->values[0], "process"));
  return std::optional<SourceMeta>(std::move(s));
}

Result<std::optional<UrlMeta>> read_url(const Node* n) {
  if (is_null(n)) return std::optional<UrlMeta>();
  auto f = open_record(*n, "struct UrlMeta with 1 element", {"href"}, 1);
  if (!f) return fail(f.error());
  UrlMeta u;
  TRY_ASSIGN(u.href, text_field(f->values[0], "href"));
  return std::optional<UrlMeta>(std::move(u));
}

Result<std::optional<CodeMeta>> read_code(const Node* n) {
  if (is_null(n)) return std::optional<CodeMeta>();
  auto f = open_record(*n, "struct CodeMeta with 1 element", {"language"}, 1);
  if (!f) return fail(f.error());
  CodeMeta c;
  TRY_ASSIGN(c.language, text_field(f->values[0], "language"));
  return std::optional<CodeMeta>(std::move(c));
}

Result<std::optional<ColorMeta>> read_color(const Node* n) {
  if (is_null(n)) return std::optional<ColorMeta>();
  // The name list, the minimum and the indexes used below describe one order, so they have to
  // change together.
  auto f = open_record(*n, "struct ColorMeta with 4 elements", {"css", "hex", "rgb", "hsl"}, 4);
  if (!f) return fail(f.error());
  ColorMeta c;
  TRY_ASSIGN(c.css, text_field(f->values[0], "css"));
  TRY_ASSIGN(c.hex, text_field(f->values[1], "hex"));
  TRY_ASSIGN(c.rgb, text_field(f->values[2], "rgb"));
  TRY_ASSIGN(c.hsl, text_field(f->values[3], "hsl"));
  return std::optional<ColorMeta>(std::move(c));
}

Result<std::optional<ImageMeta>> read_image(const Node* n) {
  if (is_null(n)) return std::optional<ImageMeta>();
  auto f = open_record(*n, "struct ImageMeta with 5 elements", {"format", "width", "height", "bytes", "stored"}, 5);
  if (!f) return fail(f.error());
  // The limits match the widths of ImageMeta's members. A width of 4294967296 is refused here;
  // narrowed to 32 bits it would be stored as 0.
  constexpr std::uint64_t u32 = std::numeric_limits<std::uint32_t>::max();
  constexpr std::uint64_t u64 = std::numeric_limits<std::uint64_t>::max();
  ImageMeta m;
  TRY_ASSIGN(m.format, text_field(f->values[0], "format"));
  TRY_ASSIGN(m.width, unsigned_field(f->values[1], "width", u32));
  TRY_ASSIGN(m.height, unsigned_field(f->values[2], "height", u32));
  TRY_ASSIGN(m.bytes, unsigned_field(f->values[3], "bytes", u64));
  TRY_ASSIGN(m.stored, bool_field(f->values[4], "stored"));
  return std::optional<ImageMeta>(std::move(m));
}

// Takes a reference because a list item cannot be absent: a null item fails in open_record as an
// invalid type.
Result<FileRefMeta> read_file_ref(const Node& n) {
  // The array form needs all four elements, the size as null when it was not recorded.
  auto f = open_record(n, "struct FileRefMeta with 4 elements", {"path", "name", "size", "directory"}, 4);
  if (!f) return fail(f.error());
  FileRefMeta r;
  TRY_ASSIGN(r.path, text_field(f->values[0], "path"));
  TRY_ASSIGN(r.name, text_field(f->values[1], "name"));
  if (!is_null(f->values[2]))
    TRY_ASSIGN(r.size, unsigned_field(f->values[2], "size", std::numeric_limits<std::uint64_t>::max()));
  TRY_ASSIGN(r.directory, bool_field(f->values[3], "directory"));
  return r;
}

Result<std::optional<std::vector<FileRefMeta>>> read_files(const Node* n) {
  if (is_null(n)) return std::optional<std::vector<FileRefMeta>>();
  if (n->kind != Kind::Array) return fail("invalid type for `files`, expected a sequence");
  std::vector<FileRefMeta> out;
  out.reserve(n->items.size());
  for (const auto& item : n->items) {
    // One bad item refuses the whole list, and with it the document.
    auto r = read_file_ref(item);
    if (!r) return fail(r.error());
    out.push_back(std::move(*r));
  }
  // An empty array yields an optional that holds an empty vector, not an empty optional, so
  // callers have to test for both.
  return std::optional<std::vector<FileRefMeta>>(std::move(out));
}

}  // namespace

Result<EntryMeta> parse_entry_meta(std::string_view text) {
  std::size_t first = text.find_first_not_of(" \t\n\r");
  // Blank text gives npos, which must be ruled out before indexing. Checking the first character
  // also refuses scalars such as `null` or `12` before a tree is built.
  if (first == std::string_view::npos || (text[first] != '{' && text[first] != '['))
    return fail("expected an object or an array");
  // The reader refuses a repeated key at any depth, inside skipped values too.
  auto node = util::strict_json::read_tree(text);
  if (!node) return fail(node.error());
  auto f = open_record(*node, "struct EntryMeta with 10 elements",
                       {"v", "subtype", "source", "dedupe_key", "expires_at", "url", "color", "code", "image", "files"},
                       10);
  if (!f) return fail(f.error());
  // The entries point into `node`, which stays alive until the return; the readers copy the
  // strings out of it.
  const auto& v = f->values;
  EntryMeta m;
  // Any version from 0 to 255 parses; deserialize_entry_meta decides which one is usable.
  TRY_ASSIGN(m.v, unsigned_field(v[0], "v", 255));
  TRY_ASSIGN(m.subtype, text_field(v[1], "subtype"));
  TRY_ASSIGN(m.source, read_source(v[2]));
  TRY_ASSIGN(m.dedupe_key, text_field(v[3], "dedupe_key"));
  if (!is_null(v[4])) TRY_ASSIGN(m.expires_at, signed_field(v[4], "expires_at"));
  TRY_ASSIGN(m.url, read_url(v[5]));
  TRY_ASSIGN(m.color, read_color(v[6]));
  TRY_ASSIGN(m.code, read_code(v[7]));
  TRY_ASSIGN(m.image, read_image(v[8]));
  TRY_ASSIGN(m.files, read_files(v[9]));
  return m;
}

std::optional<EntryMeta> deserialize_entry_meta(const std::optional<std::string>& meta_json) {
  if (!meta_json) return std::nullopt;
  auto meta = parse_entry_meta(*meta_json);
  // The failure test comes first because the others dereference `meta`. A well-formed document
  // with "v" 2 parses but still gives nothing here.
  if (!meta || meta->v != 1 || meta->subtype.empty() || meta->dedupe_key.empty()) return std::nullopt;
  return std::move(*meta);
}

bool image_stored(const IslandClipboardEntry& entry) {
  auto meta = deserialize_entry_meta(entry.meta_json);
  // The image record outranks the row: with "stored" false the answer is false even when file_path
  // is set.
  if (meta && meta->image) return meta->image->stored;
  return entry.file_path.has_value();
}

std::vector<std::string> entry_file_paths(const IslandClipboardEntry& entry) {
  auto meta = deserialize_entry_meta(entry.meta_json);
  std::vector<std::string> out;
  if (meta && meta->files && !meta->files->empty()) {
    // The paths can be moved out because `meta` is a local copy made for this call.
    for (auto& f : *meta->files) out.push_back(std::move(f.path));
    return out;
  }
  if (entry.file_path) out.push_back(*entry.file_path);
  return out;
}

Result<std::string> stored_image_path(const IslandClipboardEntry& entry) {
  // The metadata can say "stored" while the row has no file_path, so the path is tested as well
  // before it is dereferenced.
  if (image_stored(entry) && entry.file_path) return *entry.file_path;
  return fail("原图未保存，无法打开或定位");
}

}  // namespace quillmere::island::clipboard
