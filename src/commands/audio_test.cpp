/*
 * Drives the audio commands through a headless app, the way a window would call them, with a fake
 * audio host and a scoped settings store instead of the machine's own. The fixture registers the
 * handlers, routes the app's requests to them and offers helpers that wait for an answer and check
 * whether it succeeded. Tests then compare the answers with the stored settings, the manager's
 * state and the fake devices' counters. The battery check is also tested directly, on directories
 * built for each case.
 */
#include "core/temp_dir.hpp"
#include "commands/audio.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "audio_toolkit/audio/host/test_host.hpp"
#include "commands/table.hpp"
#include "core/log.hpp"
#include "desktop/testing.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "settings/settings.hpp"
#include "settings/testing.hpp"

namespace vellacor::commands {
namespace {

namespace fs = std::filesystem;
using namespace audio_toolkit::host;
using namespace audio_toolkit::host::testing;
using desktop::test_support::HeadlessApp;
using namespace std::chrono_literals;

using TempDir = vellacor::core::TempDir;

// Gives a fake input made of 16000 zero samples. Silence is enough, as these tests look at
// opening, listing and selecting devices and not at recorded sound.
InputSpec mic(std::string name) {
  InputSpec s;
  s.name = std::move(name);
  s.source = Source::from_mono(std::vector<double>(16000, 0.0), 16000);
  s.pacing = Pacing::manual;
  return s;
}

// Member order matters. The host exists before installed_ takes it, and table_ comes before app_,
// whose handler refers to it through this; destruction runs the other way round. SetUp fills the
// table after the app is built, which works because the handler looks into the table at each call.
class AudioCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment belongs to the whole process, so the old value is kept for TearDown to put
    // back. An unset variable is remembered as nullopt and unset again, rather than set to an
    // empty text.
    if (const char* old = std::getenv("XDG_DATA_HOME")) previous_data_home_ = old;
    ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
    register_audio_commands(table_);
    // Kept as the default output so that tests can count the sounds played on it.
    speakers_ = host_->add_output({.name = "Speakers"});
    host_->set_default_output("Speakers");
  }
  void TearDown() override {
    if (previous_data_home_)
      ::setenv("XDG_DATA_HOME", previous_data_home_->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
  }
  // Tests call this themselves, so one of them can check the answer without a manager. The lid
  // directory points to a path that is not created in the temp directory, which keeps the real
  // machine's lid out of the results.
  std::shared_ptr<audio::AudioRecordingManager> manage() {
    auto m = audio::AudioRecordingManager::create(app_.app(), {.lid_dir = data_.path() / "no-lid"});
    app_.app().manage(m);
    return m;
  }
  // Blocks until the command has answered. The first part of the pair tells success, and the
  // second holds the result or the error value.
  std::pair<bool, Json> call(const std::string& name, Json args = Json::object()) {
    return app_.backend().call("main", name, std::move(args)).get();
  }
  // Expects success but does not stop the test, so the returned value may be an error when the
  // expectation has already failed.
  Json ok(const std::string& name, Json args = Json::object()) {
    auto [good, value] = call(name, std::move(args));
    EXPECT_TRUE(good) << name << ": " << value.dump();
    return value;
  }
  // Error strings come back without Json quotes so that tests can compare plain text; another kind
  // of value is returned as its dump.
  std::string fails(const std::string& name, Json args = Json::object()) {
    auto [good, value] = call(name, std::move(args));
    EXPECT_FALSE(good) << name << ": " << value.dump();
    return value.is_string() ? value.get<std::string>() : value.dump();
  }

  TempDir data_;
  std::optional<std::string> previous_data_home_;
  settings::test_support::ScopedSettingsStore settings_;
  std::shared_ptr<TestHost> host_ = std::make_shared<TestHost>();
  ScopedAudioHost installed_{host_};
  CommandTable table_;
  HeadlessApp app_{[this](desktop::AppBuilder& b) {
    b.invoke_handler([this](desktop::CommandRequest& r) { return table_.dispatch(r); });
  }};
  std::shared_ptr<TestOutputDevice> speakers_;
};

// Checks the table built for the whole app. The fixture's table is filled by the audio
// registration alone, so it would not notice if the app's table left these commands out.
TEST(AudioCommandTable, EveryCommandIsRegisteredByTheTable) {
  auto table = build_command_table();
  for (const char* name :
       {"update_microphone_mode", "get_microphone_mode", "get_windows_microphone_permission_status",
        "open_microphone_privacy_settings", "get_available_microphones", "set_selected_microphone",
        "get_selected_microphone", "get_available_output_devices", "set_selected_output_device",
        "get_selected_output_device", "set_selected_system_audio_device", "set_clamshell_microphone", "get_clamshell_microphone", "play_test_sound",
        "check_custom_sounds", "is_recording", "is_laptop"})
    EXPECT_TRUE(table.contains(name)) << name;
}

TEST_F(AudioCommandsTest, DeviceSettingsTable) {
  manage();
  struct Case {
    const char* set;
    const char* get;
    std::string given;
    Json answered;
    // Expected settings field afterwards; nullopt means the field was cleared.
    std::optional<std::string> stored;
  };
  std::vector<Case> cases = {
      {"set_selected_microphone", "get_selected_microphone", "USB Mic", "USB Mic", "USB Mic"},
      {"set_selected_microphone", "get_selected_microphone", "default", "default", std::nullopt},
      // The default entry's display name is a name like any other.
      {"set_selected_microphone", "get_selected_microphone", "Default", "Default", "Default"},
      {"set_selected_output_device", "get_selected_output_device", "Headphones", "Headphones", "Headphones"},
      {"set_selected_output_device", "get_selected_output_device", "default", "default", std::nullopt},
      {"set_clamshell_microphone", "get_clamshell_microphone", "Dock Mic", "Dock Mic", "Dock Mic"},
      {"set_clamshell_microphone", "get_clamshell_microphone", "default", "default", std::nullopt},
      // The system-audio source has no getter; the record carries it.
      {"set_selected_system_audio_device", nullptr, "Speakers", nullptr, "Speakers"},
      {"set_selected_system_audio_device", nullptr, "default", nullptr, std::nullopt},
  };
  // The cases share one settings store and run in order, so each "default" follows a real name and
  // proves that it clears something. For the microphone, "USB Mic" is stored first, then "default"
  // turns the field back to nullopt while the getter answers "default".
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.set) + " " + c.given);
    // Callers send deviceName although the handler asks for device_name; the snake-case key is
    // refused, as the check after the loop shows.
    EXPECT_EQ(ok(c.set, {{"deviceName", c.given}}), nullptr);
    if (c.get) {
      EXPECT_EQ(ok(c.get), c.answered);
    }
    const auto s = settings::get_settings();
    const std::string set = c.set;
    // Picks the settings field that belongs to the command. The reference stays valid because s is
    // a local copy that lives until the end of this pass.
    const auto& field = set == "set_selected_microphone"          ? s.selected_microphone
                        : set == "set_selected_output_device"       ? s.selected_output_device
                        : set == "set_selected_system_audio_device" ? s.selected_system_audio_device
                                                                    : s.clamshell_microphone;
    EXPECT_EQ(field, c.stored);
  }
  EXPECT_EQ(fails("set_clamshell_microphone", {{"device_name", "x"}}),
            "invalid args `deviceName` for command `set_clamshell_microphone`: command set_clamshell_microphone "
            "missing required key deviceName");
}

TEST_F(AudioCommandsTest, DeviceListsStartWithTheDefaultEntry) {
  host_->add_input(mic("Desk Mic"));
  host_->add_input(mic("USB Mic"));
  auto broken = mic("Broken");
  // A device whose name cannot be read stays in the list as "Unknown" and keeps its position, here
  // index 2.
  broken.fail_name = "unreadable";
  host_->add_input(broken);
  host_->add_output({.name = "Headphones"});
  // Making USB Mic the host's default must not change its entry: is_default stays false for it
  // below.
  host_->set_default_input("USB Mic");
  auto entry = [](const char* index, const char* name, bool is_default) {
    return Json{{"index", index}, {"name", name}, {"is_default", is_default}};
  };
  EXPECT_EQ(ok("get_available_microphones"),
            Json::array({entry("default", "Default", true), entry("0", "Desk Mic", false), entry("1", "USB Mic", false),
                         entry("2", "Unknown", false)}));
  EXPECT_EQ(ok("get_available_output_devices"), Json::array({entry("default", "Default", true),
                                                             entry("0", "Speakers", false),
                                                             entry("1", "Headphones", false)}));
  // One failure affects both lists, and each command puts its own prefix before the host's
  // message.
  host_->fail_devices("server gone");
  EXPECT_EQ(fails("get_available_microphones"), "Failed to list audio devices: server gone");
  EXPECT_EQ(fails("get_available_output_devices"), "Failed to list output devices: server gone");
}

TEST_F(AudioCommandsTest, MicrophoneModeSwitches) {
  auto desk = host_->add_input(mic("Desk Mic"));
  host_->set_default_input("Desk Mic");
  auto m = manage();
  EXPECT_EQ(ok("get_microphone_mode"), false);
  EXPECT_EQ(ok("update_microphone_mode", {{"alwaysOn", true}}), nullptr);
  EXPECT_TRUE(m->is_open());
  EXPECT_EQ(ok("get_microphone_mode"), true);
  EXPECT_EQ(ok("update_microphone_mode", {{"alwaysOn", true}}), nullptr);  // already: nothing opens
  // Counts streams ever built, so a second opening by the repeated call would show as 2.
  EXPECT_EQ(desk->streams_built(), 1u);

  // To on-demand during a recording: the recording goes on.
  ASSERT_TRUE(m->try_start_recording("transcribe").has_value());
  EXPECT_EQ(ok("is_recording"), true);
  EXPECT_EQ(ok("update_microphone_mode", {{"alwaysOn", false}}), nullptr);
  EXPECT_EQ(ok("is_recording"), true);
  EXPECT_TRUE(m->is_open());
  ASSERT_TRUE(m->stop_recording("transcribe").has_value());
  // The switch to on-demand took effect during the recording, but the stream could close only once
  // the recording had stopped.
  EXPECT_FALSE(m->is_open());
  EXPECT_EQ(ok("is_recording"), false);

  // A microphone that cannot open: the setting is stored all the same.
  host_->set_default_input(std::nullopt);
  // Desk Mic is still added to the host, but no microphone is selected and no default is left, so
  // opening finds no device.
  EXPECT_EQ(fails("update_microphone_mode", {{"alwaysOn", true}}),
            "Failed to update microphone mode: Failed to open recorder: No input device found");
  EXPECT_TRUE(settings::get_settings().always_on_microphone);
  // The setting now says always on while the manager stays on demand: storing comes first and is
  // not undone when the switch fails.
  EXPECT_EQ(m->mode(), audio::MicrophoneMode::on_demand);
}

TEST_F(AudioCommandsTest, SelectingAMicrophoneReopensAnOpenStream) {
  auto desk = host_->add_input(mic("Desk Mic"));
  auto usb = host_->add_input(mic("USB Mic"));
  host_->set_default_input("Desk Mic");
  auto m = manage();
  EXPECT_EQ(ok("set_selected_microphone", {{"deviceName", "USB Mic"}}), nullptr);  // closed: only the setting
  EXPECT_EQ(usb->streams_built(), 0u);
  // Opening the stream now uses the name stored while it was closed, so USB Mic opens although
  // Desk Mic is the default.
  ASSERT_TRUE(m->update_mode(true).has_value());
  EXPECT_EQ(usb->streams_open(), 1u);
  EXPECT_EQ(ok("set_selected_microphone", {{"deviceName", "default"}}), nullptr);
  // Going back to "default" moves the open stream: the USB Mic one is closed and Desk Mic, the
  // host's default, is opened.
  EXPECT_EQ(usb->streams_open(), 0u);
  EXPECT_EQ(desk->streams_open(), 1u);
  host_->set_default_input(std::nullopt);
  // "Gone" matches no added input and the default has just been removed, so reopening fails. The
  // name is stored all the same, and the earlier stream does not stay open.
  EXPECT_EQ(fails("set_selected_microphone", {{"deviceName", "Gone"}}),
            "Failed to update selected device: Failed to open recorder: No input device found");
  EXPECT_EQ(settings::get_settings().selected_microphone, "Gone");
  EXPECT_FALSE(m->is_open());
}

TEST_F(AudioCommandsTest, TestSoundsPlayWhateverTheFeedbackSetting) {
  // Feedback is turned off on purpose: a test sound must still play, since the user asked for it.
  settings::update_settings([](settings::AppSettings& s) {
    s.audio_feedback = false;
    s.sound_theme = settings::SoundTheme::pop;
  });
  EXPECT_EQ(ok("play_test_sound", {{"soundType", "start"}}), nullptr);  // answers once played
  EXPECT_EQ(speakers_->plays(), 1u);
  EXPECT_EQ(ok("play_test_sound", {{"soundType", "stop"}}), nullptr);
  EXPECT_EQ(speakers_->plays(), 2u);
  // Wrong case, empty and unknown names each succeed with null and leave a warning. A new capture
  // in each pass makes sure the warning belongs to that name, and the play count after the loop
  // stays at 2.
  for (const char* odd : {"Start", "", "beep"}) {
    log::Capture logs;
    EXPECT_EQ(ok("play_test_sound", {{"soundType", odd}}), nullptr);
    EXPECT_TRUE(logs.contains(log::Level::warn, std::string("Unknown sound type: ") + odd));
  }
  EXPECT_EQ(speakers_->plays(), 2u);
}

TEST_F(AudioCommandsTest, CustomSoundsAndFixedAnswers) {
  auto dir = settings::resolve_app_data_dir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(ok("check_custom_sounds"), (Json{{"start", false}, {"stop", false}}));
  // The stream below does not create directories, so the app data directory has to exist first.
  fs::create_directories(*dir);
  // One byte that is no valid sound is enough, because the command checks only that the file
  // exists. Adding just the stop sound shows that the two answers are independent.
  std::ofstream(*dir / "custom_stop.wav") << "x";
  EXPECT_EQ(ok("check_custom_sounds"), (Json{{"start", false}, {"stop", true}}));

  EXPECT_EQ(ok("get_windows_microphone_permission_status"),
            (Json{{"supported", false},
                  {"overall_access", "unknown"},
                  {"device_access", "unknown"},
                  {"app_access", "unknown"},
                  {"desktop_app_access", "unknown"}}));
  EXPECT_EQ(fails("open_microphone_privacy_settings"), "Opening microphone privacy settings is only supported on Windows");
  // This test has not called manage(), so the command reports the missing state instead of
  // answering false.
  EXPECT_EQ(fails("is_recording"),
            "state not managed for field `audioManager` on command `is_recording`: it must be registered before the "
            "command is used");
  // The command answers what the machine's power-supply directory says.
  auto direct = is_laptop_at("/sys/class/power_supply");
  auto [good, laptop] = call("is_laptop");
  // The result depends on the machine, so the command is compared with a direct call. On a system
  // without that directory both must fail with the same text.
  ASSERT_EQ(good, direct.has_value());
  EXPECT_EQ(laptop, direct ? Json(*direct) : Json(direct.error()));
}

// Builds a small copy of the power-supply layout for each case, one directory per supply with a
// type file and, where given, a scope file.
TEST(IsLaptop, PowerSupplyTable) {
  struct Supply {
    const char* name;
    const char* type;
    const char* scope;  // nullptr: no scope file
  };
  struct Case {
    const char* name;
    std::vector<Supply> supplies;
    bool want;
  };
  std::vector<Case> cases = {
      {"nothing: a desktop", {}, false},
      {"mains only", {{"AC", "Mains", nullptr}}, false},
      {"a system battery", {{"AC", "Mains", nullptr}, {"BAT0", "Battery", nullptr}}, true},
      {"a battery with the system scope", {{"BAT1", "Battery", "System"}}, true},
      {"only a mouse battery", {{"hidpp_battery_0", "Battery", "Device"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case keeps supplies of an earlier case from being counted.
    TempDir dir;
    for (const auto& s : c.supplies) {
      fs::create_directories(dir.path() / s.name);
      // The newline is written so that trimming is tested too: without it "Battery\n" would not
      // match. The mouse case has type "Battery" but scope "Device", so it is skipped and the
      // answer is false.
      std::ofstream(dir.path() / s.name / "type") << s.type << "\n";
      if (s.scope) std::ofstream(dir.path() / s.name / "scope") << s.scope << "\n";
    }
    auto r = is_laptop_at(dir.path());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.want);
  }
  // A directory that cannot be opened must give an error, unlike the empty one in the first case,
  // which gives false.
  auto missing = is_laptop_at("/nonexistent/power_supply");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace vellacor::commands
