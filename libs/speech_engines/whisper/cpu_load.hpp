#pragma once
// How much of the cores this process may run on other processes keep busy:
// the kernel's per-core time counters less this process's own CPU time,
// over a short window before a run. Sampled in the background only while a
// run is expected (from a dictation's start to its transcription), so an
// idle application reads nothing.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vellacor::speech_engines::whisper_detail {

// The time counters of one moment, in clock ticks: per core (indexed by core
// number) the busy time and all time, and this process's own CPU time over
// all its threads.
struct CpuReading {
  struct Core {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
  };
  std::vector<Core> cores;
  std::uint64_t own = 0;
};

// The per-core lines of /proc/stat ("cpu3 user nice system idle iowait irq
// softirq steal ..."): busy is everything but idle and I/O wait. Nothing
// when no per-core line can be read.
std::optional<std::vector<CpuReading::Core>> parse_core_times(std::string_view proc_stat);
// utime + stime of /proc/<pid>/stat.
std::optional<std::uint64_t> parse_own_ticks(std::string_view self_stat);

// Cores that other processes kept busy, on average, among `cores` between
// two readings: their busy time less this process's own time, as a share
// of all their time, times their number. Nothing when the readings are too
// close together to tell.
std::optional<double> others_busy_cores(const CpuReading& from, const CpuReading& to, std::span<const unsigned> cores);

// Threads for one run on `allowed` cores: the cores the others leave free,
// where a core counts as free only when the others take less than a tenth of
// it; at most 4 (whisper.cpp gains little beyond), at least 1. Unknown load
// counts as none.
int thread_count_for(unsigned allowed, std::optional<double> others_busy);

// The readings kept for the window: a run looks back at most this far.
inline constexpr auto kLoadWindow = std::chrono::seconds(1);
inline constexpr auto kLoadSamplePeriod = std::chrono::milliseconds(100);

// A reading taken at `at`.
struct TimedReading {
  std::chrono::steady_clock::time_point at;
  CpuReading reading;
};

// The reading a run at `now` measures from: the oldest one at most
// kLoadWindow old, else the newest older one (a longer window is still an
// average of the others' load). Nothing when there is none.
const TimedReading* window_start(const std::deque<TimedReading>& readings,
                                 std::chrono::steady_clock::time_point now);

// This moment's reading from /proc; nothing when /proc cannot be read.
std::optional<CpuReading> read_cpu_now();

// The process-wide sampler.
class CpuLoadWindow {
 public:
  static CpuLoadWindow& instance();

  // Samples every kLoadSamplePeriod until the next run takes its count, at
  // most a few minutes.
  void watch();
  // Keeps one reading now (no sampling thread), so that a later run without
  // a watch still has a window to look at.
  void note();
  // Threads for a run on the calling thread's allowed cores; ends the watch.
  int thread_count_for_run();
  // Whether a watch is sampling now.
  bool sampling();

 private:
  CpuLoadWindow() = default;
  void sample_loop();
  // Under the lock.
  void keep(TimedReading reading);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<TimedReading> readings_;
  std::chrono::steady_clock::time_point watch_until_{};
  bool sampling_ = false;
};

}  // namespace vellacor::speech_engines::whisper_detail
