// The quota runtime's request loop and the exit handshake.
#include "quota_v2/runtime.hpp"

namespace quillmere::quota_v2::runtime {

void runtime_loop_task(std::shared_ptr<QuotaRuntime> runtime, std::shared_ptr<RequestChannel> requests,
                       std::stop_token stop) {
  std::stop_callback close_on_stop(stop, [&requests] { requests->close(); });
  while (auto request = requests->recv()) {
    if (auto* shutdown = std::get_if<ShutdownRequest>(&*request)) {
      // Acknowledged as soon as it is taken; the exit handler sets `stopped` after the acknowledgement.
      shutdown->reply.send(ShutdownAck{});
      if (runtime->stopped.load()) return;
      continue;
    }
    if (auto* persist = std::get_if<PersistRefreshedTokensRequest>(&*request)) {
      persist->reply.send(false);
      continue;
    }
    // Mutations are not served yet.
    std::visit(
        [](auto& r) {
          if constexpr (requires { r.reply.send(MutationReply{}); })
            r.reply.send(std::unexpected(RuntimeError{ShuttingDown{}}));
        },
        *request);
  }
}

void await_shutdown_ack(framework::OneShot<ShutdownAck>::Receiver& reply) {
  (void)reply.wait_for(std::chrono::seconds(2));
}

void shutdown_blocking(framework::OneShot<ShutdownAck>::Receiver reply) { await_shutdown_ack(reply); }

void reset_after_exit(QuotaRuntime& runtime) {
  runtime.mark_stopped();
  std::unique_lock lock(runtime.view_mutex);
  runtime.view.instances_file = {};
  runtime.view.instance_states.clear();
  runtime.view.instance_generations.clear();
}

}  // namespace quillmere::quota_v2::runtime
