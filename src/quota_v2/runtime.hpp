// The quota runtime's shared state, as far as the shell uses it: the request channel (64 requests,
// sends never wait), the stopped flag and the view that exit resets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/runtime.hpp"

namespace quillmere::quota_v2::runtime {

struct ShutdownAck {};

struct ShutdownRequest {
  framework::OneShot<ShutdownAck>::Sender reply;
};

using Request = std::variant<ShutdownRequest>;
using RequestChannel = framework::BoundedChannel<Request>;
inline constexpr std::size_t kRequestCapacity = 64;

struct InstanceDocument {
  int format_version = 2;
  std::uint64_t revision = 0;
  std::uint64_t refresh_interval_secs = 15;
  std::vector<nlohmann::json> instances;
};

struct View {
  nlohmann::json scope;  // kept across a reset
  InstanceDocument document;
  std::map<std::string, nlohmann::json> statuses;
  std::map<std::string, nlohmann::json> instance_state;
  nlohmann::json alerts;  // kept across a reset
};

struct QuotaRuntime {
  std::shared_ptr<RequestChannel> requests;
  std::atomic<bool> stopped{false};
  std::shared_mutex view_mutex;
  View view;
};

// The runtime's command loop: serves requests until a shutdown request arrives, the channel closes or
// `stop` is requested (which closes the channel: the loop must end even when no Exit event ever came).
void runtime_loop_task(std::shared_ptr<QuotaRuntime> runtime, std::shared_ptr<RequestChannel> requests,
                       std::stop_token stop);

// Waits for the shutdown acknowledgement or 2 s on the monotonic clock, whichever comes first.
void await_shutdown_ack(framework::OneShot<ShutdownAck>::Receiver& reply);
// Runs on a plain thread (never a runtime thread) and blocks until await_shutdown_ack completes.
void shutdown_blocking(framework::OneShot<ShutdownAck>::Receiver reply);

}  // namespace quillmere::quota_v2::runtime
