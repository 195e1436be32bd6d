// The whole dictation capture path on a 48 kHz stereo test device: the device
// callback (sample conversion and mono mix), the channel, the recorder worker,
// the level meter with its events, the resampler and the voice-activity chain
// on espeak-ng speech, driven through the recording manager.
//
// BM_CaptureCpu: process CPU time per second of recorded audio, as a share
// of one core (cpu_pct_of_core).
// BM_StopLatency: blocks arrive in real time; the time from the last block's
// arrival to the recording handed back by stop_recording (mean as the
// iteration time, p50_ms and max_ms as counters).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include "audio_toolkit/audio/host/test_host.hpp"
#include "desktop/testing.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "settings/settings.hpp"
#include "settings/testing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vellacor;
using namespace vellacor::audio_toolkit::host;
using namespace vellacor::audio_toolkit::host::testing;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlockFrames = 480;  // 10 ms, a common device period

// Speech with pauses, as the device's source (mono; the device spreads it
// over two channels and resamples it to 48 kHz).
Source speech_source() {
  std::string dir = (fs::temp_directory_path() / "vellacor-bench-XXXXXX").string();
  if (!::mkdtemp(dir.data())) std::abort();
  const auto wav = fs::path(dir) / "speech.wav";
  const std::string cmd = "espeak-ng -s 150 -w '" + wav.string() +
                          "' 'Please write this down. The meeting moves to Thursday at ten, and bring the "
                          "quarterly numbers with you.'";
  if (std::system(cmd.c_str()) != 0) std::abort();
  auto src = Source::from_wav(wav);
  fs::remove_all(dir);
  if (!src) std::abort();
  // A second of silence after the speech, so that the detector closes too.
  src->samples.resize(src->samples.size() + src->rate, 0.0);
  return *src;
}

// An always-on manager on the test host, with the test services it needs.
struct Rig {
  settings::test_support::ScopedSettingsStore settings;
  desktop::test_support::HeadlessApp app;
  std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
  ScopedAudioHost installed{host};
  std::shared_ptr<TestInputDevice> mic;
  std::shared_ptr<audio::AudioRecordingManager> manager;

  Rig() {
    InputSpec s;
    s.name = "Bench Mic";
    s.source = speech_source();
    s.ranges = {{2, kRate, kRate, SampleFormat::F32}};
    s.default_config = StreamConfig{2, kRate, SampleFormat::F32};
    s.block_frames = kBlockFrames;
    s.pacing = Pacing::manual;
    s.at_end = AtEnd::loop;
    mic = host->add_input(std::move(s));
    host->set_default_input("Bench Mic");
    settings::update_settings([](settings::AppSettings& a) { a.always_on_microphone = true; });
    manager = audio::AudioRecordingManager::create(app.app(), {.lid_dir = "/nonexistent"});
    if (!manager->is_open()) std::abort();
  }
};

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_CaptureCpu(benchmark::State& state) {
  Rig rig;
  const double seconds = static_cast<double>(state.range(0));
  const auto blocks = static_cast<std::size_t>(seconds * kRate / kBlockFrames);
  double cpu = 0, audio = 0;
  std::size_t kept = 0;
  for (auto _ : state) {
    const double before = process_cpu_seconds();
    if (!rig.manager->try_start_recording("transcribe")) std::abort();
    rig.mic->pump(blocks);
    auto recording = rig.manager->stop_recording("transcribe");
    cpu += process_cpu_seconds() - before;
    audio += seconds;
    kept += recording ? recording->size() : 0;
  }
  state.counters["cpu_pct_of_core"] = 100.0 * cpu / audio;
  state.counters["kept_s_per_iter"] = static_cast<double>(kept) / 16000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CaptureCpu)->Arg(20)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_StopLatency(benchmark::State& state) {
  Rig rig;
  const auto block_time = std::chrono::microseconds(1'000'000 * kBlockFrames / kRate);
  const auto blocks = static_cast<std::size_t>(state.range(0)) * kRate / kBlockFrames / 1000;
  std::vector<double> latencies;
  for (auto _ : state) {
    if (!rig.manager->try_start_recording("transcribe")) std::abort();
    auto next = Clock::now();
    Clock::time_point last_in;
    for (std::size_t i = 0; i < blocks; ++i) {
      next += block_time;
      std::this_thread::sleep_until(next);
      rig.mic->pump(1);
      last_in = Clock::now();
    }
    auto recording = rig.manager->stop_recording("transcribe");
    const std::chrono::duration<double> took = Clock::now() - last_in;
    if (!recording) std::abort();
    state.SetIterationTime(took.count());
    latencies.push_back(took.count() * 1000);
  }
  std::sort(latencies.begin(), latencies.end());
  state.counters["p50_ms"] = latencies[latencies.size() / 2];
  state.counters["max_ms"] = latencies.back();
}
// Recordings of 1.5 s (no padding on the way back) and of 0.6 s (padded).
BENCHMARK(BM_StopLatency)->Arg(1500)->Arg(600)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
