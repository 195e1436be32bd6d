/*
 * Exercises OperationWatch through its public calls, with real threads where a wait must be ended
 * from elsewhere. The cases follow a subscription from its starting value through publishing,
 * moving and release to the closing of the watch, then do the same for wakers, counting their runs
 * in shared atomics.
 */
#include "managers/transcription/operation_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace vellacor::transcription;
using namespace std::chrono_literals;

TEST(OperationWatch, SubscribersSeeLaterValuesOnly) {
  OperationWatch watch(1);
  EXPECT_FALSE(watch.has_subscribers());
  watch.publish(2);  // nobody listens: not published

  auto sub = watch.subscribe();
  EXPECT_TRUE(watch.has_subscribers());
  EXPECT_EQ(sub.value(), 1u);
  EXPECT_FALSE(sub.changed());
  EXPECT_FALSE(sub.wait_changed_for(1ms));

  // Publishing from a second thread lets the wait below end early; the 10 s is only an upper
  // bound.
  std::thread publisher([&] { watch.publish(3); });
  EXPECT_TRUE(sub.wait_changed_for(10s));
  publisher.join();
  EXPECT_EQ(sub.value(), 3u);

  // Made after 3 was published, so that value is its starting point and does not count as a
  // change.
  auto late = watch.subscribe();
  EXPECT_FALSE(late.changed());
  {
    auto moved = std::move(late);
    EXPECT_FALSE(moved.changed());
  }
  auto other = watch.subscribe();
  other = watch.subscribe();
  EXPECT_TRUE(watch.has_subscribers());
}

TEST(OperationWatch, ReleasingTheLastSubscriberStopsPublishing) {
  OperationWatch watch(7);
  { auto sub = watch.subscribe(); }
  EXPECT_FALSE(watch.has_subscribers());
  watch.publish(8);
  // The 8 was dropped for want of a subscriber, so a new one still starts from 7.
  EXPECT_EQ(watch.subscribe().value(), 7u);
}

TEST(OperationWatch, ClosingWakesWaiters) {
  auto watch = std::make_unique<OperationWatch>(1);
  auto sub = watch->subscribe();
  std::thread closer([&] { watch.reset(); });
  EXPECT_TRUE(sub.wait_changed_for(10s));
  closer.join();
  EXPECT_TRUE(sub.changed());
}

TEST(OperationWatch, WakersRunOnceOnChangeAndNotAfterRelease) {
  auto watch = std::make_unique<OperationWatch>(1);
  auto sub = watch->subscribe();
  auto fired = std::make_shared<std::atomic<int>>(0);
  auto dropped = std::make_shared<std::atomic<int>>(0);

  auto waker = sub.on_change([fired] { fired->fetch_add(1); });
  { auto gone = sub.on_change([dropped] { dropped->fetch_add(1); }); }
  EXPECT_EQ(fired->load(), 0);
  watch->publish(2);
  watch->publish(3);
  // Two publishes, one run: a waker is spent by the first change.
  EXPECT_EQ(fired->load(), 1);
  EXPECT_EQ(dropped->load(), 0);

  // Already changed: runs at once.
  auto immediate = sub.on_change([fired] { fired->fetch_add(1); });
  EXPECT_EQ(fired->load(), 2);

  // A closing watch wakes what still waits.
  auto sub2 = watch->subscribe();
  auto closed = std::make_shared<std::atomic<int>>(0);
  auto on_close = sub2.on_change([closed] { closed->fetch_add(1); });
  watch.reset();
  EXPECT_EQ(closed->load(), 1);
}
