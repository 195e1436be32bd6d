#include "speech_engines/whisper/cpu_load.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "speech_engines/common/engine.hpp"

namespace vellacor::speech_engines::whisper_detail {

namespace {

using Clock = std::chrono::steady_clock;

// A watch that no run ends (a cancelled dictation) stops sampling after this.
constexpr auto kLongestWatch = std::chrono::minutes(5);
// Enough readings to span the window at the sampling period, and a few.
constexpr std::size_t kKeptReadings = 16;
// Less time than this per core between two readings says nothing: the
// counters tick every 10 ms.
constexpr std::uint64_t kMinTicksPerCore = 5;

// Whole small /proc file; empty on failure. Read with one descriptor and
// no stream machinery: this runs ten times a second during a recording.
std::string read_proc(const char* path) {
  std::string text;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // The per-core lines come first; the rest of /proc/stat is not needed.
    if (text.find("\nintr") != std::string::npos) break;
  }
  ::close(fd);
  return text;
}

bool next_number(std::string_view& s, std::uint64_t& out) {
  const auto start = s.find_first_not_of(' ');
  if (start == std::string_view::npos) return false;
  s.remove_prefix(start);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc()) return false;
  s.remove_prefix(static_cast<std::size_t>(end - s.data()));
  return true;
}

std::vector<unsigned> allowed_core_ids() {
  std::vector<unsigned> ids;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return ids;
  for (unsigned c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) ids.push_back(c);
  return ids;
}

}  // namespace

std::optional<std::vector<CpuReading::Core>> parse_core_times(std::string_view text) {
  std::vector<CpuReading::Core> cores;
  bool any = false;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (!line.starts_with("cpu")) break;  // the per-core lines lead the file
    line.remove_prefix(3);
    unsigned id = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), id);
    if (ec != std::errc()) continue;  // the "cpu " line of all cores together
    line.remove_prefix(static_cast<std::size_t>(end - line.data()));
    // user nice system idle iowait irq softirq steal; guest time is inside user.
    std::uint64_t v[8] = {};
    std::size_t n = 0;
    while (n < 8 && next_number(line, v[n])) ++n;
    if (n < 4) continue;
    const std::uint64_t idle = v[3] + v[4];
    const std::uint64_t busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
    if (cores.size() <= id) cores.resize(id + 1);
    cores[id] = {busy, busy + idle};
    any = true;
  }
  if (!any) return std::nullopt;
  return cores;
}

std::optional<std::uint64_t> parse_own_ticks(std::string_view text) {
  // The command name in parentheses may hold spaces; fields count after it.
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  text.remove_prefix(close + 1);
  // Field 3 (state) comes next; utime and stime are fields 14 and 15.
  std::uint64_t utime = 0, stime = 0;
  for (int field = 3; field <= 15; ++field) {
    const auto start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    text.remove_prefix(start);
    const auto stop = std::min(text.find(' '), text.size());
    const std::string_view value = text.substr(0, stop);
    if (field == 14 || field == 15) {
      std::uint64_t& out = field == 14 ? utime : stime;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
      if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    }
    text.remove_prefix(stop);
  }
  return utime + stime;
}

std::optional<double> others_busy_cores(const CpuReading& from, const CpuReading& to, std::span<const unsigned> cores) {
  std::uint64_t busy = 0, total = 0;
  std::size_t counted = 0;
  for (unsigned id : cores) {
    if (id >= from.cores.size() || id >= to.cores.size()) continue;
    const auto& a = from.cores[id];
    const auto& b = to.cores[id];
    if (b.total < a.total || b.busy < a.busy) continue;  // the core went offline and back
    busy += b.busy - a.busy;
    total += b.total - a.total;
    ++counted;
  }
  if (counted == 0 || total < kMinTicksPerCore * counted) return std::nullopt;
  const std::uint64_t own = to.own >= from.own ? to.own - from.own : 0;
  const double others = static_cast<double>(busy) - static_cast<double>(own);
  const double share = std::clamp(others / static_cast<double>(total), 0.0, 1.0);
  return share * static_cast<double>(counted);
}

int thread_count_for(unsigned allowed, std::optional<double> others_busy) {
  // whisper.cpp's threads meet at a barrier after every step: one thread
  // that waits for a core holds up all the others, and a run that takes
  // 0.2 s on one thread takes seconds on four when other work fills the
  // cores. So only the cores the others leave free are used, and a core
  // where the others take even a third (the overlay drawing while the
  // recording ends) is not free.
  const double cores = static_cast<double>(std::max(allowed, 1u));
  const double free = cores - std::clamp(others_busy.value_or(0.0), 0.0, cores);
  const double rounded = std::floor(free + 0.1);
  return static_cast<int>(std::clamp(rounded, 1.0, std::min(cores, 4.0)));
}

const TimedReading* window_start(const std::deque<TimedReading>& readings, Clock::time_point now) {
  const TimedReading* newest_older = nullptr;
  for (const auto& r : readings) {
    if (now - r.at <= kLoadWindow) return &r;  // in time order: the oldest in the window
    newest_older = &r;
  }
  return newest_older;
}

std::optional<CpuReading> read_cpu_now() {
  auto cores = parse_core_times(read_proc("/proc/stat"));
  auto own = parse_own_ticks(read_proc("/proc/self/stat"));
  if (!cores || !own) return std::nullopt;
  return CpuReading{std::move(*cores), *own};
}

CpuLoadWindow& CpuLoadWindow::instance() {
  // Never destroyed: a sampling thread may still be ending at exit.
  static auto* window = new CpuLoadWindow();
  return *window;
}

void CpuLoadWindow::keep(TimedReading reading) {
  readings_.push_back(std::move(reading));
  while (readings_.size() > kKeptReadings) readings_.pop_front();
}

void CpuLoadWindow::note() {
  auto now = read_cpu_now();
  if (!now) return;
  std::lock_guard lock(mutex_);
  keep({Clock::now(), std::move(*now)});
}

void CpuLoadWindow::watch() {
  std::lock_guard lock(mutex_);
  watch_until_ = Clock::now() + kLongestWatch;
  if (sampling_) return;
  try {
    std::thread([this] { sample_loop(); }).detach();
    sampling_ = true;
  } catch (const std::system_error&) {
    // Without the thread a run measures from the last reading kept.
  }
}

void CpuLoadWindow::sample_loop() {
  std::unique_lock lock(mutex_);
  while (Clock::now() < watch_until_) {
    lock.unlock();
    auto reading = read_cpu_now();
    lock.lock();
    if (reading) keep({Clock::now(), std::move(*reading)});
    wake_.wait_for(lock, kLoadSamplePeriod, [&] { return Clock::now() >= watch_until_; });
  }
  sampling_ = false;
}

bool CpuLoadWindow::sampling() {
  std::lock_guard lock(mutex_);
  return sampling_;
}

int CpuLoadWindow::thread_count_for_run() {
  const auto cores = allowed_core_ids();
  const unsigned allowed = cores.empty() ? std::max(std::thread::hardware_concurrency(), 1u)
                                         : static_cast<unsigned>(cores.size());
  auto now = read_cpu_now();
  const auto at = Clock::now();
  std::optional<double> others;
  {
    std::lock_guard lock(mutex_);
    if (now) {
      if (const TimedReading* start = window_start(readings_, at); start && !cores.empty()) {
        others = others_busy_cores(start->reading, *now, cores);
        // A watch that began only a moment ago: the oldest reading kept says more.
        if (!others && start != &readings_.front()) others = others_busy_cores(readings_.front().reading, *now, cores);
      }
      keep({at, std::move(*now)});
    }
    watch_until_ = at;
  }
  wake_.notify_all();
  const int threads = thread_count_for(allowed, others);
  if (others)
    log::debug(engine_log_target("whisper"), "{} threads: other processes kept {:.2f} of {} cores busy", threads,
               *others, allowed);
  else
    log::debug(engine_log_target("whisper"), "{} threads: the other processes' load is unknown", threads);
  return threads;
}

}  // namespace vellacor::speech_engines::whisper_detail
