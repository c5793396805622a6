// The patch feed: a feed that reads is JSON that the general reader reads to the same version, date and
// force flag (written as an object or as the array of its values), and validating it never fails hard.
#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "hotpatch/feed.hpp"

using namespace quillmere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);
  auto feed = hotpatch::parse_feed(input);
  if (!feed) return 0;
  (void)hotpatch::validate_feed(*feed);

  const auto general = nlohmann::json::parse(input, nullptr, false);
  FUZZ_CHECK(!general.is_discarded());
  FUZZ_CHECK(general.is_object() || general.is_array());
  const nlohmann::json& version = general.is_object() ? general.at("version") : general.at(0);
  const nlohmann::json& date = general.is_object() ? general.at("pubDate") : general.at(1);
  FUZZ_CHECK(version == feed->version && date == feed->pub_date);
  if (general.is_object() && general.contains("force") && general["force"].is_boolean())
    FUZZ_CHECK(general["force"].get<bool>() == feed->force);
  return 0;
}
