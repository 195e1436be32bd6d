// The realtime remote session of meeting mode, per source:
// - an hour of audio with no final chunk: resident memory at every ten
//   minutes ("rss_mb_10min" ... "rss_mb_60min"; flat once the audio window
//   is full) and the CPU per hour of audio, over a loopback connection;
// - the latency from a final chunk's arrival to its stored history row.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "core/temp_dir.hpp"
#include "managers/history/history_manager.hpp"
#include "remote_stt/realtime_session.hpp"
#include "remote_stt/test_support/ws_test_server.hpp"

namespace {

using namespace vellacor;
using namespace std::chrono_literals;
using remote_stt::test_support::Conn;
using remote_stt::test_support::WsTestServer;

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double rss_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void BM_RealtimeHourWithoutFinals(benchmark::State& state) {
  for (auto _ : state) {
    // The service reads everything and never answers.
    WsTestServer server({[](Conn& c) {
      c.accept();
      c.hold();
    }});
    remote_stt::RealtimeOptions o;
    o.timings.idle_limit = std::chrono::hours(2);
    o.timings.final_grace = 100ms;
    auto session = remote_stt::start_realtime_stt_session({}, server.url(), {}, "user", o);
    if (!session) {
      state.SkipWithError(session.error().c_str());
      return;
    }
    std::vector<float> frame(480);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<float>(i % 97) / 200.0f;
    const double cpu0 = process_cpu_seconds();
    for (int minute = 1; minute <= 60; ++minute) {
      for (int f = 0; f < 2000; ++f) (void)(*session)->send_audio(frame);  // one minute of frames
      // Lets the task keep up, so that the channel's queue does not count as the window.
      std::this_thread::sleep_for(150ms);
      if (minute % 10 == 0) state.counters["rss_mb_" + std::to_string(minute) + "min"] = rss_mb();
    }
    auto ended = (*session)->ended();
    session->reset();
    ended.wait();
    state.counters["cpu_s_per_audio_hour"] = process_cpu_seconds() - cpu0;
  }
}
BENCHMARK(BM_RealtimeHourWithoutFinals)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_FinalToStoredRow(benchmark::State& state) {
  core::TempDir dir;
  auto history = history::HistoryManager::create(
      dir.path(), {.retention_settings = [] { return history::RetentionSettings{}; }});
  if (!history) {
    state.SkipWithError(history.error().message().c_str());
    return;
  }
  std::mutex mutex;
  std::promise<void>* saved = nullptr;
  // The service sends one final per request of the benchmark loop.
  auto requests = core::channel<int>();
  auto request_rx = std::make_shared<core::Receiver<int>>(std::move(requests.second));
  WsTestServer server({[request_rx](Conn& c) {
    c.accept();
    while (request_rx->recv())
      c.send_text(R"({"start_time_sec":0.0,"end_time_sec":5.0,"text":"A five second segment.","is_final":true})");
    c.close(std::nullopt);
  }});
  remote_stt::RealtimeHooks hooks;
  hooks.save_segment = [&](std::span<const float> samples, const std::string& text, const std::string& source,
                           std::optional<std::int64_t> session_id) -> std::expected<remote_stt::SavedSegment, std::string> {
    auto r = history->save_meeting_segment(samples, text, source, session_id);
    std::lock_guard lock(mutex);
    if (saved) saved->set_value();
    saved = nullptr;
    if (!r) return std::unexpected(r.error().message());
    return remote_stt::SavedSegment{r->session_id, r->file_name, r->samples, r->duration_sec};
  };
  remote_stt::RealtimeOptions o;
  o.timings.final_grace = 500ms;
  auto session = remote_stt::start_realtime_stt_session(std::move(hooks), server.url(), {}, "user", o);
  if (!session) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  const std::vector<float> second(16000, 0.1f);
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 5; ++i) (void)(*session)->send_audio(second);  // the final's 5 s
    std::this_thread::sleep_for(20ms);
    std::promise<void> done;
    auto f = done.get_future();
    {
      std::lock_guard lock(mutex);
      saved = &done;
    }
    state.ResumeTiming();
    (void)requests.first.send(1);
    f.wait();
  }
  requests.first = {};
  auto ended = (*session)->ended();
  session->reset();
  ended.wait();
}
BENCHMARK(BM_FinalToStoredRow)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
