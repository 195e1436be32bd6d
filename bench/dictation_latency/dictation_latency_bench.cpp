// Latency from the stop of a dictation (the second SIGUSR2) to the text in
// the focused window, with the split the application logs for each stage:
// samples handed back, transcription (the tiny Whisper model), text rules
// and paste (which includes the paste delay setting, 60 ms by default).
#include <benchmark/benchmark.h>

#include <optional>
#include <regex>

#include "clipboard/testing/key_recorder.hpp"
#include "dictation_session.hpp"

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
    target.clear();
    if (!session.start_and_speak()) {
      state.SkipWithError("the recording did not start");
      return;
    }
    const auto stopped = std::chrono::steady_clock::now();
    session.stop_dictation();
    if (!target.wait_until([&] { return !target.pastes().empty(); }, std::chrono::seconds(60))) {
      state.SkipWithError("no text arrived");
      return;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - stopped;
    state.SetIterationTime(elapsed.count());
    // The paste logs its duration once it has finished; the window may see
    // the text a moment before that.
    session.wait_count("Text pasted successfully", runs + 1, std::chrono::seconds(10));
    const auto log = session.log();
    samples += last_duration(log, "Recording stopped and samples retrieved in ").value_or(0);
    transcription += last_duration(log, "Transcription completed in ").value_or(0);
    rules += last_duration(log, "Text rules applied in ").value_or(0);
    paste += last_duration(log, "Text pasted successfully in ").value_or(0);
    stop_to_text += elapsed.count() * 1000.0;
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

}  // namespace
