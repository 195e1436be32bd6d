// What the application costs while it waits, window hidden, microphone in
// silence: the CPU time of its whole process tree (the application and its
// web processes) over VELLACOR_IDLE_SECONDS (20 by default) after a settling
// time, as a share of one core. Beside it, in the same run, the floor: a bare
// sound-server capture of the same default microphone reading 20 ms blocks.
//
// BM_BareCapture: the floor (cpu_pct_of_core).
// BM_AppIdle/0: on-demand microphone (closed while no dictation runs).
// BM_AppIdle/1: always-on microphone.
// Each reports cpu_pct_of_core, wakeups_per_s (voluntary and involuntary
// context switches of the tree) and load_1min, the machine's one-minute load
// average when the window closed.
// BM_IdleSideBySide: the three at once, over the same window, so that a busy
// machine weighs on all alike: the floor capture on a thread of this
// process, an on-demand and an always-on application. always_on_vs_floor is
// the always-on tree's CPU over the floor's; microphone_vs_floor is what the
// always-on tree takes beyond the on-demand one, over the floor.
//
// The first key press after start-up, on-demand microphone: BM_FirstPress/<n>
// (n custom words in the settings) reports, for the first and the second
// press, start_ms, the application's own "Recording started in" figure (from
// the key reaching the dictation start to the running microphone), and
// key_to_stream_ms, measured outside the application: from the signal to the
// sound server's report that the application's capture stream runs
// (uncorked). start_done_ms is "TranscribeAction::start completed in", the
// whole start with the window steps. Its floor BM_BareStreamOpen opens a
// bare capture stream on a new connection, 20 times: open_first_ms (this
// process's first) and open_ms_p50.
#include <benchmark/benchmark.h>
#include <pulse/error.h>
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "dictation_session.hpp"

namespace {

using namespace vellacor;
using namespace vellacor::e2e;
using namespace std::chrono_literals;

double window_seconds() {
  if (const char* s = std::getenv("VELLACOR_IDLE_SECONDS")) return std::max(1.0, std::atof(s));
  return 20.0;
}

double load_1min() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

struct TreeCost {
  double cpu_seconds = 0;
  double switches = 0;
  std::map<pid_t, double> switches_by_thread;
};

// utime + stime of one process (all its threads) and its context switches.
std::optional<TreeCost> process_cost(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  TreeCost c;
  c.cpu_seconds = (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  // A process's own status counts only its first thread's switches.
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    double& n = c.switches_by_thread[std::stoi(task.path().filename().string())];
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        n += std::stod(line.substr(line.find(':') + 1));
    }
  }
  return c;
}

// The process and all its descendants, by pid, with their costs.
std::map<pid_t, TreeCost> tree_cost(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::map<pid_t, TreeCost> out;
  for (const auto& [pid, ppid] : parent) {
    for (pid_t p = pid; p > 1; p = parent.contains(p) ? parent[p] : 0) {
      if (p != root) continue;
      if (auto c = process_cost(pid)) out[pid] = *c;
      break;
    }
  }
  return out;
}

// Cost of the tree between two snapshots; processes that came or went count
// only over the time both snapshots saw them, and switches only of threads
// both saw.
TreeCost between(const std::map<pid_t, TreeCost>& a, const std::map<pid_t, TreeCost>& b) {
  TreeCost d;
  for (const auto& [pid, end] : b) {
    auto it = a.find(pid);
    const TreeCost start = it == a.end() ? TreeCost{} : it->second;
    d.cpu_seconds += end.cpu_seconds - start.cpu_seconds;
    for (const auto& [tid, n] : end.switches_by_thread)
      if (auto was = start.switches_by_thread.find(tid); was != start.switches_by_thread.end()) d.switches += n - was->second;
  }
  return d;
}

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A bare capture of the default microphone, the floor: settles as the
// application does, then reads for `seconds` and notes its process CPU.
struct FloorCapture {
  double cpu_seconds = 0;
  double wall_seconds = 0;
  std::string error;
};

FloorCapture bare_capture(double seconds) {
  FloorCapture out;
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 16000, 1};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.fragsize = 320 * sizeof(float);
  int error = 0;
  pa_simple* s =
      pa_simple_new(nullptr, "idle-cost-floor", PA_STREAM_RECORD, nullptr, "floor", &spec, nullptr, &attr, &error);
  if (!s) {
    out.error = pa_strerror(error);
    return out;
  }
  std::vector<float> block(320);
  const auto settle_until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < settle_until)
    pa_simple_read(s, block.data(), block.size() * sizeof(float), &error);
  const double cpu0 = process_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  const auto until = t0 + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until)
    if (pa_simple_read(s, block.data(), block.size() * sizeof(float), &error) < 0) break;
  out.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.cpu_seconds = process_cpu_seconds() - cpu0;
  pa_simple_free(s);
  return out;
}

void BM_BareCapture(benchmark::State& state) {
  if (!std::getenv("VELLACOR_TEST_SINK")) {
    state.SkipWithError("needs the sound server of the test services");
    return;
  }
  const double seconds = window_seconds();
  for (auto _ : state) {
    const FloorCapture floor = bare_capture(seconds);
    if (!floor.error.empty()) {
      state.SkipWithError(floor.error.c_str());
      return;
    }
    state.counters["cpu_pct_of_core"] = 100.0 * floor.cpu_seconds / floor.wall_seconds;
    state.counters["load_1min"] = load_1min();
  }
}

void BM_AppIdle(benchmark::State& state) {
  if (!std::getenv("VELLACOR_TEST_SINK") || !std::getenv("DISPLAY")) {
    state.SkipWithError("needs the X display and sound server of the test services");
    return;
  }
  const bool always_on = state.range(0) == 1;
  const double seconds = window_seconds();
  for (auto _ : state) {
    DictationSession session(fs::path(VELLACOR_FIXTURES_DIR) / "bench_tiny.bin", fs::path());
    session.write_settings([&](settings::AppSettings& s) { s.always_on_microphone = always_on; });
    if (!session.start()) {
      state.SkipWithError("the executable did not start");
      return;
    }
    if (always_on && !session.wait_count("Microphone stream initialized in ", 1)) {
      state.SkipWithError("the always-on microphone did not open");
      return;
    }
    // The pages load and settle after set-up.
    std::this_thread::sleep_for(5s);
    const auto before = tree_cost(session.pid());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto after = tree_cost(session.pid());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto d = between(before, after);
    state.counters["cpu_pct_of_core"] = 100.0 * d.cpu_seconds / wall;
    state.counters["wakeups_per_s"] = d.switches / wall;
    state.counters["processes"] = static_cast<double>(after.size());
    state.counters["load_1min"] = load_1min();
  }
}

void BM_IdleSideBySide(benchmark::State& state) {
  if (!std::getenv("VELLACOR_TEST_SINK") || !std::getenv("DISPLAY")) {
    state.SkipWithError("needs the X display and sound server of the test services");
    return;
  }
  const double seconds = window_seconds();
  for (auto _ : state) {
    DictationSession on_demand(fs::path(VELLACOR_FIXTURES_DIR) / "bench_tiny.bin", fs::path());
    DictationSession always_on(fs::path(VELLACOR_FIXTURES_DIR) / "bench_tiny.bin", fs::path());
    on_demand.write_settings();
    always_on.write_settings([](settings::AppSettings& s) { s.always_on_microphone = true; });
    if (!on_demand.start() || !always_on.start()) {
      state.SkipWithError("the executable did not start");
      return;
    }
    if (!always_on.wait_count("Microphone stream initialized in ", 1)) {
      state.SkipWithError("the always-on microphone did not open");
      return;
    }
    std::this_thread::sleep_for(5s);
    const auto before_on_demand = tree_cost(on_demand.pid());
    const auto before_always_on = tree_cost(always_on.pid());
    const auto t0 = std::chrono::steady_clock::now();
    // The floor's own settling (2 s) lies inside the applications' window.
    FloorCapture floor;
    std::thread capture([&] { floor = bare_capture(seconds); });
    capture.join();
    const auto after_on_demand = tree_cost(on_demand.pid());
    const auto after_always_on = tree_cost(always_on.pid());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!floor.error.empty()) {
      state.SkipWithError(floor.error.c_str());
      return;
    }
    const auto d_on_demand = between(before_on_demand, after_on_demand);
    const auto d_always_on = between(before_always_on, after_always_on);
    const double floor_pct = 100.0 * floor.cpu_seconds / floor.wall_seconds;
    const double on_demand_pct = 100.0 * d_on_demand.cpu_seconds / wall;
    const double always_on_pct = 100.0 * d_always_on.cpu_seconds / wall;
    state.counters["floor_cpu_pct"] = floor_pct;
    state.counters["on_demand_cpu_pct"] = on_demand_pct;
    state.counters["always_on_cpu_pct"] = always_on_pct;
    state.counters["always_on_vs_floor"] = always_on_pct / floor_pct;
    state.counters["microphone_vs_floor"] = (always_on_pct - on_demand_pct) / floor_pct;
    state.counters["on_demand_wakeups_per_s"] = d_on_demand.switches / wall;
    state.counters["always_on_wakeups_per_s"] = d_always_on.switches / wall;
    state.counters["load_1min"] = load_1min();
  }
}

// "<needle>12.3ms" -> 12.3 (the n-th such line, from 1).
std::optional<double> logged_ms(const std::string& log, const std::string& needle, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    at = log.find(needle, at);
    if (at == std::string::npos) return std::nullopt;
    at += needle.size();
  }
  std::size_t used = 0;
  const double v = std::stod(log.substr(at), &used);
  const std::string unit = log.substr(at + used, 2);
  if (unit == "ms") return v;
  if (unit.starts_with("s")) return v * 1000.0;
  if (unit == "\xc2\xb5" || unit == "us") return v / 1000.0;
  if (unit == "ns") return v / 1e6;
  return std::nullopt;
}

// Watches the sound server for a process's capture stream starting to run:
// every new or changed source output is looked up, and the first one of
// `pid` that is not corked after arm() marks the moment (taken when the
// server's event arrived).
class StreamStartWatch {
 public:
  StreamStartWatch() {
    loop_ = pa_threaded_mainloop_new();
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "first-press-watch");
    pa_context_set_state_callback(
        ctx_, [](pa_context*, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); },
        loop_);
    pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    pa_threaded_mainloop_start(loop_);
    pa_threaded_mainloop_lock(loop_);
    while (pa_context_get_state(ctx_) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)))
      pa_threaded_mainloop_wait(loop_);
    ready_ = pa_context_get_state(ctx_) == PA_CONTEXT_READY;
    if (ready_) {
      pa_context_set_subscribe_callback(ctx_, &StreamStartWatch::on_event, this);
      pa_operation* op = pa_context_subscribe(ctx_, PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT, nullptr, nullptr);
      if (op) pa_operation_unref(op);
    }
    pa_threaded_mainloop_unlock(loop_);
  }
  ~StreamStartWatch() {
    pa_threaded_mainloop_lock(loop_);
    pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
  StreamStartWatch(const StreamStartWatch&) = delete;
  StreamStartWatch& operator=(const StreamStartWatch&) = delete;

  bool ready() const { return ready_; }

  void arm(pid_t pid) {
    std::lock_guard lock(mutex_);
    pid_ = pid;
    seen_.reset();
  }

  // The moment the stream ran, or nothing within `timeout`.
  std::optional<std::chrono::steady_clock::time_point> wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return seen_.has_value(); });
    return seen_;
  }

 private:
  struct Lookup {
    StreamStartWatch* self;
    std::chrono::steady_clock::time_point at;
  };
  static void on_event(pa_context* c, pa_subscription_event_type_t t, uint32_t index, void* ud) {
    const auto kind = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (kind != PA_SUBSCRIPTION_EVENT_NEW && kind != PA_SUBSCRIPTION_EVENT_CHANGE) return;
    auto* lookup = new Lookup{static_cast<StreamStartWatch*>(ud), std::chrono::steady_clock::now()};
    pa_operation* op = pa_context_get_source_output_info(c, index, &StreamStartWatch::on_info, lookup);
    if (op)
      pa_operation_unref(op);
    else
      delete lookup;
  }
  static void on_info(pa_context*, const pa_source_output_info* info, int eol, void* ud) {
    auto* lookup = static_cast<Lookup*>(ud);
    if (eol != 0) {
      delete lookup;
      return;
    }
    const char* pid_text = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    auto* self = lookup->self;
    std::lock_guard lock(self->mutex_);
    if (info->corked || !pid_text || self->pid_ == 0 || std::atoi(pid_text) != self->pid_ || self->seen_) return;
    self->seen_ = lookup->at;
    self->cv_.notify_all();
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool ready_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  pid_t pid_ = 0;
  std::optional<std::chrono::steady_clock::time_point> seen_;
};

void BM_FirstPress(benchmark::State& state) {
  if (!std::getenv("VELLACOR_TEST_SINK") || !std::getenv("DISPLAY")) {
    state.SkipWithError("needs the X display and sound server of the test services");
    return;
  }
  const auto words = static_cast<std::size_t>(state.range(0));
  StreamStartWatch watch;
  if (!watch.ready()) {
    state.SkipWithError("cannot watch the sound server");
    return;
  }
  for (auto _ : state) {
    DictationSession session(fs::path(VELLACOR_FIXTURES_DIR) / "bench_tiny.bin", fs::path());
    session.write_settings([&](settings::AppSettings& s) {
      s.custom_words.reserve(words);
      for (std::size_t i = 0; i < words; ++i) s.custom_words.push_back(fmt::format("Wortschatz{}", i));
    });
    if (!session.start()) {
      state.SkipWithError("the executable did not start");
      return;
    }
    // A user's first press comes seconds after start-up.
    std::this_thread::sleep_for(3s);
    const char* counters[2][3] = {{"first_start_ms", "first_key_to_stream_ms", "first_start_done_ms"},
                                  {"second_start_ms", "second_key_to_stream_ms", "second_start_done_ms"}};
    for (std::size_t n = 1; n <= 2; ++n) {
      watch.arm(session.pid());
      const auto pressed = std::chrono::steady_clock::now();
      ::kill(session.pid(), SIGUSR2);
      const auto running = watch.wait(10s);
      if (!running || !session.wait_count("TranscribeAction::start completed in ", n)) {
        state.SkipWithError("the recording did not start");
        return;
      }
      const auto log = session.log();
      auto start = logged_ms(log, "Recording started in ", n);
      auto done = logged_ms(log, "TranscribeAction::start completed in ", n);
      if (!start || !done) {
        state.SkipWithError("no start time in the log");
        return;
      }
      state.counters[counters[n - 1][0]] = *start;
      state.counters[counters[n - 1][1]] = std::chrono::duration<double, std::milli>(*running - pressed).count();
      state.counters[counters[n - 1][2]] = *done;
      std::this_thread::sleep_for(1500ms);
      ::kill(session.pid(), SIGUSR2);  // stop; the tiny model answers quickly
      std::this_thread::sleep_for(3s);
    }
    if (std::getenv("VELLACOR_BENCH_SHOW_LOG")) std::fprintf(stderr, "%s\n", session.log().c_str());
    state.counters["load_1min"] = load_1min();
  }
}

void BM_BareStreamOpen(benchmark::State& state) {
  if (!std::getenv("VELLACOR_TEST_SINK")) {
    state.SkipWithError("needs the sound server of the test services");
    return;
  }
  std::vector<double> opens;
  for (auto _ : state) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 16000, 1};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = 320 * sizeof(float);
    int error = 0;
    const auto t0 = std::chrono::steady_clock::now();
    pa_simple* s = pa_simple_new(nullptr, "first-press-floor", PA_STREAM_RECORD, nullptr, "floor", &spec, nullptr,
                                 &attr, &error);
    opens.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!s) {
      state.SkipWithError(pa_strerror(error));
      return;
    }
    pa_simple_free(s);
  }
  // The first open is this process's first connection and stream, as the
  // application's first press is its first stream.
  state.counters["open_first_ms"] = opens.front();
  std::sort(opens.begin(), opens.end());
  state.counters["open_ms_p50"] = opens[opens.size() / 2];
  state.counters["load_1min"] = load_1min();
}

}  // namespace

BENCHMARK(BM_BareStreamOpen)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstPress)->Arg(0)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_BareCapture)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_AppIdle)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_IdleSideBySide)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
