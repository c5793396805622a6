// The program's registry against the command table: every registered command is a table command with
// the table's execution and arguments, and nothing outside the table is registered. Commands of modules
// not built yet are listed, not failed.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dispatch/invoke.hpp"
#include "shell/commands_registry.hpp"

namespace inv = quillmere::dispatch;

namespace {

#include "shell/command_table.inc"

// Writes a parameter list for failure messages as "key:type", joined by commas, with a question
// mark after an optional one.
std::string describe(const std::vector<TableParam>& params) {
  std::string out;
  for (const auto& p : params) {
    if (!out.empty()) out += ", ";
    out += p.key;
    out += ':' + std::string(inv::expected_text(p.type));
    if (p.optional) out += '?';
  }
  return out;
}

std::vector<TableParam> declared(const inv::CommandSpec& spec) {
  std::vector<TableParam> out;
  // The keys are borrowed pointers into the spec's strings, so the result must not outlive the
  // spec.
  for (const auto& p : spec.params) out.push_back({p.key.c_str(), p.type, p.optional});
  return out;
}

// Compares position by position, so the same parameters in another order count as different. One
// key is wrapped in a string so that the text is compared, not two pointers.
bool same(const std::vector<TableParam>& a, const std::vector<TableParam>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::string(a[i].key) != b[i].key || a[i].type != b[i].type || a[i].optional != b[i].optional) return false;
  return true;
}

// The table itself: the counts the dispatcher's lookup relies on.
TEST(CommandTable, TableHasTheDocumentedShape) {
  const auto& table = command_table();
  // The subsystem counts below add up to the same 128, so a new command means changing the total,
  // its subsystem's count and perhaps the length figures too.
  EXPECT_EQ(table.size(), 128u);
  std::set<std::string> names;
  std::map<int, int> per_subsystem;
  std::map<std::size_t, int> per_length;
  int sync = 0;
  for (const auto& c : table) {
    EXPECT_TRUE(names.insert(c.name).second) << "twice: " << c.name;
    ++per_subsystem[c.subsystem];
    ++per_length[std::string_view(c.name).size()];
    if (c.run == inv::Run::Sync) ++sync;
  }
  EXPECT_EQ(sync, 27);
  EXPECT_EQ(per_subsystem, (std::map<int, int>{{1, 24}, {3, 22}, {4, 27}, {5, 15}, {6, 9}, {7, 11}, {9, 13}, {10, 7}}));
  // Each length from 8 to 31 must occur. The index operator adds a zero for an absent length, but
  // this check has then already failed.
  for (std::size_t len = 8; len <= 31; ++len) EXPECT_GT(per_length[len], 0) << "no name of " << len << " bytes";
  EXPECT_EQ(per_length.begin()->first, 8u);
  EXPECT_EQ(per_length.rbegin()->first, 31u);
  EXPECT_EQ(per_length[8], 1);
  EXPECT_EQ(per_length[16], 14);
  for (const auto& [len, count] : per_length) EXPECT_LE(count, 14) << len;
}

TEST(CommandTable, RegistryMatchesTheTable) {
  const inv::Registry& registry = quillmere::shell::program_registry();
  EXPECT_TRUE(registry.duplicates().empty()) << "registered twice: " << ::testing::PrintToString(registry.duplicates());
  // Holds pointers to the table's rows, which relies on command_table() returning a reference to
  // lasting storage and not a copy.
  std::map<std::string, const TableCommand*> by_name;
  for (const auto& c : command_table()) by_name[c.name] = &c;

  for (const auto& spec : registry.all()) {
    auto it = by_name.find(spec->name);
    if (it == by_name.end()) {
      ADD_FAILURE() << "registered but not in the command table: " << spec->name;
      // There is no row to compare with, and the iterator must not be dereferenced; the remaining
      // commands are still checked.
      continue;
    }
    const TableCommand& row = *it->second;
    EXPECT_EQ(spec->run, row.run) << spec->name << " runs " << (row.run == inv::Run::Sync ? "synchronously" : "as a task");
    EXPECT_TRUE(same(declared(*spec), row.params))
        << spec->name << ": declared (" << describe(declared(*spec)) << "), table (" << describe(row.params) << ")";
    EXPECT_TRUE(spec->handler) << spec->name << " has no handler";
  }

  // The opposite direction, from table to registry, only gathers names for the printed summary; a
  // missing command doesn't fail the test.
  std::vector<std::string> missing;
  for (const auto& c : command_table())
    if (!registry.find(c.name)) missing.push_back(c.name);
  std::cout << "[command table] " << registry.size() << " of " << command_table().size() << " commands registered";
  if (!missing.empty()) {
    std::cout << "; not yet registered (" << missing.size() << "):";
    for (const auto& name : missing) std::cout << ' ' << name;
  }
  std::cout << '\n';
}

}  // namespace
