// The vault document: the byte-exact writer and the strict readers (object and positional forms,
// duplicates, types, ranges, depth, trailing text).
#include "vault/document.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

namespace quillmere {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
namespace v = vault;

v::VaultEntry entry(std::string id, std::string title) {
  v::VaultEntry e;
  e.id = std::move(id);
  e.title = std::move(title);
  return e;
}

TEST(VaultDocumentWriter, EmptyListIsTheTwentySixByteDocument) {
  auto text = v::serialize_vault_data({});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"version":1,"entries":[]})");
  EXPECT_EQ(text->size(), 26u);
}

TEST(VaultDocumentWriter, AllNineKeysInOrderWithTheStandardEscapes) {
  v::VaultEntry e = entry("id\"1\\", "t\b\t\n\f\r\x01\x1f\x7f/é");
  e.password = "p";
  e.autofilter_window_titles = {"A", "B\u00a0"};
  e.created_at = -5;
  e.updated_at = 9007199254740993;
  auto text = v::serialize_vault_data({e, entry("x", "")});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"version\":1,\"entries\":[{\"id\":\"id\\\"1\\\\\",\"title\":\"t\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/é\","
            "\"username\":\"\",\"password\":\"p\",\"url\":\"\",\"note\":\"\",\"autofilterWindowTitles\":[\"A\",\"B\u00a0\"],"
            "\"created_at\":-5,\"updated_at\":9007199254740993},"
            "{\"id\":\"x\",\"title\":\"\",\"username\":\"\",\"password\":\"\",\"url\":\"\",\"note\":\"\","
            "\"autofilterWindowTitles\":[],\"created_at\":0,\"updated_at\":0}]}");
}

TEST(VaultDocumentReader, WrittenTextReadsBackFieldForField) {
  v::VaultEntry a = entry("a", "Mail");
  a.username = "me@example.test";
  a.password = "pa\"ss\\w\u0000rd";
  a.url = "https://example.test/";
  a.note = "line1\nline2 \u4e2d";
  a.autofilter_window_titles = {"Inbox - Mail", ""};
  a.created_at = std::numeric_limits<std::int64_t>::min();
  a.updated_at = std::numeric_limits<std::int64_t>::max();
  const std::vector<v::VaultEntry> entries = {a, entry("b", "Bank"), entry(" a", "")};
  auto text = v::serialize_vault_data(entries);
  ASSERT_TRUE(text);
  auto back = v::read_vault_document(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->version, 1);
  EXPECT_EQ(back->entries, entries);
}

struct ReadCase {
  const char* name;
  std::string text;
  // On success: the entries expected; on failure: a part of the error and its position.
  std::optional<std::vector<v::VaultEntry>> entries;
  std::string error_part = "";
};

// The case's name in test output, not its bytes.
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class VaultDocumentRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(VaultDocumentRead, ReadsOrRefuses) {
  const auto& c = GetParam();
  auto read = v::read_vault_document(c.text);
  if (c.entries) {
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->entries, *c.entries);
  } else {
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error(), StartsWith("vault:json:"));
    EXPECT_THAT(read.error(), HasSubstr(c.error_part));
    if (!c.error_part.starts_with("整库版本")) {
      EXPECT_THAT(read.error(), MatchesRegex(".* at line [0-9]+ column [0-9]+"));
    }
  }
}

v::VaultEntry full_default(std::string id, std::string title) { return entry(std::move(id), std::move(title)); }

v::VaultEntry with_time(v::VaultEntry e, std::int64_t created) {
  e.created_at = created;
  return e;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VaultDocumentRead,
    ::testing::Values(
        ReadCase{"no_entries_key", R"({"version":1})", std::vector<v::VaultEntry>{}},
        ReadCase{"white_space_around", " \n\t{ \"version\" : 1 , \"entries\" : [ ] }\r\n ", std::vector<v::VaultEntry>{}},
        ReadCase{"only_id_and_title", R"({"version":1,"entries":[{"id":"a","title":"t"}]})",
                 std::vector<v::VaultEntry>{full_default("a", "t")}},
        ReadCase{"snake_case_titles_skipped",
                 R"({"version":1,"entries":[{"id":"a","title":"t","autofilter_window_titles":["x"]}]})",
                 std::vector<v::VaultEntry>{full_default("a", "t")}},
        ReadCase{"unknown_key_with_nested_value",
                 R"({"version":1,"extra":{"a":[1,{"b":null}]},"entries":[{"id":"a","title":"t","tags":[[],{}],"x":1.5}]})",
                 std::vector<v::VaultEntry>{full_default("a", "t")}},
        ReadCase{"negative_time", R"({"version":1,"entries":[{"id":"a","title":"t","created_at":-5}]})",
                 std::vector<v::VaultEntry>{with_time(full_default("a", "t"), -5)}},
        ReadCase{"positional_entry_of_two", R"({"version":1,"entries":[["a","t"]]})",
                 std::vector<v::VaultEntry>{full_default("a", "t")}},
        ReadCase{"positional_document", R"([1,[["a","t","","","","",[],3]]])",
                 std::vector<v::VaultEntry>{with_time(full_default("a", "t"), 3)}},
        ReadCase{"positional_document_version_only", R"([1])", std::vector<v::VaultEntry>{}},
        ReadCase{"missing_version", R"({"entries":[]})", std::nullopt, "missing field `version`"},
        ReadCase{"version_two", R"({"version":2,"entries":[]})", std::nullopt, "整库版本 2 不受支持（当前支持 1）"},
        ReadCase{"version_zero", R"({"version":0})", std::nullopt, "整库版本 0 不受支持（当前支持 1）"},
        ReadCase{"version_256", R"({"version":256,"entries":[]})", std::nullopt, "invalid value: integer `256`, expected u8"},
        ReadCase{"version_negative", R"({"version":-1,"entries":[]})", std::nullopt, "invalid value: integer `-1`, expected u8"},
        ReadCase{"version_fraction", R"({"version":1.0})", std::nullopt, "invalid type: floating point, expected u8"},
        ReadCase{"missing_title", R"({"version":1,"entries":[{"id":"a"}]})", std::nullopt, "missing field `title`"},
        ReadCase{"missing_id", R"({"version":1,"entries":[{"title":"a"}]})", std::nullopt, "missing field `id`"},
        ReadCase{"duplicate_known", R"({"version":1,"entries":[{"id":"a","title":"t","id":"b"}]})", std::nullopt,
                 "duplicate field `id` at line 1 column 50"},
        ReadCase{"duplicate_version", "{\"version\":1,\n\"version\":1}", std::nullopt, "duplicate field `version` at line 2 column 9"},
        ReadCase{"duplicate_unknown", R"({"version":1,"z":1,"z":2})", std::nullopt, "duplicate field `z`"},
        ReadCase{"null_password", R"({"version":1,"entries":[{"id":"a","title":"t","password":null}]})", std::nullopt,
                 "invalid type: null, expected a string"},
        ReadCase{"numeric_password_not_echoed", R"({"version":1,"entries":[{"id":"a","title":"t","password":12345}]})",
                 std::nullopt, "invalid type: integer, expected a string"},
        ReadCase{"fraction_time", R"({"version":1,"entries":[{"id":"a","title":"t","created_at":1.5}]})", std::nullopt,
                 "invalid type: floating point, expected i64"},
        ReadCase{"exponent_time", R"({"version":1,"entries":[{"id":"a","title":"t","updated_at":1e3}]})", std::nullopt,
                 "invalid type: floating point, expected i64"},
        ReadCase{"string_time", R"({"version":1,"entries":[{"id":"a","title":"t","updated_at":"5"}]})", std::nullopt,
                 "invalid type: string, expected i64"},
        ReadCase{"time_beyond_i64", R"({"version":1,"entries":[{"id":"a","title":"t","updated_at":9223372036854775808}]})",
                 std::nullopt, "invalid value: integer `9223372036854775808`, expected i64"},
        ReadCase{"titles_not_strings", R"({"version":1,"entries":[{"id":"a","title":"t","autofilterWindowTitles":[1]}]})",
                 std::nullopt, "invalid type: integer, expected a string"},
        ReadCase{"entries_not_array", R"({"version":1,"entries":{}})", std::nullopt, "invalid type: map, expected a sequence"},
        ReadCase{"entry_not_record", R"({"version":1,"entries":["a"]})", std::nullopt,
                 "invalid type: string, expected struct VaultEntry"},
        ReadCase{"document_not_record", R"("x")", std::nullopt, "invalid type: string, expected struct VaultData"},
        ReadCase{"positional_entry_of_one", R"({"version":1,"entries":[["a"]]})", std::nullopt,
                 "invalid length 1, expected struct VaultEntry with 9 elements"},
        ReadCase{"positional_entry_of_ten",
                 R"({"version":1,"entries":[["a","t","","","","",[],0,0,0]]})", std::nullopt,
                 "invalid length 10, expected fewer elements in array"},
        ReadCase{"positional_document_empty", R"([])", std::nullopt,
                 "invalid length 0, expected struct VaultData with 2 elements"},
        ReadCase{"trailing_characters", R"({"version":1} x)", std::nullopt, "trailing characters at line 1 column 15"},
        ReadCase{"trailing_comma_document", R"({"version":1},)", std::nullopt, "trailing characters"},
        ReadCase{"unexpected_end", R"({"version":1,"entries":[)", std::nullopt, "EOF while parsing a list"},
        ReadCase{"empty_text", "", std::nullopt, "EOF while parsing a value"},
        ReadCase{"syntax_error_does_not_echo",
                 "{\"version\":1,\"entries\":[{\"id\":\"a\",\"title\":\"t\",\"password\":\"hunter2\x01\"}]}",
                 std::nullopt, "control character"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VaultDocumentReader, ErrorsNeverQuoteStringValues) {
  for (const char* text : {R"({"version":1,"entries":[{"id":"a","title":"t","created_at":"hunter2"}]})",
                           "{\"version\":1,\"entries\":[{\"id\":\"a\",\"title\":\"t\",\"password\":\"hunter2\x01\"}]}",
                           "{\"version\":1,\"entries\":[{\"id\":\"a\",\"title\":\"t\",\"password\":\"hunter2\\q\"}]}",
                           R"({"version":1,"entries":[{"id":"a","title":"t","password":"hunter2"]}]})"}) {
    auto read = v::read_vault_document(text);
    ASSERT_FALSE(read) << text;
    EXPECT_THAT(read.error(), ::testing::Not(HasSubstr("hunter2"))) << read.error();
  }
}

TEST(VaultEntryList, ReadsOneArrayWithWhiteSpaceAfterIt) {
  auto list = v::VaultEntry::deserialize(" [{\"id\":\"a\",\"title\":\"t\"}, [\"b\",\"u\"]] \n\t\r ");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(*list, (std::vector<v::VaultEntry>{entry("a", "t"), entry("b", "u")}));
  EXPECT_EQ(v::VaultEntry::deserialize("[]")->size(), 0u);
  EXPECT_THAT(v::VaultEntry::deserialize("[],").error(), StartsWith("trailing characters at line 1 column 3"));
  EXPECT_THAT(v::VaultEntry::deserialize("{}").error(), StartsWith("invalid type: map, expected a sequence"));
}

TEST(VaultEntryList, NestingIsBoundedAt128Levels) {
  // An unknown key's value nested so that the whole text reaches exactly 128 levels, then one more.
  const auto nested = [](int levels) {
    // levels counts every open container, the outer list and the entry object included.
    std::string inner = std::string(levels - 2, '[') + std::string(levels - 2, ']');
    return "[{\"id\":\"a\",\"title\":\"t\",\"deep\":" + inner + "}]";
  };
  auto ok = v::VaultEntry::deserialize(nested(128));
  EXPECT_TRUE(ok) << ok.error();
  auto deep = v::VaultEntry::deserialize(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_THAT(deep.error(), StartsWith("recursion limit exceeded"));
  // A hundred thousand levels fail just as plainly.
  EXPECT_THAT(v::VaultEntry::deserialize(nested(100000)).error(), StartsWith("recursion limit exceeded"));
  // A list where an entry belongs is read as the entry's fields in order, as the reference reader does.
  EXPECT_THAT(v::VaultEntry::deserialize(std::string(100000, '[')).error(),
              StartsWith("invalid type: sequence, expected a string at line 1 column 3"));
}

}  // namespace
}  // namespace quillmere
