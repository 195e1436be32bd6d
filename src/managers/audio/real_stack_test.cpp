// The microphone on the real stack: the sound server of the test services,
// our libpulse device layer, the recorder worker and the manager, with speech
// made by espeak-ng and played with paplay into a null sink whose monitor is
// the microphone.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>

#include "audio_feedback/feedback.hpp"
#include "audio_toolkit/audio/host/pulse_host.hpp"
#include "audio_toolkit/audio/host/test_host.hpp"
#include "desktop/paths.hpp"
#include "desktop/testing.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/audio/testing.hpp"
#include "settings/settings.hpp"
#include "settings/testing.hpp"

namespace vellacor::audio {
namespace {

namespace fs = std::filesystem;
namespace host = audio_toolkit::host;
using namespace std::chrono_literals;
using test_support::TempDir;

std::string capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    std::array<char, 256> buf;
    while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
    ::pclose(p);
  }
  return out;
}

bool server_answers(const std::string& server = "") {
  return std::system(((server.empty() ? "" : "PULSE_SERVER=" + server + " ") + "pactl info >/dev/null 2>&1").c_str()) == 0;
}

// A null sink of our own on the shared test server, so that parallel tests
// never hear each other. Its monitor is named "Monitor of <description>".
class PrivateSink {
 public:
  explicit PrivateSink(const std::string& tag) {
    name_ = "vellacor_mic_" + tag + "_" + std::to_string(::getpid());
    description_ = "VellacorMic" + tag + std::to_string(::getpid());
    auto out = capture("pactl load-module module-null-sink sink_name=" + name_ +
                       " sink_properties=device.description=" + description_);
    module_ = out.empty() ? -1 : std::atoi(out.c_str());
  }
  ~PrivateSink() {
    if (module_ >= 0) std::system(("pactl unload-module " + std::to_string(module_)).c_str());
  }
  bool ok() const { return module_ >= 0; }
  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  std::string monitor_description() const { return "Monitor of " + description_; }

 private:
  std::string name_, description_;
  int module_ = -1;
};

// A sound server of the test's own, for what must touch the default output
// (its mute): the shared server's default sink is other tests' microphone.
// It also ends by itself once no client has been connected for a while, should
// the test die before stopping it.
//
// It stays off every session bus: a sound server claims one bus name per bus,
// so one that holds it already (the shared test server, one still exiting)
// keeps this one from starting. Without a display it cannot find a bus
// through X11 either.
class PrivateServer {
 public:
  PrivateServer() {
    const auto runtime = dir_.path() / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    runtime_ = runtime;
    server_ = "unix:" + (runtime / "native").string();
    const std::string env = "env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY XDG_RUNTIME_DIR='" + runtime.string() +
                            "' PULSE_RUNTIME_PATH='" + runtime.string() + "' ";
    started_ = std::system((env + "pulseaudio -n --daemonize=yes --exit-idle-time=10 --log-target=stderr "
                                  "--load='module-native-protocol-unix socket=" + (runtime / "native").string() +
                                  "' --load='module-null-sink sink_name=private_out' "
                                  "--load=module-always-sink 2>'" + log_path().string() + "'")
                               .c_str()) == 0;
    for (int i = 0; started_ && i < 100 && !server_answers(server_); ++i) std::this_thread::sleep_for(50ms);
    started_ = started_ && server_answers(server_);
    pid_ = read_pid();
  }
  // Stops the server by its own process id and waits until it has gone.
  ~PrivateServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && ::kill(pid_, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
    if (::kill(pid_, 0) == 0) ::kill(pid_, SIGKILL);
  }
  bool ok() const { return started_; }
  // What the server said, for a failure message.
  std::string log() const {
    std::ifstream in(log_path());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  const std::string& server() const { return server_; }
  std::string pactl(const std::string& args) const { return capture("PULSE_SERVER=" + server_ + " pactl " + args); }

 private:
  fs::path log_path() const { return dir_.path() / "pulse.log"; }
  pid_t read_pid() const {
    std::ifstream in(runtime_ / "pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  TempDir dir_;
  fs::path runtime_;
  std::string server_;
  bool started_ = false;
  pid_t pid_ = 0;
};

// Points this process at another server for the life of the object.
class ScopedServer {
 public:
  explicit ScopedServer(const std::string& server) {
    if (const char* old = std::getenv("PULSE_SERVER")) previous_ = old;
    ::setenv("PULSE_SERVER", server.c_str(), 1);
  }
  ~ScopedServer() {
    if (previous_)
      ::setenv("PULSE_SERVER", previous_->c_str(), 1);
    else
      ::unsetenv("PULSE_SERVER");
  }

 private:
  std::optional<std::string> previous_;
};

class RealStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_answers()) GTEST_SKIP() << "no sound server (start it with scripts/services.sh)";
  }
  template <typename F>
  void set(F&& f) {
    settings::update_settings(std::forward<F>(f));
  }
  TempDir tmp_;
  settings::test_support::ScopedSettingsStore settings_;
  desktop::test_support::HeadlessApp app_;
  // A host of this test's own, not the process-wide one a test before may
  // have connected elsewhere.
  host::ScopedAudioHost installed_{host::make_pulse_host()};
};

TEST_F(RealStackTest, ListsSinksAndTheirMonitors) {
  PrivateSink sink("list");
  ASSERT_TRUE(sink.ok());
  auto inputs = host::list_input_devices();
  ASSERT_TRUE(inputs.has_value()) << inputs.error();
  auto outputs = host::list_output_devices();
  ASSERT_TRUE(outputs.has_value()) << outputs.error();
  auto named = [](const std::vector<host::DeviceEntry>& list, const std::string& name) {
    return std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.name == name; });
  };
  auto monitor = named(*inputs, sink.monitor_description());
  ASSERT_NE(monitor, inputs->end());
  EXPECT_FALSE(monitor->is_default);  // the shared test sink's monitor is the default
  EXPECT_EQ(std::count_if(inputs->begin(), inputs->end(), [](const auto& e) { return e.is_default; }), 1);
  auto out = named(*outputs, sink.description());
  ASSERT_NE(out, outputs->end());
  EXPECT_FALSE(out->is_default);
  for (std::size_t i = 0; i < inputs->size(); ++i) EXPECT_EQ((*inputs)[i].index, std::to_string(i));

  // The monitor offers every format at 16 kHz with the sink's two channels.
  auto ranges = monitor->device->supported_input_configs();
  ASSERT_TRUE(ranges.has_value()) << ranges.error();
  ASSERT_FALSE(ranges->empty());
  for (const auto& r : *ranges) {
    EXPECT_EQ(r.channels, 2);
    EXPECT_LE(r.min_rate, 16000u);
    EXPECT_GE(r.max_rate, 16000u);
  }
}

// Level events seen by the test, with a way to wait for a number of them.
class LevelWatch {
 public:
  explicit LevelWatch(const desktop::App& app) {
    app.listen("mic-level", [this](const nlohmann::json& p) {
      float peak = 0;
      for (const auto& v : p)
        if (v.is_number()) peak = std::max(peak, v.get<float>());
      std::lock_guard lock(mutex_);
      peaks_.push_back(peak);
      cv_.notify_all();
    });
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return peaks_.size();
  }
  // Waits for `n` more events; false when they do not come.
  bool wait_more(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    const auto target = peaks_.size() + n;
    return cv_.wait_for(lock, timeout, [&] { return peaks_.size() >= target; });
  }
  // Waits until `n` events in a row are quiet.
  bool wait_quiet(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      if (peaks_.size() < n) return false;
      return std::all_of(peaks_.end() - static_cast<std::ptrdiff_t>(n), peaks_.end(), [](float v) { return v < 0.05f; });
    });
  }
  float peak_between(std::size_t from, std::size_t to) const {
    std::lock_guard lock(mutex_);
    float p = 0;
    for (std::size_t i = from; i < std::min(to, peaks_.size()); ++i) p = std::max(p, peaks_[i]);
    return p;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<float> peaks_;
};

TEST_F(RealStackTest, RecordsEspeakSpeechPlayedIntoTheNullSink) {
  PrivateSink sink("rec");
  ASSERT_TRUE(sink.ok());
  auto speech = test_support::make_speech(tmp_.path(), "short.wav", "Please write this down.");
  std::uint32_t rate = 0;
  auto samples = host::testing::read_wav_f32(speech, &rate);
  ASSERT_TRUE(samples.has_value()) << samples.error();
  const double speech_seconds = static_cast<double>(samples->size()) / rate;

  set([&](settings::AppSettings& s) { s.selected_microphone = sink.monitor_description(); });
  std::atomic<std::size_t> frames_forwarded{0};
  auto m = AudioRecordingManager::create(
      app_.app(), {.frame_sink = [&](std::vector<float> f) { frames_forwarded += f.size(); },
                   .lid_dir = tmp_.path() / "no-lid"});
  LevelWatch levels(app_.app());

  const auto started = std::chrono::steady_clock::now();
  auto id = m->try_start_recording("transcribe");
  ASSERT_TRUE(id.has_value()) << id.error();
  // Most of a second of silence first: the detector must leave it out.
  ASSERT_TRUE(levels.wait_more(20)) << "no level events from the microphone";
  const float silent_peak = levels.peak_between(0, levels.count());

  const std::size_t before_speech = levels.count();
  ASSERT_EQ(std::system(("paplay -d " + sink.name() + " '" + speech.string() + "'").c_str()), 0);
  const std::size_t after_speech = levels.count();
  ASSERT_TRUE(levels.wait_quiet(15)) << "the microphone did not fall quiet after the speech";
  auto recording = m->stop_recording("transcribe");
  const std::chrono::duration<double> recorded = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(recording.has_value());

  // The meter rose while the speech played.
  EXPECT_LT(silent_peak, 0.05f);
  EXPECT_GT(levels.peak_between(before_speech, after_speech + 5), 0.3f);

  // The detector kept the speech and left out the silence around it.
  const double kept = static_cast<double>(recording->size()) / 16000;
  EXPECT_GT(kept, 0.7 * speech_seconds);
  EXPECT_LT(kept, recorded.count() - 0.5);
  double energy = 0;
  for (float v : *recording) energy += v * v;
  EXPECT_GT(std::sqrt(energy / recording->size()), 0.01);
  // Every kept frame went to the frame sink; only the padding of a short
  // recording is not forwarded.
  const std::size_t forwarded = frames_forwarded.load();
  EXPECT_EQ(forwarded < 16000 ? std::size_t{20000} : forwarded, recording->size());
  EXPECT_FALSE(m->is_open());  // on-demand: closed again
}

TEST_F(RealStackTest, FeedbackSoundPlayedOnTheNullSinkIsCapturedFromItsMonitor) {
  PrivateSink sink("fb");
  ASSERT_TRUE(sink.ok());
  auto inputs = host::list_input_devices();
  ASSERT_TRUE(inputs.has_value()) << inputs.error();
  auto monitor = std::find_if(inputs->begin(), inputs->end(),
                              [&](const auto& e) { return e.name == sink.monitor_description(); });
  ASSERT_NE(monitor, inputs->end());

  // Everything the monitor hears, with a note of where the sound starts and ends.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<float> heard;
  bool loud = false, quiet_after = false;
  audio_toolkit::MicRecorder recorder;
  recorder.with_frame_sink([&](std::vector<float> frame) {
    float peak = 0;
    for (float v : frame) peak = std::max(peak, std::abs(v));
    std::lock_guard lock(mutex);
    heard.insert(heard.end(), frame.begin(), frame.end());
    if (peak > 0.05f) loud = true;
    if (loud && peak < 0.001f) quiet_after = true;
    cv.notify_all();
  });
  ASSERT_TRUE(recorder.open(monitor->device).has_value());
  ASSERT_TRUE(recorder.start().has_value());

  set([&](settings::AppSettings& s) {
    s.selected_output_device = sink.description();
    s.audio_feedback_volume = 1.0f;
  });
  auto path = audio_feedback::resolve_feedback_sound_path(app_.app(), settings::SoundTheme::marimba,
                                                          audio_feedback::FeedbackSoundKind::start);
  ASSERT_TRUE(path.has_value());
  auto played = audio_feedback::play_sound_on_device(app_.app(), *path);
  ASSERT_TRUE(played.has_value()) << played.error();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return quiet_after; })) << "the sound did not reach the monitor";
  }
  auto got = recorder.stop();
  recorder.close();
  ASSERT_TRUE(got.has_value()) << got.error();

  // The sound's length and level survive the trip through the server.
  auto file = host::testing::read_wav_f32(*path);
  std::size_t first = got->size(), last = 0;
  float peak = 0;
  for (std::size_t i = 0; i < got->size(); ++i) {
    if (std::abs((*got)[i]) > 0.01f) {
      first = std::min(first, i);
      last = i;
    }
    peak = std::max(peak, std::abs((*got)[i]));
  }
  ASSERT_LT(first, last);
  const double heard_seconds = static_cast<double>(last - first) / 16000;
  const double file_seconds = static_cast<double>(file->size()) / 48000;
  EXPECT_GT(heard_seconds, 0.5 * file_seconds);
  // A loaded machine can starve the stream for a moment, which stretches what
  // the monitor hears; played twice or looped it would be twice as long.
  EXPECT_LT(heard_seconds, 1.5 * file_seconds);
  EXPECT_GT(peak, 0.3f);
}

TEST_F(RealStackTest, DefaultSinkMuteIsSetAndLiftedAndTheUsersMuteIsKept) {
  PrivateServer server;
  ASSERT_TRUE(server.ok()) << "could not start a private sound server: " << server.log();
  ScopedServer use(server.server());
  host::ScopedAudioHost private_host(host::make_pulse_host());
  set([](settings::AppSettings& s) {
    s.mute_while_recording = true;
    s.always_on_microphone = true;
  });
  auto m = AudioRecordingManager::create(app_.app(), {.lid_dir = tmp_.path() / "no-lid"});
  ASSERT_TRUE(m->is_open());
  auto id = m->try_start_recording("transcribe");
  ASSERT_TRUE(id.has_value()) << id.error();

  EXPECT_EQ(server.pactl("get-sink-mute @DEFAULT_SINK@"), "Mute: no\n");
  m->apply_mute(*id);
  EXPECT_EQ(server.pactl("get-sink-mute @DEFAULT_SINK@"), "Mute: yes\n");
  m->remove_mute();
  EXPECT_EQ(server.pactl("get-sink-mute @DEFAULT_SINK@"), "Mute: no\n");

  // Muted by the user: left muted through the whole recording and after it.
  server.pactl("set-sink-mute @DEFAULT_SINK@ 1");
  m->apply_mute(*id);
  m->remove_mute();
  m->cancel_recording();
  EXPECT_EQ(server.pactl("get-sink-mute @DEFAULT_SINK@"), "Mute: yes\n");
}

TEST_F(RealStackTest, AnOrderlyExitLiftsTheMute) {
  PrivateServer server;
  ASSERT_TRUE(server.ok()) << "could not start a private sound server: " << server.log();
  // The probe mutes during a recording and exits without unmuting.
  const auto probe = desktop::executable_dir() / "audio_exit_probe";
  auto out = capture("PULSE_SERVER=" + server.server() + " '" + probe.string() + "' '" + tmp_.path().string() + "' 2>&1");
  EXPECT_NE(out.find("before exit: Mute: yes"), std::string::npos) << out;
  EXPECT_EQ(server.pactl("get-sink-mute @DEFAULT_SINK@"), "Mute: no\n");
}

}  // namespace
}  // namespace vellacor::audio
