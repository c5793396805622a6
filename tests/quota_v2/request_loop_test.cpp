// The request loop on a real database: one request at a time, base-revision checks that see every earlier
// request, the bounded channel, replies nobody waits for, shutdown handshakes and the stopped flag.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "quota_v2/instance_commands.hpp"
#include "quota_v2/mutations.hpp"
#include "quota_v2/request_loop.hpp"
#include "quota_v2/view_snapshot.hpp"
#include "runtime_fixture.hpp"

namespace quillmere::testing::quota {
namespace {

using ::testing::HasSubstr;
using Receiver = framework::OneShot<qr::MutationReply>::Receiver;

// Puts requests straight into the runtime's channel and reads their one-shot replies. Tests can
// queue before the loop starts, which fixes the order and the base revisions the loop will meet.
class RequestLoop : public QuotaRuntimeTest {
 protected:
  // Works for request types whose reply is a MutationReply. The sender half moves into the request
  // and the caller keeps the receiver; dropping that receiver plays a requester that has left.
  template <class R>
  Receiver enqueue(R request) {
    auto [tx, rx] = framework::OneShot<qr::MutationReply>::make();
    request.reply = std::move(tx);
    // try_send does not wait for room, so a full channel shows up here as a failed expectation.
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(runtime->requests->try_send(qr::Request(std::move(request))), framework::TrySend::Ok);
    return rx;
  }
  static qr::UpdateRequest rename(std::string scope, std::string instance_id, std::string name, std::uint64_t base) {
    qr::UpdateRequest r;
    r.scope = std::move(scope);
    r.instance_id = std::move(instance_id);
    r.name = std::move(name);
    r.base_revision = base;
    return r;
  }
  // The ten-second limit turns a lost reply into a test failure instead of a hang. The
  // ShuttingDown returned then is only a filler; the "no reply" failure tells it apart from a real
  // refusal.
  static qr::MutationReply wait(Receiver& rx) {
    auto reply = rx.wait_for(std::chrono::seconds(10));
    EXPECT_TRUE(reply) << "no reply";
    return reply ? std::move(*reply) : std::unexpected(qr::RuntimeError{qr::ShuttingDown{}});
  }
};

// Both renames are queued on revision 4 before the loop starts. The first moves the store to 5, so
// the second must be checked against 5, not against the state at the time it was queued. Its
// conflict carries the first one's result, and only one event is announced.
TEST_F(RequestLoop, TheSecondOfTwoChangesOnOneRevisionConflictsWithTheFirstsResult) {
  seed_and_show("local", {instance(id(1), "A")}, 4);
  auto first = enqueue(rename("local", id(1), "first", 4));
  auto second = enqueue(rename("local", id(1), "second", 4));
  start_loop();

  auto won = wait(first);
  ASSERT_TRUE(won);
  EXPECT_EQ(won->revision, 5u);
  EXPECT_EQ(won->instances[0].name, "first");
  auto lost = wait(second);
  ASSERT_FALSE(lost);
  auto* conflict = std::get_if<qr::RevisionConflict>(&lost.error());
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(conflict->snapshot.revision, 5u);
  EXPECT_EQ(conflict->snapshot.instances[0].name, "first");
  EXPECT_EQ(stored("local").instances[0].name, "first");
  EXPECT_EQ(taken_events(), std::vector<std::string>{R"({"revision":5})"});
}

TEST_F(RequestLoop, ARequesterThatLeftStillGetsItsChangeStoredCommittedAndAnnounced) {
  seed_and_show("local", {instance(id(1), "A")}, 1);
  { auto dropped = enqueue(rename("local", id(1), "renamed", 1)); }
  // A later request's answer shows the loop has finished the first one.
  auto probe = enqueue(rename("local", id(1), "x", 1));
  // The probe also names base revision 1, so it would succeed if the dropped request had been
  // skipped. A conflict proves that the rename was applied and moved the revision to 2.
  start_loop();
  auto answer = wait(probe);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(std::holds_alternative<qr::RevisionConflict>(answer.error()));
  EXPECT_EQ(stored("local").instances[0].name, "renamed");
  EXPECT_EQ(stored("local").revision, 2u);
  std::shared_lock lock(runtime->view_mutex);
  EXPECT_EQ(runtime->view.instances_file.revision, 2u);
  EXPECT_EQ(taken_events(), std::vector<std::string>{R"({"revision":2})"});
}

TEST_F(RequestLoop, TheSixtyFifthRequestWaitsInItsSenderUntilTheLoopTakesOne) {
  seed_and_show("local", {instance(id(1), "A")}, 1);
  manage();
  start_loop();
  // Disabling purges the instance's alerts: with alert_lock held here the loop stops inside that request.
  std::unique_lock alerts(runtime->alert_lock);
  qr::UpdateRequest disable;
  disable.scope = "local";
  disable.instance_id = id(1);
  disable.enabled = false;
  disable.base_revision = 1;
  auto first = enqueue(std::move(disable));
  // An empty channel means the loop has taken the disable request, so all the slots are free for
  // the 64 calls below.
  for (int i = 0; i < 1000 && runtime->requests->size() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(runtime->requests->size(), 0u) << "the loop took the first request";

  // Goes through the command rather than try_send, since the command is what waits when the
  // channel is full. Each call needs its own thread for that reason.
  const auto reorder = [this] {
    return quota_v2::commands::quota_v2_reorder_instances(*t.app, "settings", {id(1)}, 1);
  };
  std::vector<std::future<Result<nlohmann::ordered_json>>> calls;
  for (int i = 0; i < 64; ++i) calls.push_back(std::async(std::launch::async, reorder));
  for (int i = 0; i < 2000 && runtime->requests->size() < 64; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(runtime->requests->size(), 64u);
  auto sixty_fifth = std::async(std::launch::async, reorder);
  // A timeout is the expected result: the call is still waiting, and the size stays at 64.
  EXPECT_EQ(sixty_fifth.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(runtime->requests->size(), 64u) << "the 65th is not queued";

  alerts.unlock();
  ASSERT_TRUE(wait(first));
  for (auto& call : calls) {
    auto answer = call.get();
    ASSERT_FALSE(answer);
    // The disable moved revision 1 to 2, so every reorder based on 1 conflicts. Through the
    // command the conflict arrives as text, a code followed by the snapshot's JSON.
    EXPECT_THAT(answer.error(), ::testing::StartsWith("REVISION_CONFLICT|{\"revision\":2,"));
  }
  ASSERT_EQ(sixty_fifth.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_THAT(sixty_fifth.get().error(), ::testing::StartsWith("REVISION_CONFLICT|"));
}

TEST_F(RequestLoop, ShutdownIsAcknowledgedAndTheLoopGoesOnUntilStopped) {
  seed_and_show("local", {instance(id(1), "A")}, 1);
  std::promise<void> ended;
  auto loop_end = ended.get_future();
  // Spawned by hand instead of through start_loop, so that the promise reports when the loop
  // function returns.
  t.app->runtime().spawn([this, &ended] {
    qr::runtime_loop_task(runtime, runtime->requests, t.app->runtime().stop_token());
    ended.set_value();
  });
  // With the stopped flag unset, a shutdown is acknowledged but does not end the loop; the second
  // round and the rename after it prove that.
  for (int round = 0; round < 2; ++round) {
    auto [tx, rx] = framework::OneShot<qr::ShutdownAck>::make();
    ASSERT_EQ(runtime->requests->try_send(qr::ShutdownRequest{std::move(tx)}), framework::TrySend::Ok);
    EXPECT_TRUE(rx.wait_for(std::chrono::seconds(10))) << "shutdown " << round << " acknowledged";
  }
  auto served = enqueue(rename("local", id(1), "still served", 1));
  EXPECT_TRUE(wait(served));

  // Queued before the flag was set, taken after: answered without touching the store.
  std::unique_lock alerts(runtime->alert_lock);
  qr::UpdateRequest disable;
  disable.scope = "local";
  disable.instance_id = id(1);
  disable.enabled = false;
  disable.base_revision = 2;
  auto blocking = enqueue(std::move(disable));
  // The disable must be taken before the flag is set, so that it is already in progress and still
  // commits revision 3.
  for (int i = 0; i < 1000 && runtime->requests->size() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Base 3 is the revision the disable will produce, so a refusal here cannot be a revision
  // conflict; it has to come from the flag.
  auto late = enqueue(rename("local", id(1), "too late", 3));
  auto [ptx, prx] = framework::OneShot<bool>::make();
  qr::PersistRefreshedTokensRequest persist;
  persist.scope = "local";
  persist.instance_id = id(1);
  persist.reply = std::move(ptx);
  ASSERT_EQ(runtime->requests->try_send(qr::Request(std::move(persist))), framework::TrySend::Ok);
  // Set while the loop is still held at alert_lock. Unlocking first would let it take the late
  // rename before seeing the flag.
  runtime->stopped.store(true);
  alerts.unlock();
  (void)wait(blocking);
  auto refused = wait(late);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<qr::ShuttingDown>(refused.error()));
  // This reply type has no error to carry, so a refusal arrives as false; an empty optional would
  // mean no answer came.
  EXPECT_EQ(prx.wait_for(std::chrono::seconds(10)), std::optional<bool>(false));
  // Revision 1 became 2 with the served rename and 3 with the disable; the late rename added
  // nothing.
  EXPECT_EQ(stored("local").revision, 3u);
  EXPECT_EQ(stored("local").instances[0].name, "still served");

  auto [tx, rx] = framework::OneShot<qr::ShutdownAck>::make();
  ASSERT_EQ(runtime->requests->try_send(qr::ShutdownRequest{std::move(tx)}), framework::TrySend::Ok);
  EXPECT_TRUE(rx.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(loop_end.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "a shutdown while stopped ends the loop";
}

}  // namespace
}  // namespace quillmere::testing::quota
