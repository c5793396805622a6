// The strict JSON object reader: whatever it accepts is JSON that the general reader reads to the same
// members, holds no NUL byte (where the general reader stops reading) and is UTF-8 throughout, and a flat
// object written back reads the same.
#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "util/strict_json.hpp"
#include "util/utf8.hpp"

using namespace quillmere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);
  auto object = quillmere::util::strict_json::parse_object(input, "struct Fuzz");
  if (!object) return 0;
  FUZZ_CHECK(input.find('\0') == std::string_view::npos);
  FUZZ_CHECK(util::utf8::valid(input));

  const auto general = nlohmann::json::parse(input, nullptr, false);
  FUZZ_CHECK(!general.is_discarded() && general.is_object());
  FUZZ_CHECK(general.size() == object->members.size());  // a repeated key is refused, never merged
  bool flat = true;
  std::vector<std::pair<std::string, nlohmann::json>> members;
  for (const auto& member : object->members) {
    FUZZ_CHECK(general.contains(member.key) && general[member.key] == member.value);
    FUZZ_CHECK(object->find(member.key) == &member);
    flat = flat && !member.value.is_structured();
    members.emplace_back(member.key, member.value);
  }
  if (!flat) return 0;
  auto again = quillmere::util::strict_json::parse_object(quillmere::util::strict_json::write_flat_object(members), "struct Fuzz");
  FUZZ_CHECK(again && again->members.size() == members.size());
  for (std::size_t i = 0; i < members.size(); ++i)
    FUZZ_CHECK(again->members[i].key == members[i].first && again->members[i].value == members[i].second);
  return 0;
}
