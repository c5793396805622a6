// The quota snapshot the benchmarks write and answer: 50 instances of 10 windows each, every provider.
#pragma once

#include <string>

#include "quota_v2/snapshot.hpp"

namespace quillmere::bench {

// Builds the same snapshot on every call, so that benchmarks in different programs measure equal
// input. Instances and states are parallel lists: entry i of one belongs to entry i of the other,
// and readers pair them by index.
inline quota_v2::snapshot::Snapshot make_snapshot() {
  using namespace quota_v2;
  quillmere::quota_v2::snapshot::Snapshot s;
  s.revision = 42;
  s.refresh_secs = 15;
  for (int i = 0; i < 50; ++i) {
    quillmere::quota::model::InstanceConfig c;
    // Adding to a twelve-digit number keeps the last group at twelve digits.
    c.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    c.name = "实例 " + std::to_string(i);
    // Ten instances fall to each of the five values.
    c.provider = static_cast<quillmere::quota::model::Provider>(i % 5);
    if (c.provider == quillmere::quota::model::Provider::MiniMax) c.region = quillmere::quota::model::Region::Cn;
    c.order = i;
    s.instances.push_back(c);
    quillmere::quota::model::InstanceState st = quillmere::quota::model::new_loading_state(c);
    st.status = quillmere::quota::model::InstanceStatus::Ok;
    st.plan_type = "Coding Plan";
    // The window list is optional and must exist before the loop appends to it.
    st.windows.emplace();
    for (int w = 0; w < 10; ++w) {
      st.windows->push_back({"w" + std::to_string(w), "周额度", 12.5 + w, std::nullopt, "%", "1小时0分后",
                             std::string("已用 900 / 1.5k 次")});
    }
    st.last_success_at = st.last_attempt_at = 1767225600;
    s.states.push_back(st);
  }
  return s;
}

}  // namespace quillmere::bench
