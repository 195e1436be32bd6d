// Latency from the stop of a dictation (the second SIGUSR2) to the text in
// the focused window, with the split the application logs for each stage:
// samples handed back, transcription (the tiny Whisper model), text rules
// and paste (which includes the paste delay setting, 60 ms by default).
//
// BM_StopToTextBesideEngine/<others> puts the same figures beside their
// floors, measured in the same run under the same load: `others` busy
// processes (shell loops, as many as asked; 0 for none) share the cores the
// benchmark runs on (run it under taskset to choose them). The floors:
//   engine4_ms, engine1_ms: the Whisper engine alone, on 4 and on 1 thread,
//     on the very samples the application transcribed (its history
//     recordings), in this process;
//   loop_stretch: how much longer a fixed single-thread CPU loop takes under
//     this load than without it, the stretch a fair share of the cores gives
//     one thread (1 without others).
// app_threads is the median thread count the application chose (its log).
// Each dictation is followed at once by the engine runs on its recording and
// a run of the loop, and the ratios are taken per dictation (medians shown):
// stop_to_text_vs_engine = (stop to text - the 60 ms paste delay) / the
// faster engine run; transcription_vs_engine = the logged transcription /
// the faster engine run. On a quiet machine the 4-thread run is the faster
// one; under load the one-thread run, which gets a fair share, is.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <set>

#include "audio_toolkit/audio/host/test_host.hpp"
#include "clipboard/testing/key_recorder.hpp"
#include "dictation_session.hpp"
#include "managers/transcription/engine.hpp"
#include "speech_engines/whisper/whisper_engine.hpp"

namespace {

using namespace vellacor;
using namespace vellacor::e2e;

// "312.5ms", "1.25s", "870µs", "12ns", "950us" in milliseconds.
std::optional<double> to_ms(const std::string& value, const std::string& unit) {
  double v = std::stod(value);
  if (unit == "s") return v * 1000.0;
  if (unit == "ms") return v;
  if (unit == "µs" || unit == "us") return v / 1000.0;
  if (unit == "ns") return v / 1e6;
  return std::nullopt;
}

// The duration in the last log line that matches `prefix` followed by a
// duration.
std::optional<double> last_duration(const std::string& log, const std::string& prefix) {
  std::regex re(prefix + R"(([0-9]+(?:\.[0-9]+)?)(s|ms|µs|us|ns))");
  std::optional<double> found;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it)
    found = to_ms((*it)[1].str(), (*it)[2].str());
  return found;
}

// One dictation: speaks, stops and waits for the text in the window; the
// time from the stop to the text in milliseconds, nothing (with the
// benchmark skipped) when a step fails.
std::optional<double> dictate(DictationSession& session, clipboard::test_support::KeyRecorder& target,
                              benchmark::State& state) {
  target.clear();
  if (!session.start_and_speak()) {
    state.SkipWithError("the recording did not start");
    return std::nullopt;
  }
  const auto stopped = std::chrono::steady_clock::now();
  session.stop_dictation();
  if (!target.wait_until([&] { return !target.pastes().empty(); }, std::chrono::seconds(60))) {
    state.SkipWithError("no text arrived");
    return std::nullopt;
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopped).count();
}

void BM_StopToTextInWindow(benchmark::State& state) {
  TempDir speech_dir;
  const auto speech = make_padded_speech(speech_dir.path());
  clipboard::test_support::KeyRecorder target;
  if (speech.empty() || !target.error().empty() || !std::getenv("VELLACOR_TEST_SINK")) {
    state.SkipWithError("needs the X display and sound server of the test services, espeak-ng and sox");
    return;
  }
  DictationSession session(fs::path(VELLACOR_FIXTURES_DIR) / "bench_tiny.bin", speech);
  session.write_settings();
  if (!session.start()) {
    state.SkipWithError("the executable did not start");
    return;
  }

  double samples = 0, transcription = 0, rules = 0, paste = 0, stop_to_text = 0;
  std::size_t runs = 0;
  for (auto _ : state) {
    const auto to_text = dictate(session, target, state);
    if (!to_text) return;
    state.SetIterationTime(*to_text / 1000.0);
    // The paste logs its duration once it has finished; the window may see
    // the text a moment before that.
    session.wait_count("Text pasted successfully", runs + 1, std::chrono::seconds(10));
    const auto log = session.log();
    samples += last_duration(log, "Recording stopped and samples retrieved in ").value_or(0);
    transcription += last_duration(log, "Transcription completed in ").value_or(0);
    rules += last_duration(log, "Text rules applied in ").value_or(0);
    paste += last_duration(log, "Text pasted successfully in ").value_or(0);
    stop_to_text += *to_text;
    ++runs;
  }
  if (runs == 0) return;
  const double n = static_cast<double>(runs);
  state.counters["samples_ms"] = samples / n;
  state.counters["transcription_ms"] = transcription / n;
  state.counters["text_rules_ms"] = rules / n;
  state.counters["paste_ms"] = paste / n;
  state.counters["stop_to_text_ms"] = stop_to_text / n;
  state.counters["without_transcription_ms"] = (stop_to_text - transcription) / n;
}
BENCHMARK(BM_StopToTextInWindow)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Busy shell loops, other processes on the benchmark's cores, ended (by
// their ids) when the object goes.
class OtherLoad {
 public:
  explicit OtherLoad(std::size_t processes) {
    for (std::size_t i = 0; i < processes; ++i) {
      const char* argv[] = {"sh", "-c", "while :; do :; done", nullptr};
      pid_t pid = 0;
      if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) == 0)
        pids_.push_back(pid);
    }
  }
  ~OtherLoad() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  OtherLoad(const OtherLoad&) = delete;
  OtherLoad& operator=(const OtherLoad&) = delete;
  std::size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// A fixed amount of single-thread work, in milliseconds of wall time.
double cpu_loop_ms() {
  const auto t0 = std::chrono::steady_clock::now();
  std::uint64_t x = 88172645463325252ULL;
  for (int i = 0; i < 60'000'000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
  }
  benchmark::DoNotOptimize(x);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The engine alone with a fixed thread count, loaded as the application
// loads it, already past its first run.
class BareEngine {
 public:
  explicit BareEngine(int threads)
      : engine_(speech_engines::WhisperEngineOptions{.threads = threads}),
        params_(transcription::whisper_params_for(settings::default_app_settings())) {
    speech_engines::silence_whisper_logging();
    loaded_ = engine_.load_model(fs::path(VELLACOR_FIXTURES_DIR) / "bench_tiny.bin").has_value();
    if (loaded_) (void)engine_.transcribe(std::vector<float>(16000 * 2, 0.0f), params_);
  }
  bool loaded() const { return loaded_; }
  double run_ms(const std::vector<float>& samples) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = engine_.transcribe(samples, params_);
    benchmark::DoNotOptimize(r);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }

 private:
  speech_engines::WhisperEngine engine_;
  speech_engines::WhisperInferenceParams params_;
  bool loaded_ = false;
};

// The recording the history keeps of a dictation that is not among `seen`;
// empty when none comes within a few seconds.
std::vector<float> new_recording(const fs::path& dir, std::set<fs::path>& seen) {
  for (int wait = 0; wait < 100; ++wait) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (seen.contains(e.path())) continue;
      auto r = audio_toolkit::host::testing::read_wav_f32(e.path());
      if (!r || r->empty()) continue;  // still being written
      seen.insert(e.path());
      return *r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

void BM_StopToTextBesideEngine(benchmark::State& state) {
  TempDir speech_dir;
  const auto speech = make_padded_speech(speech_dir.path());
  clipboard::test_support::KeyRecorder target;
  if (speech.empty() || !target.error().empty() || !std::getenv("VELLACOR_TEST_SINK")) {
    state.SkipWithError("needs the X display and sound server of the test services, espeak-ng and sox");
    return;
  }
  BareEngine engine4(4), engine1(1);
  if (!engine4.loaded() || !engine1.loaded()) {
    state.SkipWithError("cannot load the tiny model");
    return;
  }
  const double quiet_loop = cpu_loop_ms();
  for (auto _ : state) {
    OtherLoad others(static_cast<std::size_t>(state.range(0)));
    std::this_thread::sleep_for(std::chrono::seconds(1));

    DictationSession session(fs::path(VELLACOR_FIXTURES_DIR) / "bench_tiny.bin", speech);
    session.write_settings();
    if (!session.start()) {
      state.SkipWithError("the executable did not start");
      return;
    }
    // Each dictation is followed at once by its floors, so that a load that
    // comes and goes weighs on both alike; the ratios are taken per dictation.
    std::vector<double> stop_to_text, transcription, paste, samples_ms, e4, e1, loops, vs_engine, t_vs_engine;
    std::set<fs::path> seen;
    constexpr std::size_t kDictations = 5;
    for (std::size_t n = 1; n <= kDictations; ++n) {
      const auto dictated = dictate(session, target, state);
      if (!dictated) return;
      const double to_text = *dictated;
      session.wait_count("Text pasted successfully", n, std::chrono::seconds(10));
      const auto log = session.log();
      const double transcribed = last_duration(log, "Transcription completed in ").value_or(0);
      const auto recording = new_recording(session.box().data_dir() / "recordings", seen);
      if (recording.empty()) {
        state.SkipWithError("no recording in the history");
        return;
      }
      const double with4 = engine4.run_ms(recording), with1 = engine1.run_ms(recording);
      const double floor = std::min(with4, with1);
      stop_to_text.push_back(to_text);
      transcription.push_back(transcribed);
      paste.push_back(last_duration(log, "Text pasted successfully in ").value_or(0));
      samples_ms.push_back(last_duration(log, "Recording stopped and samples retrieved in ").value_or(0));
      e4.push_back(with4);
      e1.push_back(with1);
      vs_engine.push_back((to_text - 60.0) / floor);
      t_vs_engine.push_back(transcribed / floor);
      loops.push_back(cpu_loop_ms() / quiet_loop);
    }
    // The thread counts the application chose, one per dictation.
    std::vector<double> app_threads;
    {
      const auto log = session.log();
      const std::regex chosen(R"(\]\s(\d+) threads: )");
      for (auto it = std::sregex_iterator(log.begin(), log.end(), chosen); it != std::sregex_iterator(); ++it)
        app_threads.push_back(std::stod((*it)[1].str()));
    }
    if (std::getenv("VELLACOR_BENCH_SHOW_LOG")) std::fprintf(stderr, "%s\n", session.log().c_str());
    session.stop();
    state.counters["others"] = static_cast<double>(others.size());
    state.counters["stop_to_text_ms"] = median(stop_to_text);
    state.counters["transcription_ms"] = median(transcription);
    state.counters["samples_ms"] = median(samples_ms);
    state.counters["paste_ms"] = median(paste);
    state.counters["app_threads"] = median(app_threads);
    state.counters["engine4_ms"] = median(e4);
    state.counters["engine1_ms"] = median(e1);
    state.counters["loop_stretch"] = median(loops);
    state.counters["stop_to_text_vs_engine"] = median(vs_engine);
    state.counters["transcription_vs_engine"] = median(t_vs_engine);
    state.counters["load_1min"] = [] {
      double load[1] = {0};
      return ::getloadavg(load, 1) == 1 ? load[0] : -1.0;
    }();
  }
}
BENCHMARK(BM_StopToTextBesideEngine)
    ->ArgName("others")
    ->Arg(0)
    ->Arg(2)
    ->Arg(6)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
