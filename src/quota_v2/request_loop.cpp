// The quota runtime's request loop and the exit handshake.
#include "quota_v2/request_loop.hpp"

#include <exception>
#include <type_traits>

#include "quota_v2/mutations.hpp"

namespace quillmere::quota_v2::runtime {

namespace {

void answer_stopped(framework::OneShot<MutationReply>::Sender& reply) {
  reply.send(std::unexpected(RuntimeError{ShuttingDown{}}));
}
void answer_stopped(framework::OneShot<bool>::Sender& reply) { reply.send(false); }

// Runs one request's handler and sends its result; a requester that has gone is ignored (the effects
// stand). An exception from a handler fails that request only, so the loop keeps serving.
void serve(const std::shared_ptr<QuotaRuntime>& runtime, Request& request) {
  std::visit(
      [&](auto& r) {
        using R = std::decay_t<decltype(r)>;
        try {
          if constexpr (std::is_same_v<R, CreateRequest>) {
            r.reply.send(handle_create(*runtime, r));
          } else if constexpr (std::is_same_v<R, UpdateRequest>) {
            r.reply.send(handle_update(*runtime, r));
          } else if constexpr (std::is_same_v<R, ReorderRequest>) {
            r.reply.send(handle_reorder(*runtime, r));
          } else if constexpr (std::is_same_v<R, DeleteRequest>) {
            r.reply.send(handle_delete(runtime, r));
          } else if constexpr (std::is_same_v<R, PersistRefreshedTokensRequest>) {
            r.reply.send(handle_persist_refreshed_tokens(*runtime, r));
          }
        } catch (const std::exception& e) {
          if constexpr (std::is_same_v<R, PersistRefreshedTokensRequest>) {
            r.reply.send(false);
          } else if constexpr (!std::is_same_v<R, ShutdownRequest>) {
            r.reply.send(std::unexpected(RuntimeError{Storage{e.what()}}));
          }
        }
      },
      request);
}

}  // namespace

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
    if (runtime->stopped.load()) {
      // Queued before the exit and taken after it: answered without touching the store.
      std::visit(
          [](auto& r) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(r)>, ShutdownRequest>) answer_stopped(r.reply);
          },
          *request);
      continue;
    }
    serve(runtime, *request);
  }
}

void await_shutdown_ack(framework::OneShot<ShutdownAck>::Receiver& reply) {
  (void)reply.wait_for(std::chrono::seconds(2));
}

void shutdown_blocking(framework::OneShot<ShutdownAck>::Receiver reply) { await_shutdown_ack(reply); }

}  // namespace quillmere::quota_v2::runtime
