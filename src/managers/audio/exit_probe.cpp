// Test helper: records on the default microphone of the sound server in
// PULSE_SERVER, mutes the output for the recording and exits without
// unmuting, printing the mute state it left behind. The test then checks that
// the exit itself lifted the mute. The only argument is a directory for the
// settings store.
#include <array>
#include <cstdio>
#include <cstdlib>

#include "desktop/testing.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "settings/settings.hpp"

using namespace vellacor;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <settings directory>\n", argv[0]);
    return 2;
  }
  settings::install_settings_store(std::make_shared<settings::SettingsStore>(
      argv[1], settings::SettingsStore::Options{.credentials = std::make_shared<settings::MemoryCredentialStore>()}));
  settings::update_settings([](settings::AppSettings& s) {
    s.mute_while_recording = true;
    s.always_on_microphone = false;
  });
  desktop::test_support::HeadlessApp app;
  auto manager = audio::AudioRecordingManager::create(app.app(), {.lid_dir = argv[1]});
  auto id = manager->try_start_recording("transcribe");
  if (!id) {
    std::fprintf(stderr, "start failed: %s\n", id.error().c_str());
    return 1;
  }
  manager->apply_mute(*id);
  std::string state;
  if (FILE* p = ::popen("pactl get-sink-mute @DEFAULT_SINK@", "r")) {
    std::array<char, 128> buf;
    while (std::fgets(buf.data(), buf.size(), p)) state += buf.data();
    ::pclose(p);
  }
  std::printf("before exit: %s", state.c_str());
  std::fflush(stdout);
  std::exit(0);
}
