#include "shortcut/kestu_keys_state.hpp"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "desktop/testing.hpp"
#include "kestu_keys/testing/typist.hpp"
#include "overlay/cancel_shortcut.hpp"
#include "remote_stt/config.hpp"
#include "settings/store.hpp"
#include "settings/testing.hpp"
#include "shortcut/shortcuts.hpp"
#include <thread>

namespace vellacor::shortcut {
namespace {

using namespace std::chrono_literals;
using kestu_keys::test_support::Typist;

struct Fired {
  std::string binding, hotkey;
  bool pressed;
  bool operator==(const Fired&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Fired& f) {
    return os << f.binding << "/" << f.hotkey << (f.pressed ? "+" : "-");
  }
};

// The manager thread on the real display, with its shortcut events recorded
// and its clock in the test's hand.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = KestuKeysState::create(
        app.app(), {.on_event =
                        [this](const desktop::App&, std::string_view b, std::string_view h, bool p) {
                          std::lock_guard lock(mutex);
                          fired.push_back({std::string(b), std::string(h), p});
                          cv.notify_all();
                        },
                    .clock = [this] { return std::chrono::steady_clock::time_point(now.load()); }});
  }

  void add(std::string id, std::string text) {
    auto r = state->register_binding({id, id, "", text, text});
    ASSERT_TRUE(r) << r.error();
  }

  // Waits for the event, then returns everything fired so far and forgets it.
  std::vector<Fired> until(const Fired& last) {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return std::find(fired.begin(), fired.end(), last) != fired.end(); }))
        << "never fired: " << last;
    return std::exchange(fired, {});
  }

  void advance(std::chrono::milliseconds d) { now = now.load() + d; }

  desktop::test_support::HeadlessApp app;
  std::atomic<std::chrono::steady_clock::duration> now{std::chrono::hours(1)};
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Fired> fired;
  std::shared_ptr<KestuKeysState> state;
  Typist user;
};

TEST_F(ManagerTest, BindingsFireWithTheirTextAndCommandsAnswer) {
  add("transcribe", "Ctrl+A");
  user.press(XK_Control_L);
  user.tap(XK_a);
  user.release(XK_Control_L);
  EXPECT_EQ(until({"transcribe", "Ctrl+A", false}),
            (std::vector<Fired>{{"transcribe", "Ctrl+A", true}, {"transcribe", "Ctrl+A", false}}));

  auto bad = state->register_binding({"x", "x", "", "ctrl+foo", "ctrl+foo"});
  EXPECT_EQ(bad, std::unexpected(std::string("Failed to parse hotkey 'ctrl+foo': Unknown key: foo")));
  auto twice = state->register_binding({"other", "other", "", "ctrl+a", "ctrl+a"});
  EXPECT_EQ(twice, std::unexpected(std::string(
                       "Failed to register hotkey: Hotkey already registered: Ctrl+A (id: HotkeyId(0))")));
  EXPECT_TRUE(state->unregister("never-registered"));

  // Unregistered: the combination fires nothing; a marker proves the order.
  ASSERT_TRUE(state->unregister("transcribe"));
  add("marker", "f9");
  user.press(XK_Control_L);
  user.tap(XK_a);
  user.release(XK_Control_L);
  user.tap(XK_F9);
  EXPECT_EQ(until({"marker", "f9", false}), (std::vector<Fired>{{"marker", "f9", true}, {"marker", "f9", false}}));
}

TEST_F(ManagerTest, ModifierOnlyHotkeyWithoutLongerCombinationFiresAtOnce) {
  add("solo", "lshift");
  user.press(XK_Shift_L);  // the clock never moves: no hold-back involved
  EXPECT_EQ(until({"solo", "lshift", true}), (std::vector<Fired>{{"solo", "lshift", true}}));
  user.release(XK_Shift_L);
  EXPECT_EQ(until({"solo", "lshift", false}), (std::vector<Fired>{{"solo", "lshift", false}}));
}

TEST_F(ManagerTest, ModifierOnlyPressIsHeldBackWhileALongerCombinationCanFollow) {
  add("mod", "rshift");
  add("combo", "rshift+a");
  add("other", "rshift+lctrl+f9");

  // Quick tap: press and release together, at the release.
  {
    log::Capture logs;
    user.tap(XK_Shift_R);
    EXPECT_EQ(until({"mod", "rshift", false}), (std::vector<Fired>{{"mod", "rshift", true}, {"mod", "rshift", false}}));
    EXPECT_TRUE(logs.contains(log::Level::debug, "Dispatching modifier-only hotkey on release: binding=mod"));
  }

  // The longer combination follows: the modifier fires neither press nor release.
  user.press(XK_Shift_R);
  user.tap(XK_a);
  user.release(XK_Shift_R);
  user.tap(XK_F9);  // no binding: only flushes the order of events
  add("marker", "f10");
  user.tap(XK_F10);
  EXPECT_EQ(until({"marker", "f10", false}), (std::vector<Fired>{{"combo", "rshift+a", true},
                                                                 {"combo", "rshift+a", false},
                                                                 {"marker", "f10", true},
                                                                 {"marker", "f10", false}}));

  // Held: a combination of other modifiers fires and leaves the press held;
  // the deadline passing dispatches it, the release comes on its own.
  user.press(XK_Shift_R);
  user.press(XK_Control_L);
  user.tap(XK_F9);
  EXPECT_EQ(until({"other", "rshift+lctrl+f9", false}),
            (std::vector<Fired>{{"other", "rshift+lctrl+f9", true}, {"other", "rshift+lctrl+f9", false}}));
  // Real time passes first, long enough for the thread to use up any wake-up
  // left from the keys and to settle in its wait: only a wait that looks at the
  // clock again by itself sees the deadline pass. The deadline is the test's
  // clock, so the real time alone fires nothing.
  std::this_thread::sleep_for(3 * kModifierOnlyHoldBack);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(fired, std::vector<Fired>{}) << "fired before its deadline";
  }
  advance(kModifierOnlyHoldBack);
  EXPECT_EQ(until({"mod", "rshift", true}), (std::vector<Fired>{{"mod", "rshift", true}}));
  user.release(XK_Control_L);  // a modifier going up releases a modifier-only hotkey
  EXPECT_EQ(until({"mod", "rshift", false}), (std::vector<Fired>{{"mod", "rshift", false}}));
  user.release(XK_Shift_R);
}

TEST(ManagerWithoutHook, CommandsFailOnceTheThreadHasEnded) {
  const char* display = std::getenv("DISPLAY");
  std::string saved = display ? display : "";
  ::setenv("DISPLAY", ":4711", 1);  // nothing listens there
  desktop::test_support::HeadlessApp app;
  log::Capture logs;
  auto state = KestuKeysState::create(app.app(), {.on_event = [](auto&&...) {}, .clock = {}});
  settings::ShortcutBinding b{"transcribe", "", "", "ctrl+a", "ctrl+a"};
  auto first = state->register_binding(b);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error() == "Failed to receive register response" ||
              first.error() == "Failed to send register command")
      << first.error();
  EXPECT_EQ(state->register_binding(b), std::unexpected(std::string("Failed to send register command")));
  EXPECT_EQ(state->unregister("transcribe"), std::unexpected(std::string("Failed to send unregister command")));
  EXPECT_TRUE(logs.contains(log::Level::error, "Failed to create HotkeyManager: Failed to create event tap: "));
  if (display)
    ::setenv("DISPLAY", saved.c_str(), 1);
  else
    ::unsetenv("DISPLAY");
}

// Waits for a log line from another thread.
bool logged(const log::Capture& logs, log::Level level, std::string_view needle) {
  for (int i = 0; i < 500; ++i) {
    if (logs.contains(level, needle)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(StartUp, NativeHookRegistersTheStartUpSetOnce) {
  settings::test_support::ScopedSettingsStore store;
  settings::update_settings([](settings::AppSettings& s) {
    s.keyboard_implementation = settings::KeyboardImplementation::kestu_keys;
    s.post_process_enabled = false;
    s.bindings["toggle_chat"].current_binding = "ctrl+f8";
    s.bindings["test"] = {"test", "", "", "ctrl+f11", "ctrl+f11"};
  });
  desktop::test_support::HeadlessApp app;
  install(app.app());
  app.app().manage(std::make_shared<remote_stt::RemoteServiceConfig>(
      remote_stt::RemoteServiceConfig{"ws://127.0.0.1:9/api/ws/audio", "http://127.0.0.1:9"}));
  ASSERT_TRUE(init_kestu_keys_shortcuts(app.app()));
  auto state = lookup_kestu_keys_state(app.app());
  ASSERT_TRUE(state);
  auto probe = [&](std::string text) {
    auto r = state->register_binding({"probe", "", "", text, text});
    if (r) (void)state->unregister("probe");
    return r ? std::string("free") : r.error();
  };
  // Bindings go in the map's order: toggle_chat, then transcribe.
  EXPECT_EQ(probe("ctrl+f8"), "Failed to register hotkey: Hotkey already registered: Ctrl+F8 (id: HotkeyId(0))");
  EXPECT_EQ(probe("fn"), "Failed to register hotkey: Hotkey already registered: Fn (id: HotkeyId(1))");
  EXPECT_EQ(probe("ctrl+option+space"), "free");  // the stored combination replaced it
  EXPECT_EQ(probe("ctrl+f11"), "free");           // not a default binding
  EXPECT_EQ(probe("escape"), "free");             // cancel waits for a dictation

  // A second start-up keeps the registered state and its registrations.
  ASSERT_TRUE(init_kestu_keys_shortcuts(app.app()));
  EXPECT_EQ(lookup_kestu_keys_state(app.app()), state);
  EXPECT_EQ(probe("fn"), "Failed to register hotkey: Hotkey already registered: Fn (id: HotkeyId(1))");

  // The cancel binding comes and goes with the dictation.
  log::Capture logs;
  overlay::register_cancel_shortcut(app.app());
  ASSERT_TRUE(logged(logs, log::Level::debug, "Registered kestu-keys shortcut: cancel -> Hotkey"));
  EXPECT_EQ(probe("esc"), "Failed to register hotkey: Hotkey already registered: Escape (id: HotkeyId(5))");
  overlay::unregister_cancel_shortcut(app.app());
  ASSERT_TRUE(logged(logs, log::Level::debug, "Unregistered kestu-keys shortcut: cancel"));
  EXPECT_EQ(probe("escape"), "free");
}


TEST(Release, LastReferenceDroppedInsideTheManagersOwnDispatch) {
  // An event handler that ends the application drops the last reference on
  // the manager thread itself.
  desktop::test_support::HeadlessApp app;
  log::Capture logs;
  std::mutex mutex;
  std::shared_ptr<KestuKeysState> state;
  std::atomic<bool> dropped{false};
  auto created = KestuKeysState::create(app.app(), {.on_event =
                                                        [&](auto&&...) {
                                                          std::shared_ptr<KestuKeysState> last;
                                                          {
                                                            std::lock_guard lock(mutex);
                                                            last = std::move(state);
                                                          }
                                                          if (last) dropped = true;
                                                        },
                                                    .clock = {}});
  ASSERT_TRUE(created->register_binding({"t", "t", "", "f9", "f9"}));
  {
    std::lock_guard lock(mutex);
    state = std::move(created);
  }
  Typist user;
  user.tap(XK_F9);
  EXPECT_TRUE(logged(logs, log::Level::info, "kestu-keys manager thread stopped"));
  EXPECT_TRUE(dropped);
}

}  // namespace
}  // namespace vellacor::shortcut
