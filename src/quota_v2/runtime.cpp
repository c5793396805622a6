#include "quota_v2/runtime.hpp"

namespace quillmere::quota_v2::runtime {

void await_shutdown_ack(framework::OneShot<ShutdownAck>::Receiver& reply) {
  (void)reply.wait_for(std::chrono::seconds(2));
}

void shutdown_blocking(framework::OneShot<ShutdownAck>::Receiver reply) { await_shutdown_ack(reply); }

}  // namespace quillmere::quota_v2::runtime
