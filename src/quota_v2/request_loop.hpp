// The quota runtime's request loop, the one place that applies the channel's requests to the state
// (mutations::handle_*), and the exit handshake with it.
#pragma once

#include <memory>
#include <stop_token>

#include "framework/runtime.hpp"
#include "quota_v2/runtime.hpp"

namespace quillmere::quota_v2::runtime {

// The runtime's command loop: serves requests until a shutdown request arrives while stopped, the
// channel closes, or `stop` is requested (which closes the channel: the loop must end even when no Exit
// event ever came).
void runtime_loop_task(std::shared_ptr<QuotaRuntime> runtime, std::shared_ptr<RequestChannel> requests,
                       std::stop_token stop);

// Waits for the shutdown acknowledgement or 2 s on the monotonic clock, whichever comes first.
void await_shutdown_ack(framework::OneShot<ShutdownAck>::Receiver& reply);
// Runs on a plain thread (never a runtime thread) and blocks until await_shutdown_ack completes.
void shutdown_blocking(framework::OneShot<ShutdownAck>::Receiver reply);

}  // namespace quillmere::quota_v2::runtime
