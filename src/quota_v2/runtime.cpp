#include "quota_v2/runtime.hpp"

namespace quillmere::quota_v2::runtime {

void runtime_loop_task(std::shared_ptr<QuotaRuntime> runtime, std::shared_ptr<RequestChannel> requests,
                       std::stop_token stop) {
  std::stop_callback close_on_stop(stop, [&requests] { requests->close(); });
  while (auto request = requests->recv()) {
    if (auto* shutdown = std::get_if<ShutdownRequest>(&*request)) {
      // Acknowledged as soon as it is taken, before anything is torn down.
      shutdown->reply.send(ShutdownAck{});
      runtime->stopped.store(true);
      return;
    }
  }
}

void await_shutdown_ack(framework::OneShot<ShutdownAck>::Receiver& reply) {
  (void)reply.wait_for(std::chrono::seconds(2));
}

void shutdown_blocking(framework::OneShot<ShutdownAck>::Receiver reply) { await_shutdown_ack(reply); }

}  // namespace quillmere::quota_v2::runtime
