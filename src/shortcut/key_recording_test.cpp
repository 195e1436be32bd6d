/*
 * Checks the recording payloads as exact JSON text, then runs the recording loop from typed key to
 * emitted event. In the fixture, keys typed by `user` pass through a real listener and the loop to
 * a handler that appends lines such as "ctrl_left down" to `seen`. The tests read that list under
 * `mutex`, because the loop runs on its own thread.
 */
#include "shortcut/key_recording.hpp"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/testing.hpp"
#include "kestu_keys/testing/typist.hpp"
#include "shortcut/kestu_keys_state.hpp"

namespace vellacor::shortcut {
namespace {

using namespace std::chrono_literals;
using kestu_keys::Key;
using kestu_keys::KeyEvent;
namespace m = kestu_keys::mods;

TEST(KeyRecordingPayload, ModifiersKeyAndCombinationText) {
  struct Case {
    KeyEvent event;
    const char* json;
  };
  const Case cases[] = {
      {{.modifiers = m::CTRL_LEFT, .pressed = true},
       R"({"modifiers":[],"key":null,"is_key_down":true,"hotkey_string":"ctrl_left"})"},
      {{.modifiers = m::CTRL, .pressed = true},
       R"({"modifiers":["ctrl"],"key":null,"is_key_down":true,"hotkey_string":"ctrl"})"},
      {{.modifiers = m::FN, .pressed = false},
       R"({"modifiers":["fn"],"key":null,"is_key_down":false,"hotkey_string":"fn"})"},
      {{.modifiers = 0, .pressed = false}, R"({"modifiers":[],"key":null,"is_key_down":false,"hotkey_string":""})"},
      {{.modifiers = m::CMD_LEFT, .pressed = true, .key = Key::A},
       R"({"modifiers":[],"key":"a","is_key_down":true,"hotkey_string":"command_left+a"})"},
      {{.modifiers = 0, .pressed = true, .key = Key::Space},
       R"({"modifiers":[],"key":"space","is_key_down":true,"hotkey_string":"space"})"},
      {{.modifiers = m::OPT_LEFT | m::SHIFT_RIGHT, .pressed = true, .key = Key::F5},
       R"({"modifiers":[],"key":"f5","is_key_down":true,"hotkey_string":"option_left+shift_right+f5"})"},
      // Order is ctrl, option, shift, command, then fn, whatever the bits.
      {{.modifiers = m::CMD | m::SHIFT | m::OPT | m::CTRL | m::FN, .pressed = false, .key = Key::Z},
       R"({"modifiers":["ctrl","option","shift","command","fn"],"key":"z","is_key_down":false,)"
       R"("hotkey_string":"ctrl+option+shift+command+fn+z"})"},
  };
  // Comparing dumped text rather than parsed JSON makes the order of the fields count as well as
  // their values.
  for (const auto& c : cases) EXPECT_EQ(key_event_payload(c.event).dump(), c.json);
}

// The recording loop over a real listener on the test display, as the
// recording commands set it up.
class KeyRecordingLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    state = KestuKeysState::create(app.app());
    // Must come before the loop starts, since the loop ends at once when it finds no managed
    // state.
    app.app().manage(state);
    auto listener = kestu_keys::start_listener(nullptr);
    ASSERT_TRUE(listener) << listener.error().message();
    {
      // The same lock that the loop takes when it reads the listener.
      std::lock_guard lock(state->recording_listener_mutex);
      state->recording_listener.emplace(std::move(*listener));
    }
    app.app().listen(kKeyRecordingEvent, [this](const desktop::Json& payload) {
      std::lock_guard lock(mutex);
      // A missing "hotkey_string" shows as "?", so it fails the comparison visibly. An empty one
      // leaves just " down" or " up".
      seen.push_back(payload.value("hotkey_string", "?") + (payload.value("is_key_down", false) ? " down" : " up"));
      cv.notify_all();
    });
    *state->running = true;
    // The flag is raised before the thread starts; otherwise the loop could see false on its first
    // check and end.
    loop = std::thread(key_recording_loop, app.app(), state->running);
  }
  void TearDown() override {
    *state->running = false;
    // A test may have joined the loop itself, and joining a second time would throw.
    if (loop.joinable()) loop.join();
  }

  // `count` is a total since SetUp, because the list is copied and not cleared. After five seconds
  // the test is marked failed and whatever has arrived is returned.
  std::vector<std::string> until(std::size_t count) {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return seen.size() >= count; })) << "events: " << seen.size();
    return seen;
  }

  desktop::test_support::HeadlessApp app;
  std::shared_ptr<KestuKeysState> state;
  std::thread loop;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> seen;
  kestu_keys::test_support::Typist user;
};

TEST_F(KeyRecordingLoop, EveryRawEventReachesThePagesAsTheCombinationGrows) {
  user.press(XK_Control_L);
  user.press(XK_Shift_R);
  user.tap(XK_k);
  user.release(XK_Shift_R);
  user.release(XK_Control_L);
  user.sync();
  // Four modifier changes and two events for k make six. A release reports what is still held:
  // letting go of shift gives "ctrl_left up", and the last release leaves an empty combination,
  // hence " up".
  EXPECT_EQ(until(6), (std::vector<std::string>{"ctrl_left down", "ctrl_left+shift_right down",
                                                "ctrl_left+shift_right+k down", "ctrl_left+shift_right+k up",
                                                "ctrl_left up", " up"}));
}

TEST_F(KeyRecordingLoop, EndsWhenTheFlagDropsOrTheStateIsGone) {
  // Flag dropped: the thread ends and later keys are not sent.
  *state->running = false;
  // Joining before the key is typed makes sure that no loop is left to take the event.
  loop.join();
  user.tap(XK_a);
  user.sync();
  // An event that should not come cannot be waited for, so a stray one gets 50 ms to show up, five
  // times the loop's idle nap.
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(seen.empty());
  }
  // A loop started after the application lost its hook state ends at once,
  // with the flag still up.
  desktop::test_support::HeadlessApp bare;
  // Nothing lowers this flag, so the join below can return only because the lookup in `bare` finds
  // no state. The last check confirms that the loop left the flag alone.
  auto flag = std::make_shared<std::atomic<bool>>(true);
  std::thread t(key_recording_loop, bare.app(), flag);
  t.join();
  EXPECT_TRUE(*flag);
}

}  // namespace
}  // namespace vellacor::shortcut
