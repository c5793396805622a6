#include "shell/entry.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "shell/bench_ready.hpp"
#include "config/context.hpp"
#include "config/permissions.hpp"
#include "config/window_labels.hpp"
#include "price_monitor/events.hpp"
#include "price_monitor/scheduler.hpp"
#include "shell/crash_log.hpp"
#include "framework/autostart.hpp"
#include "framework/backend.hpp"
#include "framework/dialog.hpp"
#include "framework/fs.hpp"
#include "framework/global_shortcuts.hpp"
#include "framework/http.hpp"
#include "framework/notify.hpp"
#include "framework/panic.hpp"
#include "framework/process.hpp"
#include "framework/sql/facility.hpp"
#include "framework/updater.hpp"
#include "hotpatch/protocol.hpp"
#include "dispatch/invoke.hpp"
#include "shell/commands_registry.hpp"
#include "config/main_mode.hpp"
#include "quota_v2/request_loop.hpp"
#include "quota_v2/runtime.hpp"
#include "shell/setup.hpp"
#include "taskdata/db_location.hpp"
#include "util/log.hpp"

namespace quillmere::shell {

void show_main_window(framework::App& app, std::vector<std::string>, std::string) {
  auto window = app.window(config::kMainWindow);
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

void on_run_event(framework::App& app, framework::RunEvent event) {
  if (event != framework::RunEvent::Exit) return;
  if (auto scheduler = app.state<price_monitor::scheduler::SchedulerControl>()) scheduler->stop.request_stop();
  auto runtime = app.state<quota_v2::runtime::QuotaRuntime>();
  if (!runtime) return;
  auto [sender, receiver] = framework::OneShot<quota_v2::runtime::ShutdownAck>::make();
  bool queued = runtime->requests &&
                runtime->requests->try_send(quota_v2::runtime::ShutdownRequest{std::move(sender)}) ==
                    framework::TrySend::Ok;
  if (queued) {
    std::thread waiter(quota_v2::runtime::shutdown_blocking, std::move(receiver));
    waiter.join();
  }
  quota_v2::runtime::reset_after_exit(*runtime);
}

namespace {
struct ContextJob {
  std::optional<framework::AppContext> context;
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  framework::set_thread_name("context creation");
  framework::run_guarded([&] { job->context = config::context::generate_context(); });
  return nullptr;
}
}  // namespace

framework::AppContext build_context_on_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) framework::panic(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  if (int joined = pthread_join(thread, nullptr); joined != 0)
    framework::panic(fmt::format("failed to join the context thread: {}", std::strerror(joined)));
  if (!job.context) {
    // The crash log already has the thread's own entry.
    util::log_line("the generated application context failed while being created");
    _exit(101);
  }
  return std::move(*job.context);
}

int run_program(int argc, char** argv) {
  bool e2e_switch = config::scan_e2e_switch(argc, argv);
  if (e2e_switch) config::E2E_MODE.store(true, std::memory_order_seq_cst);
  crash_log::install(e2e_switch);
  framework::install_terminate_handler();

  framework::Builder builder;
  builder.plugin("single-instance", framework::single_instance(show_main_window));
  framework::sql::PageLimits sql_limits;
  sql_limits.app_database = [](const framework::App& app) { return taskdata::db_file_path(app); };
  builder.plugin("sql", framework::sql::facility(config::permissions::check_sql_file, std::move(sql_limits)));
  builder.plugin("notification", framework::notify::facility());
  builder.plugin("dialog", framework::dialog::facility());
  builder.plugin("fs", framework::fs::facility(config::permissions::check_fs_call));
  builder.plugin("process", framework::process::facility());
  builder.plugin("http", framework::http::facility(config::permissions::check_http_call));
  builder.plugin("global-shortcut", framework::global_shortcuts::facility());
  builder.plugin("autostart", framework::autostart::facility({"--autostart"}));
  // The updater stays the last facility.
  builder.plugin("updater", framework::updater::facility());
  builder.register_uri_scheme_protocol("hotpatch", hotpatch::handle_hotpatch_protocol);
  builder.on_page_load(with_bench_ready_line(hotpatch::on_page_load));
  builder.on_navigation(hotpatch::on_navigation);
  framework::AppContext context = build_context_on_thread();
  // The shop pages of the session windows may emit the price monitor's page events, and only those.
  context.remote_page_events.assign(std::begin(price_monitor::kPageEvents), std::end(price_monitor::kPageEvents));
  builder.invoke_handler(shell::invoke_handler);
  builder.setup(setup);

  auto built = builder.build(std::move(context), framework::make_gtk_backend());
  if (!built) framework::panic("error while running application: " + built.error());
  if (!*built) return 0;  // handed over to the running instance
  framework::App app = std::move(**built);
  config::permissions::install(app);
  int code = framework::run(app, on_run_event);
  framework::process::exec_restart_if_requested(app);
  return code;
}

}  // namespace quillmere::shell
