// The quota runtime's exit reset; the state itself is runtime.hpp, the loop that serves it request_loop.cpp.
#include "quota_v2/runtime.hpp"

#include <mutex>

namespace quillmere::quota_v2::runtime {

void reset_after_exit(QuotaRuntime& runtime) {
  runtime.mark_stopped();
  std::unique_lock lock(runtime.view_mutex);
  runtime.view.instances_file = {};
  runtime.view.instance_states.clear();
  runtime.view.credential_texts.clear();
  runtime.view.instance_generations.clear();
}

}  // namespace quillmere::quota_v2::runtime
