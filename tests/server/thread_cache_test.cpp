// The thread cache under its limits: work posted past them runs at once, ahead of the waiting work.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "gate.h"
#include "server/worker_thread.h"

namespace qzt {
namespace {

using test::Gate;

TEST(ThreadCache, PostedWorkRunsAheadOfQueuedWorkWhenEveryThreadIsBusy) {
  // One thread, which waits at the gate; queued work would wait too. Only the posted task opens it
  // (as a client's commit ends the locks that other requests wait on).
  Gate gate;
  std::promise<void> posted;
  {
    TThreadCache cache(1);
    cache.SetLimits(1, 5);
    ASSERT_TRUE(cache.Run([&] { gate.Pass(); }));
    ASSERT_TRUE(cache.Run([&] { gate.Pass(); }));
    cache.Post([&] {
      gate.Open();
      posted.set_value();
    });
    const bool ran = posted.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!ran) gate.Open();  // lets the cache end either way
    EXPECT_TRUE(ran);
    cache.WaitIdle();
    EXPECT_LE(cache.ThreadCount(), 2);
  }
}

TEST(ThreadCache, RefusesWorkPastItsThreadsAndQueue) {
  Gate gate;
  TThreadCache cache(1);
  cache.SetLimits(1, 1);
  EXPECT_TRUE(cache.Run([&] { gate.Pass(); }));
  EXPECT_TRUE(cache.Run([] {}));   // waits in the queue
  EXPECT_FALSE(cache.Run([] {}));  // no thread and no place in the queue
  EXPECT_FALSE(cache.CanAdmit());
  gate.Open();
  cache.WaitIdle();
  EXPECT_TRUE(cache.CanAdmit());
  EXPECT_EQ(cache.ThreadCount(), 1);
}

}  // namespace
}  // namespace qzt
