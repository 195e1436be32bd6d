// Meeting mode's own cost per source: stereo blocks mixed to mono, resampled
// to 16 kHz (microphone at 48 kHz) or taken as they are (system audio), and
// classified frame by frame by the voice-activity thread; one and two sources
// at once. The counter "core_per_source" is the CPU time per second of audio
// and source, as a fraction of one core (the target is below 0.02).
// Then the store of a finished 5 s segment (WAV, row, retention): the latency
// from the end of speech to the row, apart from the transcription itself.
#include <benchmark/benchmark.h>

#include <cmath>
#include <ctime>
#include <numbers>
#include <thread>
#include <vector>

#include "audio_toolkit/audio/host/host.hpp"
#include "core/temp_dir.hpp"
#include "desktop/testing.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/meeting/mic_capture.hpp"
#include "managers/meeting/segmentation.hpp"

namespace {

using namespace vellacor;
namespace meeting = managers::meeting;

const char* const kModel = VELLACOR_RESOURCES_DIR "/models/silero_vad_v4.onnx";
constexpr int kAudioSeconds = 60;

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A minute of a voice-like tone with pauses, as interleaved stereo blocks.
std::vector<std::vector<float>> stereo_blocks(std::uint32_t rate) {
  const std::size_t frames = 1024;
  std::vector<std::vector<float>> blocks;
  std::size_t n = 0;
  for (std::size_t total = 0; total < static_cast<std::size_t>(rate) * kAudioSeconds; total += frames) {
    std::vector<float> b(frames * 2);
    for (std::size_t i = 0; i < frames; ++i, ++n) {
      const double t = static_cast<double>(n) / rate;
      const bool talking = std::fmod(t, 4.0) < 2.5;
      const float v = talking ? static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 180 * t) *
                                                   (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 4 * t)))
                              : 0.0f;
      b[2 * i] = v;
      b[2 * i + 1] = v;
    }
    blocks.push_back(std::move(b));
  }
  return blocks;
}

// One source from device blocks to queued jobs; the worker's side only drains.
void run_source(const desktop::App& app, const std::vector<std::vector<float>>& blocks, std::uint32_t rate,
                std::string source) {
  auto [tx, rx] = core::channel<meeting::SampleBuffer>(0);
  auto queue = std::make_shared<meeting::SegmentQueue>();
  std::thread vad(meeting::meeting_vad_thread, std::move(rx), queue, app, std::filesystem::path(kModel), rate, source);
  std::thread drain([queue] {
    while (queue->take()) {
    }
  });
  for (const auto& b : blocks) {
    audio_toolkit::host::InputBlock block{b.data(), b.size(), audio_toolkit::host::SampleFormat::F32};
    tx.send(meeting::meeting_mic_mix(block, 2));
  }
  tx = {};
  vad.join();
  drain.join();
}

void BM_MeetingSources(benchmark::State& state) {
  const int sources = static_cast<int>(state.range(0));
  desktop::test_support::HeadlessApp h;
  const auto mic = stereo_blocks(48000);
  const auto system = stereo_blocks(16000);
  double cpu = 0;
  for (auto _ : state) {
    const double before = process_cpu_seconds();
    std::thread a([&] { run_source(h.app(), mic, 48000, "user"); });
    std::thread b;
    if (sources > 1) b = std::thread([&] { run_source(h.app(), system, 16000, "system"); });
    a.join();
    if (b.joinable()) b.join();
    cpu += process_cpu_seconds() - before;
  }
  state.counters["core_per_source"] =
      cpu / (static_cast<double>(state.iterations()) * kAudioSeconds * sources);
}
BENCHMARK(BM_MeetingSources)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_StoreFinishedSegment(benchmark::State& state) {
  core::TempDir dir;
  auto m = history::HistoryManager::create(dir.path(), {.retention_settings = [] { return history::RetentionSettings{}; }});
  if (!m) {
    state.SkipWithError(m.error().message().c_str());
    return;
  }
  auto session = m->open_meeting_session();
  std::vector<float> segment(16000 * 5, 0.1f);
  for (auto _ : state) {
    auto saved = m->save_meeting_segment(segment, "A segment of the meeting.", "user", *session);
    benchmark::DoNotOptimize(saved);
  }
}
BENCHMARK(BM_StoreFinishedSegment)->Unit(benchmark::kMillisecond);

}  // namespace
