/*
 * Exercises the recording manager against simulated audio devices, after first checking the pure
 * rules for padding, device choice and lid state. A fixture installs a test host, a scratch
 * settings store and a headless app. A test then adds microphones, writes settings, creates a
 * manager and starts a recording, usually pumping audio by hand before stopping or cancelling it.
 * Results are read from the returned samples and from what the host saw: streams built or open,
 * mute calls and the output's mute state. The settings have to be written before the manager call
 * that depends on them. The last test drops the fixed order and runs random operations from
 * several threads on self-running devices.
 */
#include "managers/audio/audio_recording_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "audio_toolkit/audio/host/test_host.hpp"
#include "core/log.hpp"
#include "desktop/testing.hpp"
#include "managers/audio/testing.hpp"
#include "settings/settings.hpp"
#include "settings/testing.hpp"

namespace vellacor::audio {
namespace {

namespace fs = std::filesystem;
using namespace audio_toolkit::host;
using namespace audio_toolkit::host::testing;
using namespace std::chrono_literals;
using test_support::TempDir;

// --- pure rules -------------------------------------------------------------------

TEST(Padding, ShortRecordingsBecomeOneAndAQuarterSecondsTable) {
  struct Case {
    std::size_t in, out;
  };
  // The limit is 16000 samples, one second at 16 kHz. From 1 to 15999 samples the result is filled
  // up to 20000, so 15999 gains 4001 zeros, while 16000 is left alone. Empty input stays empty and
  // does not become a recording of pure silence.
  for (auto c : std::vector<Case>{{0, 0}, {1, 20000}, {8000, 20000}, {15999, 20000}, {16000, 16000}, {20001, 20001}}) {
    SCOPED_TRACE(c.in);
    std::vector<float> samples(c.in, 0.5f);
    pad_short_recording(samples);
    ASSERT_EQ(samples.size(), c.out);
    // The original samples must stay at the front and the fill must be zeros. With one input
    // sample, index 0 is 0.5 and indexes 1 to 19999 are 0.
    for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(samples[i], i < c.in ? 0.5f : 0.0f) << i;
  }
}

TEST(DeviceChoice, LidAndSettingsTable) {
  using O = std::optional<std::string>;
  // The lid-closed microphone counts only when the lid is closed and a name is set; otherwise the
  // selected one is used. An empty result means that no name was chosen, which the manager turns
  // into the default device.
  struct Case {
    bool lid_closed;
    O clamshell, selected, want;
  };
  std::vector<Case> cases = {
      {true, "Dock Mic", "USB Mic", "Dock Mic"}, {true, "Dock Mic", std::nullopt, "Dock Mic"},
      {true, std::nullopt, "USB Mic", "USB Mic"}, {false, "Dock Mic", "USB Mic", "USB Mic"},
      {false, std::nullopt, "USB Mic", "USB Mic"}, {false, "Dock Mic", std::nullopt, std::nullopt},
      {true, std::nullopt, std::nullopt, std::nullopt}, {false, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.lid_closed << " " << c.clamshell.value_or("-") << " "
                                      << c.selected.value_or("-"));
    EXPECT_EQ(choose_device_name(c.lid_closed, c.clamshell, c.selected), c.want);
  }
}

// Opening the stream truncates the file, so a second call for the same lid replaces its state. The
// LidState test relies on this to open LID1 again.
void write_lid(const fs::path& dir, const std::string& lid, const std::string& state) {
  fs::create_directories(dir / lid);
  std::ofstream(dir / lid / "state") << "state:      " << state << "\n";
}

TEST(LidState, ReadFromTheLidDirectory) {
  TempDir tmp;
  const auto lids = tmp.path() / "lid";
  EXPECT_FALSE(is_lid_closed(lids));  // no lid at all: open
  write_lid(lids, "LID0", "open");
  EXPECT_FALSE(is_lid_closed(lids));
  // One closed lid is enough: LID0 still says open here, yet the answer turns to closed.
  write_lid(lids, "LID1", "closed");
  EXPECT_TRUE(is_lid_closed(lids));
  write_lid(lids, "LID1", "open");
  fs::create_directories(lids / "LID2");  // a lid without a state file
  EXPECT_FALSE(is_lid_closed(lids));
}

// --- the manager on the test host --------------------------------------------------------

class ManagerTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the speech is synthesised a single time and shared. Tests
  // treat it as read-only and copy it into each device they add.
  static void SetUpTestSuite() {
    speech_dir_ = new TempDir();
    auto src = Source::from_wav(test_support::make_speech(speech_dir_->path()));
    ASSERT_TRUE(src.has_value()) << src.error();
    speech_ = new Source(test_support::with_silence(*src, 1.5));
    // Measured on the audio before the silence is added, so tests can compare what was kept with
    // the length of the speech alone.
    speech_seconds_ = static_cast<double>(src->samples.size()) / src->rate;
  }
  static void TearDownTestSuite() {
    delete speech_;
    delete speech_dir_;
  }

  // The mute needs a default output to act on. Its name reappears in the recorded calls, as in
  // "mute Speakers".
  void SetUp() override {
    speakers_ = host_->add_output({.name = "Speakers"});
    host_->set_default_output("Speakers");
  }

  // With manual pacing a device delivers audio only when the test pumps it, which makes the amount
  // recorded independent of timing. Pass false for make_default when an earlier microphone must
  // stay the default.
  std::shared_ptr<TestInputDevice> add_mic(const std::string& name, bool make_default = true,
                                           Pacing pacing = Pacing::manual) {
    InputSpec s;
    s.name = name;
    s.source = *speech_;
    s.pacing = pacing;
    s.block_frames = 441;
    auto d = host_->add_input(std::move(s));
    if (make_default) host_->set_default_input(name);
    return d;
  }

  std::shared_ptr<AudioRecordingManager> make(bool always_on, FrameSink sink = {}) {
    // Written before the creation below, because an always-on manager tries to open its stream
    // while it is being created.
    settings::update_settings([&](settings::AppSettings& s) { s.always_on_microphone = always_on; });
    // The lid directory lies in the test's own temporary directory, so the lid of the machine
    // running the tests cannot influence the device choice.
    return AudioRecordingManager::create(app_.app(), {.frame_sink = std::move(sink), .lid_dir = tmp_.path() / "lid"});
  }

  template <typename F>
  void set(F&& f) {
    settings::update_settings(std::forward<F>(f));
  }

  static void pump_all(TestInputDevice& d) {
    // Each call asks for up to 32 blocks, and the loop ends when the device has nothing more to
    // deliver.
    while (d.pump(32) > 0) {
    }
  }

  static inline TempDir* speech_dir_ = nullptr;
  static inline Source* speech_ = nullptr;
  static inline double speech_seconds_ = 0;

  TempDir tmp_;
  settings::test_support::ScopedSettingsStore settings_;
  desktop::test_support::HeadlessApp app_;
  std::shared_ptr<TestHost> host_ = std::make_shared<TestHost>();
  // Must be declared after host_, which it is initialised from. Members are destroyed in reverse
  // order, so the installation is undone before the fixture gives up its own reference to the
  // host.
  ScopedAudioHost installed_{host_};
  std::shared_ptr<TestOutputDevice> speakers_;
};

TEST_F(ManagerTest, OnDemandRecordingKeepsTheSpeechAndClosesTheStream) {
  auto mic = add_mic("Desk Mic");
  // The sink runs on the recorder's side, not in the test body, so the vector needs a lock. Both
  // are declared before the manager because the sink holds references to them.
  std::mutex sunk_mutex;
  std::vector<float> sunk;
  auto m = make(false, [&](std::vector<float> frame) {
    std::lock_guard lock(sunk_mutex);
    sunk.insert(sunk.end(), frame.begin(), frame.end());
  });
  std::atomic<int> levels{0};
  app_.app().listen("mic-level", [&](const nlohmann::json& payload) {
    if (payload.is_array() && payload.size() == 16) ++levels;
  });
  EXPECT_FALSE(m->is_open());
  EXPECT_EQ(mic->streams_built(), 0u);

  auto id = m->try_start_recording("transcribe");
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_TRUE(m->is_open());
  EXPECT_TRUE(m->is_recording());
  EXPECT_EQ(m->active_recording(), *id);
  // A rejected second start must leave the running recording alone; the checks after it still find
  // the first one active.
  EXPECT_EQ(m->try_start_recording("transcribe").error(), "Already recording");
  EXPECT_EQ(mic->streams_built(), 1u);  // the second start opened nothing

  pump_all(*mic);
  // A stop counts only for the binding that started the recording. Any other name gets no samples,
  // and the recording goes on.
  EXPECT_EQ(m->stop_recording("transcribe_with_post_process"), std::nullopt);  // another binding
  EXPECT_TRUE(m->is_recording());
  auto samples = m->stop_recording("transcribe");
  ASSERT_TRUE(samples.has_value());
  EXPECT_FALSE(m->is_recording());
  EXPECT_FALSE(m->is_open());
  EXPECT_EQ(mic->streams_open(), 0u);

  // The detector kept the speech and dropped most of the silence around it.
  const double kept_seconds = static_cast<double>(samples->size()) / 16000;
  // The bounds leave room for the detector's judgement. For 2 seconds of speech, between 1.6 and
  // 3.6 seconds may be kept.
  EXPECT_GT(kept_seconds, 0.8 * speech_seconds_);
  EXPECT_LT(kept_seconds, speech_seconds_ + 1.6);
  {
    std::lock_guard lock(sunk_mutex);
    // Exact equality holds because the recording is long enough to escape padding; padding is
    // added to the result without passing through the sink.
    EXPECT_EQ(sunk, *samples);  // every kept frame went to the frame sink
  }
  EXPECT_GT(levels.load(), 0);
}

TEST_F(ManagerTest, OnDemandManagerPreparesTheDetectorBeforeTheFirstRecording) {
  log::Capture logs;
  auto mic = add_mic("Desk Mic");
  auto m = make(false);
  m->prepare_ahead();
  // The preparation finishes in the background, so the test polls for its log message and gives up
  // after 10 seconds.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!logs.contains(log::Level::debug, "Recorder prepared ahead in") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(logs.contains(log::Level::debug, "Recorder prepared ahead in")) << "nothing prepared without a recording";
  EXPECT_FALSE(m->is_open()) << "preparing opens no device";
  EXPECT_EQ(mic->streams_built(), 0u);
  ASSERT_TRUE(m->try_start_recording("transcribe").has_value());
  mic->pump(50);
  ASSERT_TRUE(m->stop_recording("transcribe").has_value());
  // Still one message after a complete recording: starting did not set off a second preparation.
  EXPECT_EQ(logs.count(log::Level::debug, "Recorder prepared ahead in"), 1u);

  // Always-on opens the stream at once instead.
  log::Capture again;
  auto always = make(true);
  EXPECT_TRUE(always->is_open());
  EXPECT_FALSE(again.contains(log::Level::debug, "Recorder prepared ahead in"));
}

TEST_F(ManagerTest, AlwaysOnKeepsTheStreamOpenAcrossRecordings) {
  auto mic = add_mic("Desk Mic");
  auto m = make(true);
  EXPECT_TRUE(m->is_open());
  EXPECT_EQ(m->mode(), MicrophoneMode::always_on);
  m->cancel_recording();  // idle: nothing changes
  EXPECT_TRUE(m->is_open());

  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(m->try_start_recording("transcribe").has_value());
    // Only a limited number of blocks is pumped in each round, as both rounds draw on the same
    // open stream.
    mic->pump(200);
    auto samples = m->stop_recording("transcribe");
    ASSERT_TRUE(samples.has_value());
    EXPECT_TRUE(m->is_open());
  }
  ASSERT_TRUE(m->try_start_recording("transcribe").has_value());
  m->cancel_recording();
  EXPECT_FALSE(m->is_recording());
  EXPECT_TRUE(m->is_open());
  // Two stopped recordings and a cancelled one all shared the stream opened at creation.
  EXPECT_EQ(mic->streams_built(), 1u);
}

TEST_F(ManagerTest, AlwaysOnMicrophoneMissingAtStartUpIsOpenedByTheFirstRecording) {
  log::Capture logs;
  // A failed opening must not make creation fail. The manager exists with its stream closed, and
  // the next start tries again.
  auto m = make(true);  // no input device yet
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->is_open());
  EXPECT_TRUE(logs.contains(log::Level::error,
                            "Failed to open the always-on microphone: Failed to open recorder: No input device found"));
  auto mic = add_mic("Desk Mic");
  ASSERT_TRUE(m->try_start_recording("transcribe").has_value());
  EXPECT_TRUE(m->is_open());
  pump_all(*mic);
  auto samples = m->stop_recording("transcribe");
  ASSERT_TRUE(samples.has_value());
  EXPECT_FALSE(samples->empty());
  EXPECT_TRUE(m->is_open());  // always-on: stays open
}

TEST_F(ManagerTest, StartFailuresReportTheOpenErrorTable) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  std::vector<Case> cases = {
      {"no input device", [] {}, "Failed to open microphone stream: Failed to open recorder: No input device found"},
      {"stream cannot be built",
       [&] {
         InputSpec s;
         s.name = "Busy Mic";
         s.source = *speech_;
         s.fail_build = "device busy";
         host_->add_input(s);
         host_->set_default_input("Busy Mic");
       },
       "Failed to open microphone stream: Failed to open recorder: Failed to build input stream: device busy"},
  };
  for (bool always_on : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (always_on ? " (always-on)" : " (on-demand)"));
      // An earlier case may have made the busy microphone the default, and it stays on the host.
      // Clearing the default lets the first case fail for its own reason again in the second mode.
      host_->set_default_input(std::nullopt);
      c.arrange();
      auto m = make(always_on);
      // Capturing begins after creation, so in always-on mode the failure logged while creating is
      // not mistaken for the one from the start.
      log::Capture logs;
      auto r = m->try_start_recording("transcribe");
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_TRUE(logs.contains(log::Level::error, c.error));
      EXPECT_FALSE(m->is_recording());
      EXPECT_FALSE(m->is_open());
    }
  }
}

TEST_F(ManagerTest, UpdateModeTransitions) {
  auto mic = add_mic("Desk Mic");
  auto m = make(false);
  ASSERT_TRUE(m->update_mode(true).has_value());  // on-demand -> always-on opens
  EXPECT_TRUE(m->is_open());
  EXPECT_EQ(m->mode(), MicrophoneMode::always_on);
  ASSERT_TRUE(m->update_mode(true).has_value());  // same mode: nothing
  EXPECT_EQ(mic->streams_built(), 1u);
  ASSERT_TRUE(m->update_mode(false).has_value());  // to on-demand while idle closes
  EXPECT_FALSE(m->is_open());

  // To on-demand during a recording: the stream stays until the stop.
  ASSERT_TRUE(m->update_mode(true).has_value());
  ASSERT_TRUE(m->try_start_recording("transcribe").has_value());
  // The mode changes at once, but closing the stream now would cut off the recording. The stop
  // closes it instead, since by then the mode is on-demand.
  ASSERT_TRUE(m->update_mode(false).has_value());
  EXPECT_TRUE(m->is_open());
  EXPECT_TRUE(m->is_recording());
  ASSERT_TRUE(m->stop_recording("transcribe").has_value());
  EXPECT_FALSE(m->is_open());

  // A failing opening leaves the mode as it was.
  host_->set_default_input(std::nullopt);
  auto r = m->update_mode(true);
  ASSERT_FALSE(r.has_value());
  // This error has no "Failed to open microphone stream" in front, unlike the one from a start.
  EXPECT_EQ(r.error(), "Failed to open recorder: No input device found");
  EXPECT_EQ(m->mode(), MicrophoneMode::on_demand);
}

TEST_F(ManagerTest, DeviceChoiceThroughTheSettingsTable) {
  auto desk = add_mic("Desk Mic");  // the default
  auto usb = add_mic("USB Mic", false);
  auto dock = add_mic("Dock Mic", false);
  // The twins differ only in the order they were added. The last case therefore proves that the
  // first match wins, by comparing device pointers and not names.
  auto twin1 = add_mic("Twin", false);
  auto twin2 = add_mic("Twin", false);
  struct Case {
    const char* name;
    bool lid_closed;
    std::optional<std::string> clamshell, selected;
    std::shared_ptr<TestInputDevice> expect;
  };
  std::vector<Case> cases = {
      {"nothing chosen: the default device", false, std::nullopt, std::nullopt, desk},
      {"the selected microphone", false, std::nullopt, "USB Mic", usb},
      {"an open lid ignores the lid-closed microphone", false, "Dock Mic", "USB Mic", usb},
      {"a closed lid uses the lid-closed microphone", true, "Dock Mic", "USB Mic", dock},
      {"a closed lid without one uses the selected", true, std::nullopt, "USB Mic", usb},
      {"a lid-closed microphone that is gone: the default, not the selected", true, "Gone Mic", "USB Mic", desk},
      {"a selected microphone that is gone: the default", false, std::nullopt, "Gone Mic", desk},
      {"two devices of one name: the first", false, std::nullopt, "Twin", twin1},
  };
  // One manager serves all cases: on-demand opens the stream anew for each recording, so the
  // settings and lid state written just before the start decide the device.
  auto m = make(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_.path() / "lid");
    write_lid(tmp_.path() / "lid", "LID0", c.lid_closed ? "closed" : "open");
    set([&](settings::AppSettings& s) {
      s.clamshell_microphone = c.clamshell;
      s.selected_microphone = c.selected;
    });
    ASSERT_TRUE(m->try_start_recording("transcribe").has_value());
    // Checks every device, so a second stream left open by mistake fails as well as a wrong
    // choice.
    for (auto& d : {desk, usb, dock, twin1, twin2}) EXPECT_EQ(d->streams_open(), d == c.expect ? 1u : 0u) << d->spec().name;
    m->cancel_recording();
  }

  // A device list that cannot be read: the default device, with a note.
  set([](settings::AppSettings& s) { s.selected_microphone = "USB Mic"; });
  host_->fail_devices("enumeration failed");
  log::Capture logs;
  ASSERT_TRUE(m->try_start_recording("transcribe").has_value());
  EXPECT_EQ(desk->streams_open(), 1u);
  EXPECT_TRUE(logs.contains(log::Level::debug, "Failed to list devices, using default: enumeration failed"));
  m->cancel_recording();
}

TEST_F(ManagerTest, DeviceChangeDuringARecordingKeepsWhatWasRecorded) {
  auto desk = add_mic("Desk Mic");
  auto usb = add_mic("USB Mic", false);
  auto m = make(false);

  // The same speech on one device alone, for comparison.
  ASSERT_TRUE(m->try_start_recording("transcribe").has_value());
  pump_all(*desk);
  auto alone = m->stop_recording("transcribe");
  ASSERT_TRUE(alone.has_value());
  // More than 16000 samples means no padding was added, so the comparison below is between lengths
  // the detector really kept.
  ASSERT_GT(alone->size(), 16000u);

  ASSERT_TRUE(m->try_start_recording("transcribe").has_value());
  pump_all(*desk);
  set([](settings::AppSettings& s) { s.selected_microphone = "USB Mic"; });
  // Closes the old device's stream and opens the new one under the same recording, which must keep
  // the samples gathered so far.
  ASSERT_TRUE(m->update_selected_device().has_value());
  EXPECT_EQ(desk->streams_open(), 0u);
  EXPECT_EQ(usb->streams_open(), 1u);
  EXPECT_TRUE(m->is_recording());
  pump_all(*usb);
  // The result must exceed one and a half times the single-device length. If one device gave 32000
  // samples, more than 48000 are needed, which one device's speech alone would not reach.
  auto both = m->stop_recording("transcribe");
  ASSERT_TRUE(both.has_value());
  // Both devices' speech is in the recording (the detector's judgement may
  // differ a little between runs of the same audio).
  EXPECT_GT(both->size(), alone->size() * 3 / 2);
}

TEST_F(ManagerTest, DeviceChangeWhileClosedOnlyChangesTheSetting) {
  auto desk = add_mic("Desk Mic");
  auto m = make(false);
  set([](settings::AppSettings& s) { s.selected_microphone = "Other"; });
  // Succeeds although no device is called "Other": with the stream closed nothing is opened, so
  // the name is not tried yet.
  ASSERT_TRUE(m->update_selected_device().has_value());
  EXPECT_FALSE(m->is_open());
  EXPECT_EQ(desk->streams_built(), 0u);
}

// --- the output mute -------------------------------------------------------------------

class MuteTest : public ManagerTest {
 protected:
  void SetUp() override {
    // GoogleTest calls only the most derived SetUp, so the base version has to be called here, or
    // there would be no output to mute.
    ManagerTest::SetUp();
    mic_ = add_mic("Desk Mic");
    set([](settings::AppSettings& s) { s.mute_while_recording = true; });
  }
  std::vector<std::string> calls() const { return host_->mute_calls(); }
  using Calls = std::vector<std::string>;
  std::shared_ptr<TestInputDevice> mic_;
};

TEST_F(MuteTest, MutesOnlyForTheRunningRecordingAndOnlyWhatWasNotMuted) {
  auto m = make(true);
  auto id = m->try_start_recording("transcribe");
  ASSERT_TRUE(id.has_value());

  set([](settings::AppSettings& s) { s.mute_while_recording = false; });
  m->apply_mute(*id);
  m->remove_mute();
  EXPECT_EQ(calls(), Calls{});

  set([](settings::AppSettings& s) { s.mute_while_recording = true; });
  m->apply_mute(*id);
  EXPECT_TRUE(host_->output_muted());
  m->apply_mute(*id);  // already ours: not repeated
  // Switched off meanwhile: the mute this manager applied is still lifted.
  set([](settings::AppSettings& s) { s.mute_while_recording = false; });
  m->remove_mute();
  m->remove_mute();
  EXPECT_EQ(calls(), (Calls{"mute Speakers", "unmute Speakers"}));
  EXPECT_FALSE(host_->output_muted());

  // The user's own mute is left alone, and never undone.
  set([](settings::AppSettings& s) { s.mute_while_recording = true; });
  // Set directly on the host, which does not enter it in the recorded calls. The count therefore
  // stays at the two calls made earlier.
  host_->set_output_muted(true);
  m->apply_mute(*id);
  m->remove_mute();
  m->cancel_recording();
  EXPECT_TRUE(host_->output_muted());
  EXPECT_EQ(calls().size(), 2u);
  // Clears the user's mute first. Otherwise the checks below would pass merely because the output
  // was already muted, not because the recording id was refused.
  host_->set_output_muted(false);

  // A mute for a recording that has ended does nothing, also when another one
  // has started since.
  auto second = m->try_start_recording("transcribe");
  ASSERT_TRUE(second.has_value());
  m->apply_mute(*id);
  EXPECT_EQ(calls().size(), 2u);
  ASSERT_TRUE(m->stop_recording("transcribe").has_value());
  m->apply_mute(*second);
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(MuteTest, EveryEndOfARecordingLiftsItsMuteTable) {
  struct Case {
    const char* name;
    bool always_on;
    std::function<void(AudioRecordingManager&)> end;
    bool lifted;  // by the manager itself (the dictation stop lifts it otherwise)
  };
  std::vector<Case> cases = {
      {"cancel, always-on", true, [](AudioRecordingManager& m) { m.cancel_recording(); }, true},
      {"cancel, on-demand", false, [](AudioRecordingManager& m) { m.cancel_recording(); }, true},
      {"stop, on-demand: the stream closes", false, [](AudioRecordingManager& m) { m.stop_recording("transcribe"); }, true},
      {"stop, always-on", true, [](AudioRecordingManager& m) { m.stop_recording("transcribe"); }, true},
      {"device change: the stream closes", true, [](AudioRecordingManager& m) { (void)m.update_selected_device(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = make(c.always_on);
    auto id = m->try_start_recording("transcribe");
    ASSERT_TRUE(id.has_value());
    m->apply_mute(*id);
    // Without a mute in place, finding the output unmuted afterwards would prove nothing.
    ASSERT_TRUE(host_->output_muted());
    c.end(*m);
    EXPECT_EQ(host_->output_muted(), !c.lifted);
    m->remove_mute();
    EXPECT_FALSE(host_->output_muted());
    // The device change leaves its recording running, so it is ended here before the next case
    // creates its own manager.
    m->cancel_recording();
  }
}

// Always-on: the dictation's stop lifts the mute at once, and the start
// sound's thread may mute after that while the recording still runs; the end
// of the recording must leave the output unmuted all the same.
TEST_F(MuteTest, AMuteBetweenTheStopsLiftAndTheEndOfTheRecordingIsLifted) {
  auto m = make(true);
  auto id = m->try_start_recording("transcribe");
  ASSERT_TRUE(id.has_value());
  m->remove_mute();    // the stop, before its background task runs
  m->apply_mute(*id);  // the start sound ends
  EXPECT_TRUE(host_->output_muted());
  ASSERT_TRUE(m->stop_recording("transcribe").has_value());  // the background task
  EXPECT_FALSE(host_->output_muted());
  m->apply_mute(*id);  // too late now
  // One pair only: the early lift found nothing to undo and made no call, and the late mute was
  // refused because its recording had ended.
  EXPECT_EQ(calls(), (Calls{"mute Speakers", "unmute Speakers"}));
}

TEST_F(MuteTest, AFailedMuteCommandIsStillUndoneAndAClosedStreamIsNeverMuted) {
  auto m = make(true);
  auto id = m->try_start_recording("transcribe");
  ASSERT_TRUE(id.has_value());
  // The command reports failure but is still recorded as a call. The manager must treat the mute
  // as its own, since a failed report does not prove that the output was left unmuted.
  host_->fail_mute("server busy");
  m->apply_mute(*id);
  host_->fail_mute(std::nullopt);
  m->remove_mute();
  EXPECT_EQ(calls(), (Calls{"mute Speakers", "unmute Speakers"}));
  m->cancel_recording();

  // A recording whose stream is gone (its opening failed on a device change).
  host_->set_default_input(std::nullopt);
  // Starts without a default input because the always-on stream is still open from before. Only
  // the device change below has to open one, and fails.
  auto again = m->try_start_recording("transcribe");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(m->update_selected_device().has_value());
  EXPECT_FALSE(m->is_open());
  m->apply_mute(*again);
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(MuteTest, StartSequencePlaysTheStartSoundThenMutes) {
  set([](settings::AppSettings& s) {
    s.audio_feedback = true;
    s.sound_theme = settings::SoundTheme::pop;
  });
  auto m = make(true);
  auto id = m->try_start_recording("transcribe");
  ASSERT_TRUE(id.has_value());
  // Joining at once makes the whole sequence finish before the checks, so sound and mute can be
  // examined without waiting.
  std::thread(feedback_then_mute_thread, app_.app(), m, *id).join();
  EXPECT_EQ(speakers_->plays(), 1u);
  EXPECT_FALSE(speakers_->captured().empty());
  EXPECT_EQ(calls(), Calls{"mute Speakers"});
  m->cancel_recording();

  // A start sequence that finishes after its recording has ended mutes nothing.
  std::thread(feedback_then_mute_thread, app_.app(), m, *id).join();
  EXPECT_EQ(speakers_->plays(), 2u);
  // The unmute comes from the cancel above. The late sequence added a second play but no further
  // mute call.
  EXPECT_EQ(calls(), (Calls{"mute Speakers", "unmute Speakers"}));
}

// --- concurrency -------------------------------------------------------------------------------

// Starts, stops, cancels, device and mode changes and mutes from several
// threads at once on live devices. Run under ThreadSanitizer as well.
TEST_F(ManagerTest, ConcurrentOperationsKeepTheManagerConsistent) {
  set([](settings::AppSettings& s) { s.mute_while_recording = true; });
  std::vector<std::shared_ptr<TestInputDevice>> mics;
  for (const char* name : {"Desk Mic", "USB Mic"}) {
    InputSpec s;
    s.name = name;
    s.source = *speech_;
    // These devices deliver on their own, at four times normal speed and in a loop, so audio keeps
    // arriving while the threads work and nobody has to pump.
    s.pacing = Pacing::realtime;
    s.speed = 4.0;
    s.at_end = AtEnd::loop;
    s.block_frames = 441;
    mics.push_back(host_->add_input(std::move(s)));
  }
  host_->set_default_input("Desk Mic");
  auto m = make(false);

  std::atomic<bool> go{false};
  auto worker = [&](int seed) {
    // A fixed seed per thread repeats the same choice of operations on each run; only the
    // interleaving between threads varies.
    std::mt19937 rng(seed);
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 40; ++i) {
      switch (rng() % 8) {
        case 0:
        case 1:
          // Two of the eight values lead here, so starts are twice as likely as any other
          // operation. Many are refused because another thread is already recording, and then no
          // mute is tried.
          if (auto id = m->try_start_recording("transcribe")) m->apply_mute(*id);
          break;
        case 2: (void)m->stop_recording("transcribe"); break;
        case 3: m->cancel_recording(); break;
        case 4:
          settings::update_settings([&](settings::AppSettings& s) {
            s.selected_microphone = (rng() % 2) ? "USB Mic" : "Desk Mic";
          });
          (void)m->update_selected_device();
          break;
        case 5: (void)m->update_mode(rng() % 2); break;
        case 6: m->remove_mute(); break;
        default: (void)m->is_recording(); break;
      }
    }
  };
  std::vector<std::future<void>> threads;
  for (int t = 0; t < 4; ++t) threads.push_back(std::async(std::launch::async, worker, 1000 + t));
  go = true;
  // The time limit turns a deadlock between operations into a reported failure.
  for (auto& f : threads) ASSERT_EQ(f.wait_for(60s), std::future_status::ready) << "an operation hung";

  m->cancel_recording();
  EXPECT_FALSE(m->is_recording());
  m->remove_mute();
  EXPECT_FALSE(host_->output_muted());
  // The random mode changes may have ended in always-on, where cancelling leaves the stream open,
  // so it is closed explicitly before the devices are checked.
  m->stop_microphone_stream();
  EXPECT_FALSE(m->is_open());
  for (auto& d : mics) EXPECT_EQ(d->streams_open(), 0u) << d->spec().name;
}

}  // namespace
}  // namespace vellacor::audio
