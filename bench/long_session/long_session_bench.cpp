// Resident memory and CPU of the running application, sampled every ten
// seconds over a long session: one recording kept running the whole time
// (argument 0), or the always-on microphone with no dictation (argument 1).
// Both must stay flat after the first minute. Reported: resident memory
// after the first minute and at the end, its growth per hour in between,
// and the CPU used after the first minute as a percentage of one core.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "dictation_session.hpp"

namespace {

using namespace vellacor;
using namespace vellacor::e2e;
using namespace std::chrono_literals;

struct Sample {
  double seconds = 0;
  double rss_mb = 0;
  double cpu_seconds = 0;
};

std::optional<Sample> sample(pid_t pid, double at) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  Sample s{at, 0, 0};
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) s.rss_mb = std::stod(line.substr(6)) / 1024.0;
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // Fields after the name start at 3 (state); utime and stime are 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  s.cpu_seconds = (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return s;
}

void BM_LongSession(benchmark::State& state) {
  if (!std::getenv("VELLACOR_TEST_SINK") || !std::getenv("DISPLAY")) {
    state.SkipWithError("needs the X display and sound server of the test services");
    return;
  }
  const bool always_on = state.range(0) == 1;
  double length = 1800;
  if (const char* s = std::getenv("VELLACOR_LONG_RUN_SECONDS")) length = std::atof(s);

  for (auto _ : state) {
    DictationSession session(fs::path(VELLACOR_FIXTURES_DIR) / "bench_tiny.bin", fs::path());
    session.write_settings([&](settings::AppSettings& s) { s.always_on_microphone = always_on; });
    if (!session.start()) {
      state.SkipWithError("the executable did not start");
      return;
    }
    if (!always_on) {
      ::kill(session.pid(), SIGUSR2);
      if (!session.wait_count("Recording started in ", 1)) {
        state.SkipWithError("the recording did not start");
        return;
      }
    }
    const auto begin = std::chrono::steady_clock::now();
    std::vector<Sample> samples;
    while (true) {
      const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      auto s = sample(session.pid(), at);
      if (!s) {
        state.SkipWithError("the application ended during the session");
        return;
      }
      samples.push_back(*s);
      if (at >= length) break;
      std::this_thread::sleep_for(10s);
    }
    // From the first sample after one minute to the last.
    const Sample* first = &samples.back();
    for (const auto& s : samples)
      if (s.seconds >= 60) {
        first = &s;
        break;
      }
    const Sample& last = samples.back();
    const double span = last.seconds - first->seconds;
    state.counters["rss_after_1min_MB"] = first->rss_mb;
    state.counters["rss_end_MB"] = last.rss_mb;
    state.counters["rss_growth_MB_per_h"] = span > 0 ? (last.rss_mb - first->rss_mb) / span * 3600 : 0;
    state.counters["cpu_percent_of_core"] = span > 0 ? (last.cpu_seconds - first->cpu_seconds) / span * 100 : 0;
  }
}

BENCHMARK(BM_LongSession)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
