#include "core/thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include "core/testing/task_limit.hpp"

using namespace vellacor;

TEST(StartThread, RunsTheWorkOnAThreadOfItsOwn) {
  std::atomic<bool> ran{false};
  const auto caller = std::this_thread::get_id();
  std::thread::id worker;
  auto t = core::start_thread("a test", [&] {
    worker = std::this_thread::get_id();
    ran = true;
  });
  ASSERT_TRUE(t.has_value()) << t.error();
  t->join();
  EXPECT_TRUE(ran.load());
  EXPECT_NE(worker, caller);
}

// With the per-user task limit reached the start fails with a log line that
// says so, and the program goes on; a bare std::thread would have ended it.
TEST(StartThread, AtTheTaskLimitFailsWithALogLineInsteadOfEndingTheProgram) {
  auto run = core::test_support::run_without_new_tasks({}, [] {
    log::Capture cap;
    const std::string expected =
        "Failed to start a thread for the feedback sound: Resource temporarily unavailable (the per-user limit of "
        "tasks may be reached)";
    auto t = core::start_thread("the feedback sound", [] {});
    if (t) {
      std::fprintf(stderr, "a thread started under the limit\n");
      return 1;
    }
    if (t.error() != expected) {
      std::fprintf(stderr, "error text: %s\n", t.error().c_str());
      return 2;
    }
    if (!cap.contains(log::Level::error, expected)) return 3;
    if (core::start_detached("the feedback sound", [] {})) return 4;
    return 0;
  });
  EXPECT_TRUE(run.exited && run.status == 0) << run.describe();
}
