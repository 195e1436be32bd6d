// The X11 global-shortcut service on the test display: a focused client that
// records the keys reaching it, a user typing through XTest, and another
// application that holds key grabs of its own.
#include "desktop/gtk/global_shortcut_x11.hpp"

#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "clipboard/testing/key_recorder.hpp"
#include "desktop/testing.hpp"
#include "kestu_keys/testing/typist.hpp"

namespace vellacor::desktop {
namespace {

using namespace std::chrono_literals;
using clipboard::test_support::KeyRecorder;
using kestu_keys::test_support::Typist;

// Another X client with passive grabs of its own.
class OtherApplication {
 public:
  OtherApplication() : c_(xcb_connect(nullptr, nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~OtherApplication() { xcb_disconnect(c_); }
  // True when the server granted the grab.
  bool grab(std::uint32_t keysym, std::uint16_t modifiers) {
    auto kc = keycode(keysym);
    xcb_generic_error_t* err = xcb_request_check(
        c_, xcb_grab_key_checked(c_, 0, root_, modifiers, kc, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    std::free(err);
    return err == nullptr;
  }
  void ungrab(std::uint32_t keysym, std::uint16_t modifiers) {
    xcb_ungrab_key(c_, keycode(keysym), root_, modifiers);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  // The modifier bits the server has on now (the lock states among them).
  std::uint16_t modifier_state() {
    auto* p = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr);
    std::uint16_t m = p ? p->mask : 0;
    std::free(p);
    return m;
  }

 private:
  std::uint8_t keycode(std::uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    auto* map = xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1), nullptr);
    std::uint8_t found = 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    for (int kc = setup->min_keycode; kc <= setup->max_keycode && !found; ++kc)
      if (syms[(kc - setup->min_keycode) * map->keysyms_per_keycode] == keysym) found = std::uint8_t(kc);
    std::free(map);
    return found;
  }
  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
};

// The server's keyboard mapping, changed the way a keymap tool changes it
// (the core request, which sends every client MappingNotify) and put back.
class Keymap {
 public:
  Keymap() : c_(xcb_connect(nullptr, nullptr)) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    min_ = setup->min_keycode;
    max_ = setup->max_keycode;
    auto* map = xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, min_, max_ - min_ + 1), nullptr);
    if (!map) return;
    per_ = map->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    original_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(map));
    std::free(map);
  }
  ~Keymap() {
    restore();
    xcb_disconnect(c_);
  }
  bool ok() const { return per_ > 0; }
  std::uint8_t keycode_of(std::uint32_t keysym) const {
    for (int kc = min_; kc <= max_; ++kc)
      if (at(kc, 0) == keysym) return std::uint8_t(kc);
    return 0;
  }
  std::uint8_t unused_keycode() const {
    for (int kc = max_; kc >= min_; --kc) {
      bool empty = true;
      for (int col = 0; col < per_; ++col) empty = empty && at(kc, col) == 0;
      if (empty) return std::uint8_t(kc);
    }
    return 0;
  }
  // `keysym` on every level of `keycode` (0: none).
  void set(std::uint8_t keycode, std::uint32_t keysym) {
    std::vector<xcb_keysym_t> row(std::size_t(per_), keysym);
    xcb_change_keyboard_mapping(c_, 1, keycode, std::uint8_t(per_), row.data());
    changed_.push_back(keycode);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  void restore() {
    for (auto kc : changed_)
      xcb_change_keyboard_mapping(c_, 1, kc, std::uint8_t(per_), &original_[std::size_t(kc - min_) * std::size_t(per_)]);
    changed_.clear();
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  xcb_keysym_t at(int kc, int col) const { return original_[std::size_t(kc - min_) * std::size_t(per_) + std::size_t(col)]; }
  xcb_connection_t* c_;
  int min_ = 0, max_ = 0, per_ = 0;
  std::vector<xcb_keysym_t> original_;
  std::vector<std::uint8_t> changed_;
};

class X11ShortcutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(recorder.error(), "");
    auto s = X11ShortcutService::connect(app.app());
    ASSERT_TRUE(s) << s.error();
    service = std::move(*s);
  }

  // Registers `text`; its handler writes "+<shortcut>" and "-<shortcut>".
  std::expected<void, std::string> add(std::string_view text) {
    auto shortcut = service->parse(text);
    EXPECT_TRUE(shortcut) << shortcut.error();
    if (!shortcut) return std::unexpected(shortcut.error());
    return service->register_shortcut(*shortcut, [this](const App& a, const GlobalShortcutService::Shortcut& fired,
                                                        bool pressed) {
      std::lock_guard lock(mutex);
      off_main = off_main || !a.is_main_thread();
      fired_.push_back((pressed ? "+" : "-") + service->render(fired));
      cv.notify_all();
    });
  }
  std::expected<void, std::string> remove(std::string_view text) { return service->unregister(*service->parse(text)); }

  void chord(std::initializer_list<std::uint32_t> keys) {
    for (auto k : keys) user.press(k);
    for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) user.release(*it);
    user.sync();
  }

  // What the handlers saw once `n` events have come (or 5 s passed).
  std::vector<std::string> fired(std::size_t n) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 5s, [&] { return fired_.size() >= n; });
    auto out = fired_;
    fired_.clear();
    return out;
  }

  // What the handlers saw once `last` came (or 5 s passed), a little later,
  // so that anything fired after it shows too.
  std::vector<std::string> fired_until(const std::string& last) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 5s, [&] { return std::ranges::find(fired_, last) != fired_.end(); });
    cv.wait_for(lock, 200ms, [] { return false; });
    auto out = fired_;
    fired_.clear();
    return out;
  }

  // Types a marker key and returns what reached the focused client before it.
  std::vector<std::string> recorded_up_to_marker() {
    user.tap(XK_z);
    EXPECT_TRUE(recorder.wait_until([&] {
      auto ev = recorder.events();
      return std::find(ev.begin(), ev.end(), "-z") != ev.end();
    }));
    auto ev = recorder.events();
    std::erase_if(ev, [](const std::string& s) { return s == "+z" || s == "-z"; });
    recorder.clear();
    return ev;
  }

  KeyRecorder recorder;
  Typist user;
  test_support::HeadlessApp app;
  std::shared_ptr<X11ShortcutService> service;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> fired_;
  bool off_main = false;
};

TEST_F(X11ShortcutTest, PressThenReleaseReachTheHandlerAndNotTheFocusedWindow) {
  ASSERT_TRUE(add("ctrl+shift+k"));
  chord({XK_Control_L, XK_Shift_L, XK_k});
  EXPECT_EQ(fired(2), (std::vector<std::string>{"+ctrl+shift+k", "-ctrl+shift+k"}));
  EXPECT_FALSE(off_main) << "handlers run on the main thread";
  EXPECT_EQ(recorded_up_to_marker(),
            (std::vector<std::string>{"+Control_L", "+Shift_L", "-Shift_L", "-Control_L"}));

  // Other modifiers make another combination, which reaches the window.
  chord({XK_Control_L, XK_k});
  EXPECT_EQ(recorded_up_to_marker(), (std::vector<std::string>{"+Control_L", "+k", "-k", "-Control_L"}));
  EXPECT_TRUE(fired(0).empty());
}

TEST_F(X11ShortcutTest, LitLockKeysDoNotStopAShortcut) {
  ASSERT_TRUE(add("ctrl+alt+j"));
  OtherApplication probe;
  const std::vector<std::vector<std::uint32_t>> locks = {{XK_Num_Lock}, {XK_Caps_Lock}, {XK_Num_Lock, XK_Caps_Lock}};
  for (const auto& lit : locks) {
    std::uint16_t before = probe.modifier_state();
    for (auto k : lit) user.tap(k);
    user.sync();
    ASSERT_NE(probe.modifier_state(), before) << "the lock key did not light";
    chord({XK_Control_L, XK_Alt_L, XK_j});
    EXPECT_EQ(fired(2), (std::vector<std::string>{"+ctrl+alt+j", "-ctrl+alt+j"})) << lit.size() << " lock(s) lit";
    for (auto k : lit) user.tap(k);
    user.sync();
    ASSERT_EQ(probe.modifier_state(), before);
  }
  auto reached = recorded_up_to_marker();
  EXPECT_EQ(std::ranges::count(reached, "+j"), 0) << "with a lit lock the key went to the focused window";
}

TEST_F(X11ShortcutTest, ACombinationHeldByAnotherApplicationIsRefused) {
  OtherApplication other;
  // Only under Num Lock: the plain grabs the service made first must go
  // again when the refusal comes.
  const std::uint16_t num_lock = XCB_MOD_MASK_2;
  ASSERT_TRUE(other.grab(XK_j, XCB_MOD_MASK_CONTROL | num_lock));
  auto refused = add("ctrl+j");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("BadAccess"), std::string::npos) << refused.error();
  EXPECT_FALSE(service->is_registered(*service->parse("ctrl+j")));
  other.ungrab(XK_j, XCB_MOD_MASK_CONTROL | num_lock);

  OtherApplication third;
  EXPECT_TRUE(third.grab(XK_j, XCB_MOD_MASK_CONTROL)) << "the refused registration left a grab behind";
  third.ungrab(XK_j, XCB_MOD_MASK_CONTROL);

  // Once the other application lets go, the combination can be had.
  ASSERT_TRUE(add("ctrl+j"));
  chord({XK_Control_L, XK_j});
  EXPECT_EQ(fired(2), (std::vector<std::string>{"+ctrl+j", "-ctrl+j"}));
}

TEST_F(X11ShortcutTest, AHeldShortcutFiresOnceNotPerAutoRepeat) {
  ASSERT_TRUE(add("ctrl+shift+l"));
  user.press(XK_Control_L);
  user.press(XK_Shift_L);
  user.press(XK_l);
  user.sync();
  // Long past the server's auto-repeat delay: a repeating key would have
  // pressed about twenty more times.
  std::this_thread::sleep_for(1500ms);
  user.release(XK_l);
  user.release(XK_Shift_L);
  user.release(XK_Control_L);
  user.sync();
  EXPECT_EQ(fired_until("-ctrl+shift+l"), (std::vector<std::string>{"+ctrl+shift+l", "-ctrl+shift+l"}));
}

TEST_F(X11ShortcutTest, AKeymapChangeMovesTheGrabToTheKeyThatNowMakesTheKeysym) {
  ASSERT_TRUE(add("ctrl+F9"));
  Keymap keymap;
  ASSERT_TRUE(keymap.ok());
  const auto before = keymap.keycode_of(XK_F9);
  const auto spare = keymap.unused_keycode();
  ASSERT_NE(before, 0) << "F9 is not on the keyboard";
  ASSERT_NE(spare, 0) << "no unused keycode";
  // As a keymap tool would: F9 moves to another key.
  keymap.set(spare, XK_F9);
  keymap.set(before, 0);

  // The typist finds F9 on its new key; the service grabs it there once the
  // change has reached it.
  bool fired_on_new_key = false;
  for (int attempt = 0; attempt < 50 && !fired_on_new_key; ++attempt) {
    chord({XK_Control_L, XK_F9});
    std::unique_lock lock(mutex);
    fired_on_new_key = cv.wait_for(lock, 100ms, [&] { return !fired_.empty(); });
  }
  keymap.restore();
  EXPECT_TRUE(fired_on_new_key) << "the shortcut was not grabbed again after the keymap changed";
  EXPECT_EQ(fired_until("-ctrl+f9"), (std::vector<std::string>{"+ctrl+f9", "-ctrl+f9"}));
}

TEST_F(X11ShortcutTest, UnregisterHandsTheKeysBackToTheFocusedWindow) {
  ASSERT_TRUE(add("super+F7"));
  EXPECT_FALSE(add("cmd+F7")) << "registered already";
  ASSERT_TRUE(remove("win+f7"));
  EXPECT_FALSE(remove("super+f7")) << "nothing left to unregister";

  chord({XK_Super_L, XK_F7});
  EXPECT_EQ(recorded_up_to_marker(), (std::vector<std::string>{"+Super_L", "+F7", "-F7", "-Super_L"}));
  EXPECT_TRUE(fired(0).empty());

  // A release still reaches the handler of a shortcut dropped while held.
  ASSERT_TRUE(add("super+F7"));
  user.press(XK_Super_L);
  user.press(XK_F7);
  user.sync();
  EXPECT_EQ(fired(1), (std::vector<std::string>{"+super+f7"}));
  ASSERT_TRUE(remove("super+F7"));
  user.release(XK_F7);
  user.release(XK_Super_L);
  user.sync();
  EXPECT_EQ(fired(1), (std::vector<std::string>{"-super+f7"}));
}

}  // namespace
}  // namespace vellacor::desktop
