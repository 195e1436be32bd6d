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
