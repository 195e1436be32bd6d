/*
 * Checks the channel's ordering, closing and wake-up rules, partly with real threads. Senders are
 * dropped by moving them into a short inner scope, which lets a test bring the sender count to
 * zero at a chosen point. Short sleeps give a thread time to reach its blocking call before the
 * main thread acts. Variables that a thread fills are read after join, apart from the atomic flag
 * in the quiet-send test.
 */
#include "core/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace vellacor::core;
using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderAndClosesWhenLastSenderGoes) {
  auto [tx, rx] = channel<int>();
  auto tx2 = tx;
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx2.send(2));
  { auto drop = std::move(tx); }
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  int v = 0;
  EXPECT_EQ(rx.try_recv(v), RecvStatus::timeout);  // tx2 still alive
  { auto drop = std::move(tx2); }
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv(v), RecvStatus::closed);
}

TEST(Channel, LastSenderDroppedWakesBlockedReceiver) {
  auto [tx, rx] = channel<int>();
  // Starts with a value so that the final nullopt can only come from recv returning empty.
  std::optional<int> got = 42;
  std::thread t([&, r = std::move(rx)]() mutable { got = r.recv(); });
  std::this_thread::sleep_for(20ms);
  { auto drop = std::move(tx); }
  t.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(Channel, BoundedTrySendReportsFullAndClosed) {
  auto [tx, rx] = channel<int>(2);
  EXPECT_EQ(tx.try_send(1), SendStatus::ok);
  EXPECT_EQ(tx.try_send(2), SendStatus::ok);
  EXPECT_EQ(tx.try_send(3), SendStatus::full);
  // Taking one value frees a slot, so the repeated send of 3 now fits.
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(tx.try_send(3), SendStatus::ok);
  rx.close();
  EXPECT_EQ(tx.try_send(4), SendStatus::closed);
  EXPECT_FALSE(tx.send(5));
  EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, BlockedSenderWakesWhenReceiverCloses) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  bool result = true;
  std::thread t([&] { result = tx.send(2); });
  std::this_thread::sleep_for(20ms);
  rx.close();
  t.join();
  EXPECT_FALSE(result);
}

TEST(Channel, RecvForTimesOutThenReceives) {
  auto [tx, rx] = channel<std::string>();
  std::string out;
  EXPECT_EQ(rx.recv_for(out, 10ms), RecvStatus::timeout);
  std::thread t([s = tx] { std::this_thread::sleep_for(10ms); s.send("hi"); });
  EXPECT_EQ(rx.recv_for(out, 2s), RecvStatus::ok);
  EXPECT_EQ(out, "hi");
  t.join();
  { auto drop = std::move(tx); }
  // The finished thread's sender copy is gone too, so tx was the last one and the call returns
  // closed without waiting.
  EXPECT_EQ(rx.recv_for(out, 2s), RecvStatus::closed);
}

TEST(Channel, AQuietSendWaitsForTheReceiversNextWakeAndKeepsItsPlace) {
  auto [tx, rx] = channel<int>();
  std::atomic<bool> returned{false};
  int first = 0;
  std::thread t([&, r = &rx] {
    // The timeout far exceeds the sleeps below, so the receiver does not pick up the quiet value
    // by timing out before the flag is checked.
    EXPECT_EQ(r->recv_for(first, 30s), RecvStatus::ok);
    returned = true;
  });
  std::this_thread::sleep_for(20ms);  // the receiver waits
  EXPECT_EQ(tx.try_send_quietly(1), SendStatus::ok);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load()) << "a quiet send woke the waiting receiver";
  EXPECT_EQ(tx.try_send(2), SendStatus::ok);  // wakes it: the quiet value comes first
  t.join();
  EXPECT_EQ(first, 1);
  int v = 0;
  EXPECT_EQ(rx.try_recv(v), RecvStatus::ok);
  EXPECT_EQ(v, 2);
  // A later wait finds a quiet value at once.
  EXPECT_EQ(tx.try_send_quietly(3), SendStatus::ok);
  EXPECT_EQ(rx.recv_for(v, 10ms), RecvStatus::ok);
  EXPECT_EQ(v, 3);

  auto [btx, brx] = channel<int>(1);
  EXPECT_EQ(btx.try_send_quietly(1), SendStatus::ok);
  EXPECT_EQ(btx.try_send_quietly(2), SendStatus::full);
  brx.close();
  EXPECT_EQ(btx.try_send_quietly(3), SendStatus::closed);
}

TEST(Channel, ManyProducersLoseNothing) {
  auto [tx, rx] = channel<int>(8);
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([s = tx, p] {
      for (int i = 0; i < 1000; ++i) s.send(p * 1000 + i);
    });
  { auto drop = std::move(tx); }
  long sum = 0;
  int n = 0;
  // Ends when the four producers' copies are gone; the original sender was dropped above, or recv
  // would wait for ever after the last value.
  while (auto v = rx.recv()) {
    sum += *v;
    ++n;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(n, 4000);
  // The values are 0 to 3999, each sent once, so the sum is 7,998,000.
  EXPECT_EQ(sum, 3999L * 4000 / 2);
}
