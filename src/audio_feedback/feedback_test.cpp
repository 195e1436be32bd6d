/*
 * Plays feedback sounds through a test audio host that records what each fake device receives, and
 * compares the recording with the sound file itself. The fixture redirects the data directory, the
 * settings and the audio host, so no test touches the user's files or real speakers. A typical
 * test changes the settings, plays a file and then looks at the device's play count, its captured
 * samples or the log. Playback on the calling thread can be checked at once; the stop sound runs
 * on its own thread and has to be waited for. The last test covers muting the default output and
 * uses a host of its own.
 */
#include "audio_feedback/feedback.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "audio_feedback/output_mute.hpp"
#include "audio_toolkit/audio/host/test_host.hpp"
#include "core/log.hpp"
#include "desktop/testing.hpp"
#include "settings/settings.hpp"
#include "settings/testing.hpp"

namespace vellacor::audio_feedback {
namespace {

namespace fs = std::filesystem;
using namespace audio_toolkit::host;
using namespace audio_toolkit::host::testing;
using namespace std::chrono_literals;
using settings::SoundTheme;

// The data directory of the custom sounds, private to the test.
class ScopedDataHome {
 public:
  // mkdtemp replaces the X characters in place, so it needs a writable string, and creates the
  // directory under the resulting name.
  ScopedDataHome() {
    std::string pattern = (fs::temp_directory_path() / "vellacor-feedback-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    // Copied into a string because the setenv below may invalidate the pointer from getenv.
    if (const char* old = std::getenv("XDG_DATA_HOME")) previous_ = old;
    ::setenv("XDG_DATA_HOME", dir_.c_str(), 1);
  }
  // Tells a variable that was unset from one that was set but empty, and puts back exactly that
  // state.
  ~ScopedDataHome() {
    if (previous_)
      ::setenv("XDG_DATA_HOME", previous_->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
    fs::remove_all(dir_);
  }
  fs::path app_dir() const { return *settings::resolve_app_data_dir(); }

 private:
  fs::path dir_;
  std::optional<std::string> previous_;
};

class FeedbackTest : public ::testing::Test {
 protected:
  // The two devices differ on purpose. The speakers run at the 48 kHz of the built-in clips, so
  // only the channels are spread; the headphones are mono at 44.1 kHz and force a rate conversion.
  void SetUp() override {
    speakers_ = host_->add_output({.name = "Speakers", .default_config = {2, 48000, SampleFormat::F32}});
    headphones_ = host_->add_output({.name = "Headphones", .default_config = {1, 44100, SampleFormat::F32}});
    host_->set_default_output("Speakers");
  }
  template <typename F>
  void set(F&& f) {
    settings::update_settings(std::forward<F>(f));
  }
  // The expectation does not stop the test, so a missing path becomes an empty one rather than an
  // access to an empty optional.
  fs::path sound(SoundTheme theme, FeedbackSoundKind kind) {
    auto p = resolve_feedback_sound_path(app_.app(), theme, kind);
    EXPECT_TRUE(p.has_value());
    return p.value_or("");
  }

  // Members are built in this order and destroyed in reverse. The data directory comes first, so
  // the settings store and the app are created with XDG_DATA_HOME already redirected and are gone
  // before it is restored.
  ScopedDataHome data_;
  settings::test_support::ScopedSettingsStore settings_;
  desktop::test_support::HeadlessApp app_;
  // Must stand before installed_, which is initialised from it.
  std::shared_ptr<TestHost> host_ = std::make_shared<TestHost>();
  ScopedAudioHost installed_{host_};
  std::shared_ptr<TestOutputDevice> speakers_, headphones_;
};

TEST_F(FeedbackTest, SoundFilesOfEachTheme) {
  struct Case {
    SoundTheme theme;
    FeedbackSoundKind kind;
    std::string file;
  };
  std::vector<Case> cases = {
      {SoundTheme::marimba, FeedbackSoundKind::start, "resources/marimba_start.wav"},
      {SoundTheme::marimba, FeedbackSoundKind::stop, "resources/marimba_stop.wav"},
      {SoundTheme::pop, FeedbackSoundKind::start, "resources/pop_start.wav"},
      {SoundTheme::pop, FeedbackSoundKind::stop, "resources/pop_stop.wav"},
  };
  for (const auto& c : cases) {
    auto p = sound(c.theme, c.kind);
    EXPECT_TRUE(p.string().ends_with(c.file)) << p;
    // Built-in sounds exist and are short, audible mono clips.
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    auto samples = read_wav_f32(p, &rate, &channels);
    ASSERT_TRUE(samples.has_value()) << samples.error();
    EXPECT_EQ(channels, 1);
    // Between 50 ms and one second: at 48000 Hz more than 2400 and fewer than 48000 samples. The
    // marimba clips of 0.55 s have about 26400, the pops of 0.14 s about 6720.
    EXPECT_GT(samples->size(), rate / 20);
    EXPECT_LT(samples->size(), rate);
    float peak = 0;
    for (float v : *samples) peak = std::max(peak, std::abs(v));
    EXPECT_GT(peak, 0.5f);
    // The generator scales each clip to a peak of 0.7; the small margin above it allows for
    // rounding to 16 bits.
    EXPECT_LE(peak, 0.71f);
  }
  // Neither custom file exists here, so this also shows that resolving a path does not look for
  // the file.
  EXPECT_EQ(sound(SoundTheme::custom, FeedbackSoundKind::start), data_.app_dir() / "custom_start.wav");
  EXPECT_EQ(sound(SoundTheme::custom, FeedbackSoundKind::stop), data_.app_dir() / "custom_stop.wav");
}

// The file as the stream receives it: mono spread over both channels of the
// 48 kHz speakers, times the volume.
std::vector<float> as_played_on_speakers(const fs::path& file, float volume) {
  auto mono = read_wav_f32(file);
  std::vector<float> out;
  for (float v : *mono) {
    // The same single float multiplication as in prepare, which is why the tests can ask for exact
    // equality.
    out.push_back(v * volume);
    out.push_back(v * volume);
  }
  return out;
}

TEST_F(FeedbackTest, PlaysOnTheChosenDeviceTable) {
  const auto file = sound(SoundTheme::marimba, FeedbackSoundKind::start);
  struct Case {
    const char* name;
    std::optional<std::string> selected;
    bool on_headphones;
    log::Level level;
    // An empty text means that the device was found, so no fallback line may appear.
    const char* log;  // expected log line, or ""
  };
  std::vector<Case> cases = {
      {"unset: the default device", std::nullopt, false, log::Level::debug, "Using default device"},
      {"\"Default\": the default device", "Default", false, log::Level::debug, "Using default device"},
      {"a connected device by its exact name", "Headphones", true, log::Level::debug, ""},
      {"names are case-sensitive", "headphones", false, log::Level::warn,
       "Device 'headphones' not found, using default device"},
      {"a device that is not connected", "USB Speakers", false, log::Level::warn,
       "Device 'USB Speakers' not found, using default device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Play counts and captured samples add up across plays, so both devices start each case from
    // zero.
    speakers_->clear();
    headphones_->clear();
    set([&](settings::AppSettings& s) { s.selected_output_device = c.selected; });
    log::Capture logs;
    auto r = play_sound_on_device(app_.app(), file);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(speakers_->plays(), c.on_headphones ? 0u : 1u);
    EXPECT_EQ(headphones_->plays(), c.on_headphones ? 1u : 0u);
    // Looks at the first character, which is the terminator for an empty text.
    if (*c.log) {
      EXPECT_EQ(logs.count(c.level, c.log), 1u);
    } else {
      EXPECT_FALSE(logs.contains(log::Level::debug, "Using default device"));
    }
  }
  // On the 44.1 kHz mono headphones the clip is converted to their rate.
  set([](settings::AppSettings& s) { s.selected_output_device = "Headphones"; });
  headphones_->clear();
  ASSERT_TRUE(play_sound_on_device(app_.app(), file).has_value());
  auto mono = read_wav_f32(file);
  // The headphones are mono, so samples equal frames: about 26400 at 48 kHz become 26400 * 44100 /
  // 48000 = 24255. The tolerance of two allows for the resampler's rounding.
  const double expected = static_cast<double>(mono->size()) * 44100 / 48000;
  EXPECT_NEAR(static_cast<double>(headphones_->captured().size()), expected, 2.0);
}

TEST_F(FeedbackTest, VolumeIsALinearFactorWithoutClamping) {
  const auto file = sound(SoundTheme::pop, FeedbackSoundKind::stop);
  // At 2.0 the clip's peak of about 0.7 becomes 1.4, so any clamping to 1 would show in the
  // comparison.
  for (float volume : {1.0f, 0.0f, 2.0f, 0.25f}) {
    SCOPED_TRACE(volume);
    speakers_->clear();
    set([&](settings::AppSettings& s) { s.audio_feedback_volume = volume; });
    ASSERT_TRUE(play_sound_on_device(app_.app(), file).has_value());
    // The whole length plays at every volume, silent ones included.
    EXPECT_EQ(speakers_->captured(), as_played_on_speakers(file, volume));
  }
}

TEST_F(FeedbackTest, PlaybackFailuresTable) {
  const ScopedDataHome& data = data_;
  struct Case {
    const char* name;
    // Brings about the failure just before the play; the bottom of the loop undoes the changes to
    // the settings, the listing and the default device.
    std::function<void()> arrange;
    fs::path file;
    std::string error_part;
  };
  const auto good = sound(SoundTheme::pop, FeedbackSoundKind::start);
  const auto not_audio = data.app_dir().parent_path() / "not_audio.wav";
  fs::create_directories(not_audio.parent_path());
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // anything reads it.
  std::ofstream(not_audio) << "this is no sound file";
  std::vector<Case> cases = {
      {"missing file", [] {}, data.app_dir() / "custom_start.wav", "No such file or directory"},
      {"not a sound file", [] {}, not_audio, "cannot decode the sound"},
      {"listing fails", [&] {
         set([](settings::AppSettings& s) { s.selected_output_device = "Headphones"; });
         // The device list is consulted only when a device is selected by name, which is why the
         // case selects one first.
         host_->fail_devices("server gone");
       },
       good, "server gone"},
      {"no default output", [&] { host_->set_default_output(std::nullopt); }, good, "No default output device"},
      {"a device name cannot be read", [&] {
         set([](settings::AppSettings& s) { s.selected_output_device = "Headphones"; });
         host_->add_output({.name = "Broken", .fail_name = "name unreadable"});
         // With both working devices gone, no match can end the search before the unreadable name
         // is reached. The reset at the bottom of the loop does not bring them back, so this case
         // has to stay last.
         host_->remove("Speakers");
         host_->remove("Headphones");
       },
       good, "name unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto r = play_sound_on_device(app_.app(), c.file);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    // The logging form names the file.
    log::Capture logs;
    // The arranged failure is still in force, so this second attempt fails with the same text as
    // r.
    play_feedback_sound(app_.app(), c.file);
    EXPECT_TRUE(logs.contains(log::Level::error, "Failed to play sound '" + c.file.string() + "': " + r.error()));
    host_->fail_devices(std::nullopt);
    host_->set_default_output("Speakers");
    set([](settings::AppSettings& s) { s.selected_output_device.reset(); });
  }
}

TEST_F(FeedbackTest, StartAndStopSoundsFollowTheSettings) {
  set([](settings::AppSettings& s) {
    s.audio_feedback = false;
    s.sound_theme = SoundTheme::pop;
  });
  // With feedback off both calls return before any playback or thread begins, so the zero count
  // needs no waiting.
  play_start_feedback_if_enabled(app_.app());
  play_stop_feedback_if_enabled(app_.app());
  EXPECT_EQ(speakers_->plays(), 0u);

  set([](settings::AppSettings& s) { s.audio_feedback = true; });
  play_start_feedback_if_enabled(app_.app());  // returns once played
  // No volume is set in this test, so the 1.0 also pins the default of a fresh settings store.
  EXPECT_EQ(speakers_->captured(), as_played_on_speakers(sound(SoundTheme::pop, FeedbackSoundKind::start), 1.0f));

  // Otherwise the stop sound would be appended to the start sound already captured.
  speakers_->clear();
  play_stop_feedback_if_enabled(app_.app());  // plays on a thread of its own
  const auto stop = as_played_on_speakers(sound(SoundTheme::pop, FeedbackSoundKind::stop), 1.0f);
  // The detached thread may not have begun yet; waiting for the full number of samples makes the
  // comparison below independent of timing.
  ASSERT_TRUE(speakers_->wait_captured(stop.size(), 5s));
  EXPECT_EQ(speakers_->captured(), stop);
}

TEST_F(FeedbackTest, CustomThemePlaysTheUsersFilesAndReportsAMissingOne) {
  set([](settings::AppSettings& s) {
    s.audio_feedback = true;
    s.sound_theme = SoundTheme::custom;
  });
  fs::create_directories(data_.app_dir());
  // 4800 samples are 100 ms at 48 kHz, and 0.125 is exact in binary, so it passes from double to
  // float unchanged.
  std::vector<double> beep(4800, 0.125);
  ASSERT_TRUE(write_wav(data_.app_dir() / "custom_stop.wav", beep, 1, 48000, SampleFormat::F32).has_value());
  log::Capture logs;
  // Only the stop file is written in this test, so the start sound must fail with a log line and
  // leave the speakers unused.
  play_start_feedback_if_enabled(app_.app());
  EXPECT_TRUE(logs.contains(log::Level::error,
                            "Failed to play sound '" + (data_.app_dir() / "custom_start.wav").string() + "'"));
  EXPECT_EQ(speakers_->plays(), 0u);
  // Played directly rather than through the stop call, so it has finished when the capture is
  // read.
  ASSERT_TRUE(play_sound_on_device(app_.app(), data_.app_dir() / "custom_stop.wav").has_value());
  // 4800 mono samples spread over two channels make 9600.
  EXPECT_EQ(speakers_->captured(), std::vector<float>(9600, 0.125f));
}

TEST(OutputMute, ReadsAndSetsTheDefaultOutputThroughTheHost) {
  auto host = std::make_shared<TestHost>();
  ScopedAudioHost installed(host);
  host->add_output({.name = "Speakers"});
  // Without a default output the query returns an error rather than an unmuted state.
  EXPECT_FALSE(default_output_mute().has_value());  // no default yet
  host->set_default_output("Speakers");
  auto m = default_output_mute();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->sink, "Speakers");
  EXPECT_FALSE(m->muted);
  ASSERT_TRUE(set_system_output_muted("Speakers", true).has_value());
  EXPECT_TRUE(default_output_mute()->muted);
  // Exactly one entry: reading the mute state before and after does not count as a mute call.
  EXPECT_EQ(host->mute_calls(), (std::vector<std::string>{"mute Speakers"}));
}

}  // namespace
}  // namespace vellacor::audio_feedback
