// The exit handler against a quota runtime whose loop never answers: the exit goes on after the 2 s wait,
// the view is emptied, and nothing of that emptied view, nor any later request, reaches the stored
// documents.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "quota_v2/instance_commands.hpp"
#include "quota_v2/runtime_fixture.hpp"
#include "shell/entry.hpp"

namespace quillmere::testing::quota {
namespace {

class QuotaExit : public QuotaRuntimeTest {};

TEST_F(QuotaExit, ALoopThatNeverAnswersDelaysTheExitByTwoSecondsAndTheDocumentStays) {
  seed_and_show("local", {instance(id(1), "Work"), instance(id(2), "Home")}, 7);
  manage();  // no loop serves the channel
  const std::string before = raw("local", "quota_instances_v2");

  const auto start = std::chrono::steady_clock::now();
  quillmere::shell::on_run_event(*t.app, framework::RunEvent::Exit);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(1990));
  EXPECT_LT(waited, std::chrono::seconds(3));

  EXPECT_TRUE(runtime->stopped);
  {
    std::shared_lock lock(runtime->view_mutex);
    EXPECT_TRUE(runtime->view.instances_file.instances.empty());
    EXPECT_EQ(runtime->view.instances_file.revision, 0u);
    EXPECT_EQ(runtime->view.scope, "local");
  }
  // The emptied view is never saved over the user's document, and the commands send nothing more.
  EXPECT_FALSE(qs::save_instances(runtime->store(), "local", runtime->view.instances_file));
  EXPECT_EQ(call("settings", "quota_v2_reorder_instances", {{"instanceIds", nlohmann::json::array()}, {"baseRevision", 0}})
                .error(),
            "SHUTTING_DOWN|");
  // A loop that wakes up late takes the queued shutdown and ends.
  start_loop();
  for (int i = 0; i < 1000 && runtime->requests->size() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(raw("local", "quota_instances_v2"), before);
}

TEST_F(QuotaExit, ALoopThatHasEndedCostsNoWait) {
  seed_and_show("local", {instance(id(1), "Work")}, 2);
  manage();
  start_loop();
  runtime->requests->close();  // what the loop's end leaves behind
  const auto start = std::chrono::steady_clock::now();
  quillmere::shell::on_run_event(*t.app, framework::RunEvent::Exit);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_TRUE(runtime->stopped);
  EXPECT_EQ(stored("local").revision, 2u);
}

}  // namespace
}  // namespace quillmere::testing::quota
