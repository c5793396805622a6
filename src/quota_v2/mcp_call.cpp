// The command `local_mcp_call`: the window guard, the call time and rate limit, and the call's own view
// of the quota runtime (after the scope re-check), then one answer to the request.
#include <shared_mutex>
#include <string>

#include "config/window_labels.hpp"
#include "dispatch/invoke.hpp"
#include "quota_v2/mcp.hpp"
#include "quota_v2/refresh.hpp"
#include "quota_v2/runtime.hpp"
#include "quota_v2/view_snapshot.hpp"
#include "util/log.hpp"

namespace quillmere::quota_v2::mcp {

namespace {

bool is_allowed_window(std::string_view label) {
  return label == config::kDynamicIslandWindow || label == config::kMainWindow;
}

std::uint64_t call_time_of(framework::Clock& clock) {
  const std::int64_t now = clock.now_ms();
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

std::uint64_t read_scope_generation(runtime::QuotaRuntime& quota) {
  std::shared_lock lock(quota.view_mutex);
  return quota.view.scope_epoch;
}

// The call's own view of the runtime. The scope re-check runs with no lock held; the view's read lock is
// then held only to read the epoch and the loading mark and to build the snapshot, and the redaction
// check runs on the copy after it is released. A missing or stopping runtime, a failed re-check or a
// failed redaction check leave the call without a snapshot: no error of the endpoint.
CallView gather_call_view(const framework::App& app) {
  CallView view;
  auto quota = app.state<runtime::QuotaRuntime>();
  if (!quota) {
    util::log_line("[quota_v2] local_mcp_call 运行时未初始化");
  } else if (quota->stopped.load()) {
    view.scope_generation = read_scope_generation(*quota);  // exiting: no re-check
  } else if (!runtime::ensure_scope_loaded(*quota)) {
    view.scope_generation = read_scope_generation(*quota);
  } else {
    std::optional<quota_v2::snapshot::Snapshot> snapshot;
    runtime::CredentialTexts credentials;
    {
      std::shared_lock lock(quota->view_mutex);
      view.scope_generation = quota->view.scope_epoch;
      if (quota->view.scope_loading) {
        view.scope_switch = true;
      } else {
        snapshot = runtime::build_snapshot(quota->view.instances_file, quota->view.instance_states);
        credentials = quota->view.credential_texts;
      }
    }
    if (snapshot && runtime::redacted_snapshot_json(*snapshot, credentials)) view.snapshot = std::move(snapshot);
  }
  if (!view.snapshot && !view.scope_switch)
    util::log_line("[quota_v2] local_mcp_call 快照不可用（未初始化、读取失败或身份复核拒绝）");
  return view;
}

}  // namespace

Result<json> local_mcp_call(const framework::App& app, std::string_view label, const json& request) {
  if (!is_allowed_window(label)) {
    util::log_line("[quota_v2] local_mcp_call 拒绝窗口: " + std::string(label));
    return fail("QUOTA_V2_WINDOW_DENIED: " + std::string(label));
  }
  // One limiter per process, made by the first call that passes the guard (one registered before is kept).
  app.manage(std::make_shared<CallRateLimiter>());
  auto limiter = app.state<CallRateLimiter>();
  const std::uint64_t call_time = call_time_of(*limiter->clock);
  if (!limiter->admit(label, call_time)) {
    util::log_line("[quota_v2] local_mcp_call 限流命中: " + std::string(label));
    return error_response(parse_request_id(request).value_or(json(nullptr)), kRateLimited,
                          "rate_limited：每窗口每分钟最多 60 次本地 MCP 调用");
  }
  const CallView view = gather_call_view(app);
  return answer_request(request, view, call_time);
}

void register_commands(dispatch::Registry& registry) {
  registry.add({"local_mcp_call", dispatch::Run::Async, {dispatch::required("request", dispatch::ArgType::Any)},
                [](const framework::Invocation& call, const dispatch::Args& args) -> Result<nlohmann::ordered_json> {
                  auto answer = local_mcp_call(call.app(), call.window_label(), args.get<json>("request"));
                  if (!answer) return fail(answer.error());
                  // Converted member by member: the page gets the keys in ascending byte order.
                  return nlohmann::ordered_json(*answer);
                }});
}

}  // namespace quillmere::quota_v2::mcp
