#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

using vellacor::core::Runtime;

TEST(Runtime, BlockingPoolRunsConcurrentlyWithAsyncPool) {
  auto& rt = Runtime::global();
  std::latch both(2);
  // A blocking task waits for an async task: both pools must make progress.
  auto fut = rt.spawn_blocking_future([&] {
    both.arrive_and_wait();
    return 7;
  });
  rt.spawn([&] { both.arrive_and_wait(); });
  EXPECT_EQ(fut.get(), 7);
}

TEST(Runtime, PrivateRuntimeDrainsOnDestruction) {
  std::atomic<int> ran{0};
  {
    Runtime rt(1, 2);
    for (int i = 0; i < 16; ++i) rt.spawn_blocking([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 16);
}

// Long jobs filling every blocking worker must not hold up a dictation.
TEST(Runtime, DictationWorkNeverQueuesBehindLongBlockingJobs) {
  Runtime rt(1, 2, 1);
  std::latch release(1);
  std::latch long_jobs_running(2);
  std::atomic<int> started{0};
  for (int i = 0; i < 4; ++i)
    rt.spawn_blocking([&] {
      if (started++ < 2) long_jobs_running.count_down();
      release.wait();
    });
  long_jobs_running.wait();
  auto dictation = rt.spawn_dictation_future([] { return 3; });
  const bool ran = dictation.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.count_down();
  ASSERT_TRUE(ran) << "the dictation waited for the long jobs";
  EXPECT_EQ(dictation.get(), 3);
}
