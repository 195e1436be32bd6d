#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <xcb/xproto.h>

#include <algorithm>
#include <string>
#include <vector>

#include "clipboard/testing/key_recorder.hpp"
#include "core/log.hpp"
#include "kestu_keys/listener.hpp"
#include "kestu_keys/testing/typist.hpp"

namespace vellacor::kestu_keys {
namespace {

using namespace std::chrono_literals;
using clipboard::test_support::KeyRecorder;
using test_support::Typist;

// A focused client that records the keys reaching it, a hook, and a user.
class HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(recorder.error(), "");
    auto m = HotkeyManager::create();
    ASSERT_TRUE(m) << m.error().message();
    manager = std::move(*m);
  }

  HotkeyId add(std::string_view text) {
    auto id = manager->register_hotkey(*Hotkey::parse(text));
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(HotkeyId{});
  }

  std::vector<HotkeyEvent> events_until(std::size_t n) {
    std::vector<HotkeyEvent> out;
    while (out.size() < n)
      if (auto e = manager->recv_timeout(5s))
        out.push_back(*e);
      else
        break;
    return out;
  }

  // Types a marker key and waits for the recorder to see it: every key sent
  // before it has reached the recorder by then, unless it was kept away.
  std::vector<std::string> recorded_up_to_marker() {
    user.tap(XK_z);
    EXPECT_TRUE(recorder.wait_until([&] {
      auto ev = recorder.events();
      return std::find(ev.begin(), ev.end(), "-z") != ev.end();
    }));
    auto ev = recorder.events();
    ev.erase(std::remove_if(ev.begin(), ev.end(), [](const std::string& s) { return s == "+z" || s == "-z"; }),
             ev.end());
    recorder.clear();
    return ev;
  }

  // Nothing more arrives from the hook for events already sent.
  void expect_no_more_events() {
    recorded_up_to_marker();
    EXPECT_EQ(manager->recv_timeout(150ms), std::nullopt);
  }

  KeyRecorder recorder;
  Typist user;
  std::unique_ptr<HotkeyManager> manager;
};

TEST_F(HookTest, RegisteredCombinationFiresOnceAndIsKeptFromTheFocusedClient) {
  HotkeyId id = add("ctrl+a");
  user.press(XK_Control_L);
  user.press(XK_a);
  user.release(XK_a);
  user.release(XK_Control_L);
  EXPECT_EQ(events_until(2), (std::vector<HotkeyEvent>{{id, HotkeyState::Pressed}, {id, HotkeyState::Released}}));
  EXPECT_EQ(recorded_up_to_marker(), (std::vector<std::string>{"+Control_L", "-Control_L"}));
  EXPECT_EQ(manager->try_recv(), std::nullopt);

  // The key alone, or with another modifier held too, belongs to the client.
  user.tap(XK_a);
  user.press(XK_Control_L);
  user.press(XK_Shift_L);
  user.tap(XK_a);
  user.release(XK_Shift_L);
  user.release(XK_Control_L);
  EXPECT_EQ(recorded_up_to_marker(), (std::vector<std::string>{"+a", "-a", "+Control_L", "+Shift_L", "+a", "-a",
                                                               "-Shift_L", "-Control_L"}));
  EXPECT_EQ(manager->try_recv(), std::nullopt);
}

// A window manager binds Alt+Escape (openbox does by default). The cancel
// key alone still belongs to the hotkey, whatever lock is on, and the
// focused client never sees it.
TEST_F(HookTest, AnotherClientsCombinationOfTheKeyLeavesTheRestToTheHotkey) {
  log::Capture capture;
  Typist window_manager;
  window_manager.grab_key(XK_Escape, XCB_MOD_MASK_1);
  HotkeyId id = add("escape");
  for (std::uint32_t lock : {0u, std::uint32_t(XK_Caps_Lock), std::uint32_t(XK_Num_Lock)}) {
    SCOPED_TRACE(lock);
    if (lock) user.tap(lock);
    user.tap(XK_Escape);
    EXPECT_EQ(events_until(2), (std::vector<HotkeyEvent>{{id, HotkeyState::Pressed}, {id, HotkeyState::Released}}));
    if (lock) user.tap(lock);
    auto seen = recorded_up_to_marker();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "+Escape"), 0) << testing::PrintToString(seen);
  }
  EXPECT_FALSE(capture.contains(log::Level::warn, "cannot grab keycode"));
}

TEST_F(HookTest, SidesOfModifiers) {
  HotkeyId generic = add("ctrl+b");
  HotkeyId left = add("lctrl+c");
  // Right control: the generic modifier matches, the left-only one does not.
  user.press(XK_Control_R);
  user.tap(XK_b);
  user.tap(XK_c);
  user.release(XK_Control_R);
  EXPECT_EQ(events_until(2),
            (std::vector<HotkeyEvent>{{generic, HotkeyState::Pressed}, {generic, HotkeyState::Released}}));
  EXPECT_EQ(recorded_up_to_marker(), (std::vector<std::string>{"+Control_R", "+c", "-c", "-Control_R"}));
  user.press(XK_Control_L);
  user.tap(XK_c);
  user.release(XK_Control_L);
  EXPECT_EQ(events_until(2), (std::vector<HotkeyEvent>{{left, HotkeyState::Pressed}, {left, HotkeyState::Released}}));
  expect_no_more_events();
}

TEST_F(HookTest, ModifierOnlyHotkey) {
  HotkeyId id = add("rshift");
  user.press(XK_Shift_R);
  EXPECT_EQ(events_until(1), (std::vector<HotkeyEvent>{{id, HotkeyState::Pressed}}));
  user.release(XK_Shift_R);
  EXPECT_EQ(events_until(1), (std::vector<HotkeyEvent>{{id, HotkeyState::Released}}));
  // Its press was kept from the client, its release is not. The left shift
  // is another key: it passes and fires nothing.
  user.tap(XK_Shift_L);
  EXPECT_EQ(recorded_up_to_marker(), (std::vector<std::string>{"-Shift_R", "+Shift_L", "-Shift_L"}));
  EXPECT_EQ(manager->try_recv(), std::nullopt);
}

TEST_F(HookTest, HeldModifierOnlyHotkeyLeavesOtherKeysToTheFocusedClient) {
  HotkeyId id = add("rctrl");
  user.press(XK_Control_R);
  EXPECT_EQ(events_until(1), (std::vector<HotkeyEvent>{{id, HotkeyState::Pressed}}));
  user.tap(XK_c);
  user.tap(XK_F5);
  EXPECT_EQ(recorded_up_to_marker(), (std::vector<std::string>{"+c", "-c", "+F5", "-F5"}));
  user.release(XK_Control_R);
  EXPECT_EQ(events_until(1), (std::vector<HotkeyEvent>{{id, HotkeyState::Released}}));
  // Its release is not kept from the client, and the keyboard is free after it.
  user.tap(XK_a);
  EXPECT_EQ(recorded_up_to_marker(), (std::vector<std::string>{"-Control_R", "+a", "-a"}));
  EXPECT_EQ(manager->try_recv(), std::nullopt);
}

TEST_F(HookTest, ReleasingAModifierOfTheCombinationReleasesIt) {
  HotkeyId id = add("alt+shift+space");
  user.press(XK_Alt_L);
  user.press(XK_Shift_L);
  user.press(XK_space);
  EXPECT_EQ(events_until(1), (std::vector<HotkeyEvent>{{id, HotkeyState::Pressed}}));
  user.release(XK_Alt_L);
  EXPECT_EQ(events_until(1), (std::vector<HotkeyEvent>{{id, HotkeyState::Released}}));
  user.release(XK_space);
  user.release(XK_Shift_L);
  expect_no_more_events();
}

TEST_F(HookTest, RegistrationIdsAndUnregistering) {
  HotkeyId first = add("ctrl+a");
  auto again = manager->register_hotkey(*Hotkey::parse("Ctrl+A"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Hotkey already registered: Ctrl+A (id: HotkeyId(0))");
  EXPECT_EQ(first, HotkeyId{0});
  HotkeyId second = add("ctrl+d");
  EXPECT_EQ(second, HotkeyId{1});
  ASSERT_TRUE(manager->unregister(first));
  auto missing = manager->unregister(first);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Hotkey with id HotkeyId(0) not found");
  EXPECT_EQ(add("ctrl+a"), HotkeyId{2});  // ids are never reused

  // Unregistered: the combination reaches the client and fires nothing.
  ASSERT_TRUE(manager->unregister(HotkeyId{2}));
  user.press(XK_Control_L);
  user.tap(XK_a);
  user.release(XK_Control_L);
  EXPECT_EQ(recorded_up_to_marker(), (std::vector<std::string>{"+Control_L", "+a", "-a", "-Control_L"}));
  EXPECT_EQ(manager->try_recv(), std::nullopt);
}

TEST_F(HookTest, UnregisteringWhileHeldSendsNoRelease) {
  HotkeyId id = add("ctrl+e");
  user.press(XK_Control_L);
  user.press(XK_e);
  EXPECT_EQ(events_until(1), (std::vector<HotkeyEvent>{{id, HotkeyState::Pressed}}));
  ASSERT_TRUE(manager->unregister(id));
  user.release(XK_e);
  user.release(XK_Control_L);
  expect_no_more_events();
}

TEST(Listener, RawEventsOfKeysAndButtons) {
  KeyRecorder recorder;
  ASSERT_EQ(recorder.error(), "");
  auto listener = start_listener(nullptr);
  ASSERT_TRUE(listener) << listener.error().message();
  Typist user;
  user.press(XK_Control_R);
  user.tap(XK_F5);
  user.button(1, true);
  user.button(1, false);
  user.release(XK_Control_R);
  user.button(2, true);
  user.button(1, true);  // no modifier: not reported
  user.button(1, false);
  user.button(2, false);
  std::vector<KeyEvent> got;
  while (got.size() < 8) {
    auto e = listener->recv_timeout(5s);
    if (!e) break;
    got.push_back(*e);
  }
  using namespace mods;
  EXPECT_EQ(got, (std::vector<KeyEvent>{{CTRL_RIGHT, CTRL_RIGHT, true, std::nullopt},
                                        {std::nullopt, CTRL_RIGHT, true, Key::F5},
                                        {std::nullopt, CTRL_RIGHT, false, Key::F5},
                                        {std::nullopt, CTRL_RIGHT, true, Key::MouseLeft},
                                        {std::nullopt, CTRL_RIGHT, false, Key::MouseLeft},
                                        {CTRL_RIGHT, 0, false, std::nullopt},
                                        {std::nullopt, 0, true, Key::MouseMiddle},
                                        {std::nullopt, 0, false, Key::MouseMiddle}}));
  // A bare listener keeps nothing from the client.
  user.tap(XK_z);
  EXPECT_TRUE(recorder.wait_until([&] {
    auto ev = recorder.events();
    return std::find(ev.begin(), ev.end(), "-z") != ev.end();
  }));
  auto ev = recorder.events();
  EXPECT_NE(std::find(ev.begin(), ev.end(), "+F5"), ev.end());
}

}  // namespace
}  // namespace vellacor::kestu_keys
