#pragma once
// The real executable set up for dictation: a private home with the settings
// and a tiny Whisper model, speech played into the test services' null sink
// (whose monitor is the default microphone), and SIGUSR2 as the toggle
// shortcut. Shared by the end-to-end tests and the latency benchmark.
#include <cstdlib>
#include <fmt/format.h>
#include <functional>
#include <nlohmann/json.hpp>

#include "sandbox.hpp"
#include "settings/app_settings.hpp"
#include "settings/defaults.hpp"
#include "utils/sqlite/sqlite.hpp"

namespace vellacor::e2e {

struct HistoryRow {
  std::string file_name, text;
};

class DictationSession {
 public:
  // `model` is a tiny Whisper model file; `speech` a WAV file to speak.
  DictationSession(const fs::path& model, fs::path speech) : speech_(std::move(speech)) {
    fs::create_directories(box_.data_dir() / "models");
    fs::copy_file(model, box_.data_dir() / "models" / "tiny-e2e.bin");
  }
  ~DictationSession() {
    if (pid_) box_.finish(pid_);
  }

  const Sandbox& box() const { return box_; }
  Sandbox& box() { return box_; }
  pid_t pid() const { return pid_; }
  std::string log() const { return read_file(box_.log_source()); }

  void write_settings(const std::function<void(settings::AppSettings&)>& change = {}) const {
    auto s = settings::default_app_settings();
    s.selected_model = "tiny-e2e";
    s.stt_backend = settings::SttBackend::local;
    s.always_on_microphone = false;
    s.audio_feedback = false;
    s.start_hidden = true;
    s.paste_method = settings::PasteMethod::ctrl_v;
    s.model_unload_timeout = settings::ModelUnloadTimeout::never;
    if (change) change(s);
    fs::create_directories(box_.data_dir());
    std::ofstream(box_.data_dir() / "settings_store.json")
        << nlohmann::json{{"settings", settings::app_settings_to_value(s)}}.dump(2);
  }

  // Starts the executable with debug logging; true once it is set up.
  bool start(const std::vector<std::string>& env = {}) { return launch(env) && box_.wait_logged(pid_, "Setup finished"); }

  // Starts the executable without waiting for its set-up.
  bool launch(const std::vector<std::string>& env = {}) {
    pid_ = box_.spawn({"--debug"}, std::nullopt, env);
    return pid_ != 0;
  }

  // Ends the executable with SIGTERM.
  Run stop() {
    Run r = box_.finish(pid_);
    pid_ = 0;
    return r;
  }

  static std::size_t count(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  // Waits until the log holds `needle` at least `n` times.
  bool wait_count(std::string_view needle, std::size_t n,
                  std::chrono::seconds timeout = std::chrono::seconds(60)) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (count(log(), needle) >= n) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The first half of a dictation: the signal (SIGUSR2 for the plain
  // binding, SIGUSR1 for the one with the language-model rewrite), then the
  // speech once the recording runs. False when the recording never started.
  bool start_and_speak(int signal = SIGUSR2) {
    const auto started = count(log(), "TranscribeAction::start completed in ");
    const auto recording = count(log(), "Recording started in ");
    ::kill(pid_, signal);
    if (!wait_count("TranscribeAction::start completed in ", started + 1)) return false;
    if (!wait_count("Recording started in ", recording + 1)) return false;
    const char* sink = std::getenv("VELLACOR_TEST_SINK");
    const auto command = fmt::format("paplay --device='{}' '{}'", sink ? sink : "", speech_.string());
    return std::system(command.c_str()) == 0;
  }

  // The second signal.
  void stop_dictation(int signal = SIGUSR2) const { ::kill(pid_, signal); }

  std::vector<HistoryRow> history() const {
    std::vector<HistoryRow> rows;
    auto db = sqlite::Connection::open(box_.data_dir() / "history.db");
    if (!db) return rows;
    auto st = db->prepare("SELECT file_name, transcription_text FROM transcription_history ORDER BY id");
    while (st && st->step().value_or(false)) rows.push_back({st->column_text(0), st->column_text(1)});
    return rows;
  }

 private:
  Sandbox box_;
  fs::path speech_;
  pid_t pid_ = 0;
};

// Speech for the sessions: a short sentence with a second of silence before
// and after, as a person leaves between the shortcut and the words. Empty
// when espeak-ng or sox failed.
inline fs::path make_padded_speech(const fs::path& dir) {
  const auto raw = dir / "raw.wav", padded = dir / "speech.wav";
  const auto speak = fmt::format("espeak-ng -s 150 -w '{}' 'Please write this down for me.'", raw.string());
  const auto pad = fmt::format("sox '{}' '{}' pad 1 1", raw.string(), padded.string());
  if (std::system(speak.c_str()) != 0 || std::system(pad.c_str()) != 0) return {};
  return padded;
}

}  // namespace vellacor::e2e
