/*
 * Checks how the CPU time taken by other processes turns into a thread count for a run. Fixed
 * /proc texts and made-up readings cover the steps one by one: parsing, the difference of two
 * readings, the count, and the choice of the reading to measure from. The last two tests use the
 * live sampler and the real /proc, so they check ranges instead of exact values. The sampler is
 * one object for the whole process and its state outlives a test, so its test first ends any watch
 * still running.
 */
#include "speech_engines/whisper/cpu_load.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

namespace wd = vellacor::speech_engines::whisper_detail;
using namespace std::chrono_literals;

namespace {

// /proc/stat as the kernel writes it: the sum line, per-core lines (core 2
// offline here), then counters that are not per core.
constexpr std::string_view kProcStat =
    "cpu  1000 20 300 5000 40 5 6 7 0 0\n"
    "cpu0 400 10 100 2000 20 2 3 4 0 0\n"
    "cpu1 300 10 100 1500 10 1 1 1 0 0\n"
    "cpu3 300 0 100 1500 10 2 2 2 9 9\n"
    "intr 123456 1 2 3 4 5\n"
    "ctxt 98765\n"
    "cpu9 1 1 1 1 1 1 1 1\n";

TEST(CpuLoad, ParsesThePerCoreLinesOfProcStat) {
  auto cores = wd::parse_core_times(kProcStat);
  ASSERT_TRUE(cores.has_value());
  // The highest core number read is 3, which makes four entries. Reading stops at the "intr" line,
  // so the "cpu9" line behind it must not stretch the vector to ten. The indexing below relies on
  // this size.
  ASSERT_EQ(cores->size(), 4u) << "only the leading per-core lines count";
  // busy: user nice system irq softirq steal; idle and I/O wait are not.
  EXPECT_EQ((*cores)[0].busy, 400u + 10 + 100 + 2 + 3 + 4);
  // For core 0 that is 519 busy ticks and 519 + 2020 = 2539 in all.
  EXPECT_EQ((*cores)[0].total, (*cores)[0].busy + 2000 + 20);
  EXPECT_EQ((*cores)[1].busy, 300u + 10 + 100 + 1 + 1 + 1);
  // The gap keeps its zeros so that the index stays the core number.
  EXPECT_EQ((*cores)[2].total, 0u) << "an offline core reads as nothing";
  EXPECT_EQ((*cores)[3].busy, 300u + 0 + 100 + 2 + 2 + 2) << "guest time is inside user time already";

  EXPECT_FALSE(wd::parse_core_times("").has_value());
  EXPECT_FALSE(wd::parse_core_times("cpu  1 2 3 4\nintr 1\n").has_value()) << "no per-core line";
  // A line needs at least its first four numbers, up to idle; without idle there is no total to
  // take a share of.
  EXPECT_FALSE(wd::parse_core_times("cpu0 1 2\n").has_value()) << "too few fields";
}

TEST(CpuLoad, ParsesTheOwnTimeOfProcSelfStat) {
  // The name holds spaces and parentheses; utime and stime are fields 14 and 15.
  const std::string stat = "4242 (a (b) c) S 1 4242 4242 0 -1 4194560 100 0 0 0 150 50 3 4 20 0 9 0 100 0\n";
  // Fields are counted from the last closing parenthesis, since the name holds one itself. S is
  // then field 3, 150 is field 14 and 50 is field 15. The 3 and 4 behind them are not part of the
  // sum.
  EXPECT_EQ(wd::parse_own_ticks(stat), 200u);
  EXPECT_FALSE(wd::parse_own_ticks("4242 (x) S 1 2 3").has_value()) << "cut short";
  EXPECT_FALSE(wd::parse_own_ticks("no name here").has_value());
  // Field 14 is "1x": digits with something behind them refuse the whole text instead of counting
  // as 1.
  EXPECT_FALSE(wd::parse_own_ticks("1 (x) S 1 1 1 0 -1 0 0 0 0 0 1x 2 0 0").has_value());
}

// Two readings one second apart: each core's total grows by 100 ticks, its
// busy time by what the case says.
struct Window {
  std::vector<std::uint64_t> busy;  // ticks per core over the window
  std::uint64_t own = 0;            // this process's ticks over the window
  std::uint64_t total = 100;        // per core
};

std::pair<wd::CpuReading, wd::CpuReading> readings(const Window& w) {
  wd::CpuReading from, to;
  for (std::size_t i = 0; i < w.busy.size(); ++i) {
    // Counters start at different non-zero values, so only their differences can give the expected
    // result. With 20 busy ticks, core 0 goes from 1000 of 5000 to 1020 of 5100.
    from.cores.push_back({1000 * (i + 1), 5000 * (i + 1)});
    to.cores.push_back({1000 * (i + 1) + w.busy[i], 5000 * (i + 1) + w.total});
  }
  from.own = 777;
  to.own = 777 + w.own;
  return {from, to};
}

TEST(CpuLoad, ThreadsFromWhatOtherProcessesTookTable) {
  struct Case {
    const char* what;
    std::vector<unsigned> allowed;
    Window window;
    int threads;
  };
  const std::vector<unsigned> eight = {0, 1, 2, 3, 4, 5, 6, 7};
  // The count is the free cores plus 0.1, rounded down, within 1 to 4. Others at 8 of 400 ticks
  // keep 0.08 of four cores busy: 3.92 + 0.1 gives 4. At 33 ticks it is 0.33 cores, and 3.67 + 0.1
  // gives 3. With five cores for others and two for this process, 700 - 200 = 500 of 800 ticks
  // make 5 busy cores and leave 3. Readings 3 ticks apart fall below the 5 needed per core, so the
  // load is unknown and counts as none.
  const Case cases[] = {
      {"a quiet machine: the cap", eight, {{0, 2, 1, 0, 0, 3, 0, 0}}, 4},
      {"this process's own busy threads never count", eight, {{100, 100, 100, 100, 0, 0, 0, 0}, 400}, 4},
      {"own time counted on other cores than the busy ones", eight, {{100, 100, 0, 0, 0, 0, 0, 0}, 200}, 4},
      {"four cores, others under a tenth of a core", {0, 1, 2, 3}, {{8, 0, 0, 0}}, 4},
      {"four cores, others a third of a core (a window's drawing)", {0, 1, 2, 3}, {{20, 0, 13, 0}}, 3},
      {"four cores, others over half a core", {0, 1, 2, 3}, {{60, 0, 0, 0}}, 3},
      {"four cores, others over one core", {0, 1, 2, 3}, {{100, 15, 0, 0}}, 2},
      {"others keep five of eight busy", eight, {{100, 100, 100, 100, 100, 0, 0, 0}}, 3},
      {"others five, this process two: still three free", eight, {{100, 100, 100, 100, 100, 100, 100, 0}, 200}, 3},
      {"others leave one", eight, {{100, 100, 100, 100, 100, 100, 100, 0}}, 1},
      {"a full machine: one thread, never none", eight, {{100, 100, 100, 100, 100, 100, 100, 100}}, 1},
      {"busy cores outside the allowed ones do not count", {6, 7}, {{100, 100, 100, 100, 100, 100, 0, 0}}, 2},
      {"one allowed core", {3}, {{0, 0, 0, 0, 0, 0, 0, 0}}, 1},
      {"own time above the busy time (counter skew): none busy", eight, {{10, 0, 0, 0, 0, 0, 0, 0}, 50}, 4},
      {"readings too close to tell: as a quiet machine", eight, {{2, 2, 2, 2, 2, 2, 2, 2}, 0, 3}, 4},
      {"an allowed core missing from the readings: measured on the rest", {0, 1, 9}, {{100, 0}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [from, to] = readings(c.window);
    const auto others = wd::others_busy_cores(from, to, c.allowed);
    // The size of the allowed list is passed on, not the number of cores measured. For {0, 1, 9}
    // the two cores found show 100 of 200 ticks, so one core is busy and 3 - 1 = 2 threads remain.
    const int threads = wd::thread_count_for(static_cast<unsigned>(c.allowed.size()), others);
    // A measured load is never negative, so -1 in the message means that it was unknown.
    EXPECT_EQ(threads, c.threads) << "others busy: " << others.value_or(-1);
  }
  EXPECT_EQ(wd::thread_count_for(0, std::nullopt), 1) << "affinity unreadable";
  // 20 is cut to the 16 cores there are; nothing is free, and the lower bound still gives one
  // thread.
  EXPECT_EQ(wd::thread_count_for(16, 20.0), 1) << "more busy than there are cores";
}

TEST(CpuLoad, TheWindowStartsAtTheOldestReadingOfTheLastSecond) {
  const auto now = std::chrono::steady_clock::now();
  // Ages are taken from one fixed moment, which makes the result independent of how long the test
  // runs. The reading stays empty because only its time is looked at.
  auto at = [&](std::chrono::milliseconds age) { return wd::TimedReading{now - age, {}}; };
  struct Case {
    const char* what;
    std::vector<std::chrono::milliseconds> ages;  // oldest first
    int expected;                                 // index, -1 for none
  };
  const Case cases[] = {
      {"nothing kept", {}, -1},
      {"samples during a recording", {1500ms, 1100ms, 900ms, 800ms, 100ms}, 2},
      {"only older readings: the newest of them", {60000ms, 30000ms}, 1},
      {"all recent: the oldest", {400ms, 300ms}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::deque<wd::TimedReading> kept;
    // The order matters: window_start returns the first reading that is young enough, which is the
    // oldest one only if the times ascend. Among 1500, 1100, 900, 800 and 100 ms that is index 2.
    for (auto age : c.ages) kept.push_back(at(age));
    const wd::TimedReading* start = wd::window_start(kept, now);
    if (c.expected < 0) {
      EXPECT_EQ(start, nullptr);
    } else {
      ASSERT_NE(start, nullptr);
      // Addresses are compared because the result points into the deque, which must stay unchanged
      // while the pointer is used.
      EXPECT_EQ(start, &kept[static_cast<std::size_t>(c.expected)]);
    }
  }
}

// Polls because the sampler stops on its own thread, some time after the call that ended its watch
// has returned.
bool eventually(const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look after the deadline, in case the condition came true during the last sleep.
  return done();
}

TEST(CpuLoad, AWatchSamplesUntilTheRunTakesItsCount) {
  auto& window = wd::CpuLoadWindow::instance();
  (void)window.thread_count_for_run();  // ends a watch an earlier test left
  // The old sampler must be gone first, or watch() would only extend it and the start of a new one
  // would go untested.
  ASSERT_TRUE(eventually([&] { return !window.sampling(); }));
  window.watch();
  // No waiting is needed here: watch() sets the flag before it releases the lock that the new
  // thread needs for its loop.
  EXPECT_TRUE(window.sampling());
  window.watch();  // a second start keeps the one sampler
  EXPECT_TRUE(window.sampling());
  // Moves the deadline to now and wakes the sampler, which then leaves its loop and clears the
  // flag. The count depends on the machine's load, so only its bounds can be checked.
  const int threads = window.thread_count_for_run();
  EXPECT_GE(threads, 1);
  EXPECT_LE(threads, 4);
  EXPECT_TRUE(eventually([&] { return !window.sampling(); })) << "the run ended the watch";
}

// CPU time of all threads of this process, which stands still while other processes hold the
// cores; wall time would not tell how many ticks to expect.
double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(CpuLoad, ALiveReadingCountsThisProcessesOwnTime) {
  auto before = wd::read_cpu_now();
  ASSERT_TRUE(before.has_value());
  EXPECT_FALSE(before->cores.empty());
  // Spend 0.3 s of CPU, however long that takes on a busy machine.
  const double start = process_cpu_seconds();
  // Volatile keeps the compiler from removing the additions, which have no other effect.
  volatile double sink = 0;
  while (process_cpu_seconds() - start < 0.3) sink = sink + 1.0;
  auto after = wd::read_cpu_now();
  ASSERT_TRUE(after.has_value());
  // The lower bound leaves room for the coarse ticks. Both values are unsigned, so a counter that
  // ran backwards would wrap to a huge difference and fail the upper bound.
  EXPECT_GE(after->own - before->own, 20u) << "0.3 s of CPU is 30 ticks";
  EXPECT_LE(after->own - before->own, 100u);
}

}  // namespace
