// Switching the keyboard implementation with both implementations real: the
// desktop layer's X11 shortcut service and the native keyboard hook, on the
// test display, with a focused client and a user typing through XTest.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>

#include "clipboard/testing/key_recorder.hpp"
#include "commands/table.hpp"
#include "core/log.hpp"
#include "desktop/gtk/global_shortcut_x11.hpp"
#include "desktop/testing.hpp"
#include "kestu_keys/testing/typist.hpp"
#include "settings/settings.hpp"
#include "settings/testing.hpp"
#include "shortcut/kestu_keys_state.hpp"
#include "shortcut/shortcuts.hpp"
#include "transcription_coordinator/testing.hpp"

using namespace vellacor;
using namespace std::chrono_literals;
using commands::Json;
using settings::AppSettings;
using settings::KeyboardImplementation;

namespace {

// Each test drives the real path: synthetic keys go to the X server, the active implementation
// catches them, and the recording coordinator notes what it was told. The focused recorder window
// shows which keys slipped through.
class KeyboardSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(recorder_.error(), "");
    ASSERT_TRUE(app().create_window({.label = "main", .visible = false}));
    auto service = desktop::X11ShortcutService::connect(app());
    ASSERT_TRUE(service) << service.error();
    service_ = *service;
    // The type is spelled out so that the service is registered under its interface, which is what
    // a lookup asks for. The fixture keeps the concrete pointer to query registrations itself. The
    // coordinator is registered in the same way.
    app().manage<desktop::GlobalShortcutService>(service_);
    app().manage<transcription_coordinator::TranscriptionCoordinator>(coordinator_);
    shortcut::install(app());
    settings::update_settings([](AppSettings& s) {
      // The second binding is registered only while post-processing is on, so tests that expect
      // both to fire need this set.
      s.post_process_enabled = true;
      s.bindings["transcribe"].current_binding = "ctrl+alt+k";
      s.bindings["transcribe_with_post_process"].current_binding = "ctrl+alt+j";
    });
  }

  desktop::App app() const { return h_.app(); }
  std::pair<bool, Json> call(const std::string& name, Json args = Json::object()) {
    return h_.backend().call("main", name, std::move(args)).get();
  }
  std::pair<bool, Json> switch_to(const std::string& implementation) {
    return call("change_keyboard_implementation_setting", {{"implementation", implementation}});
  }

  // Presses and releases ctrl+alt+<key>; returns what the coordinator got for
  // it ("<binding> pressed=<bool>"), and what of the key the focused window got.
  std::pair<std::vector<std::string>, long> fire(std::uint32_t key) {
    // Events pile up over the whole test, so this position marks where the ones for this key press
    // begin.
    const auto before = coordinator_->events().size();
    // Modifiers go down first and come up last, so the combination is complete for as long as the
    // key itself is held.
    for (std::uint32_t k : {std::uint32_t(XK_Control_L), std::uint32_t(XK_Alt_L), key}) user_.press(k);
    for (std::uint32_t k : {key, std::uint32_t(XK_Alt_L), std::uint32_t(XK_Control_L)}) user_.release(k);
    user_.sync();
    // One press and one release are expected. A time-out is not checked here: missing events leave
    // a shorter list, which the caller's comparison then reports.
    coordinator_->wait_for(before + 2, 5s);
    std::vector<std::string> got;
    auto events = coordinator_->events();
    for (auto i = before; i < events.size(); ++i) {
      // "input <binding> <shortcut text> pressed=<b> ptt=<b>"
      const auto& e = events[i];
      // The prefix "input " is 6 characters long, so the binding starts at 6. For "input
      // transcribe ctrl+alt+k pressed=true ptt=false" the next space is at 16, which yields
      // "transcribe", and the entry becomes "transcribe pressed=true".
      auto id_end = e.find(' ', 6);
      auto pressed = e.find("pressed=");
      got.push_back(e.substr(6, id_end - 6) + " " + e.substr(pressed, e.find(' ', pressed) - pressed));
    }
    // A marker key: everything typed before it has reached the window.
    user_.tap(XK_z);
    EXPECT_TRUE(recorder_.wait_until([&] { return std::ranges::count(recorder_.events(), "-z") > 0; }));
    // Counts presses of the letter that the window saw; 0 means the shortcut swallowed it. Every
    // key other than k is counted as j, so only these two may be passed in.
    auto reached = std::ranges::count(recorder_.events(), std::string("+") + (key == XK_k ? "k" : "j"));
    // Clearing also drops this call's marker; otherwise the next call would find an old "-z" and
    // stop waiting too early.
    recorder_.clear();
    return {got, reached};
  }

  void expect_both_bindings_fire(const std::string& when) {
    // Each combination must give exactly one press and one release, in that order, and let nothing
    // through to the window. A binding held by both implementations at once could show up here as
    // doubled events.
    EXPECT_EQ(fire(XK_k), std::pair(std::vector<std::string>{"transcribe pressed=true", "transcribe pressed=false"},
                                    0L))
        << when;
    EXPECT_EQ(fire(XK_j), std::pair(std::vector<std::string>{"transcribe_with_post_process pressed=true",
                                                             "transcribe_with_post_process pressed=false"},
                                    0L))
        << when;
  }

  // Asks the desktop service only, so the answer is false for a combination that the hook serves.
  // The parse result is dereferenced unchecked, so the text must be a valid shortcut.
  bool framework_holds(std::string_view text) { return service_->is_registered(*service_->parse(text)); }

  clipboard::test_support::KeyRecorder recorder_;
  kestu_keys::test_support::Typist user_;
  settings::test_support::ScopedSettingsStore settings_;
  commands::CommandTable table_ = commands::build_command_table();
  std::shared_ptr<transcription_coordinator::testing::RecordingCoordinator> coordinator_ =
      std::make_shared<transcription_coordinator::testing::RecordingCoordinator>();
  std::shared_ptr<desktop::X11ShortcutService> service_;
  // Declared last and so destroyed first: its handler uses table_ through this, and the table must
  // still exist while the app can dispatch calls.
  desktop::test_support::HeadlessApp h_{[this](desktop::AppBuilder& b) {
    b.invoke_handler([this](desktop::CommandRequest& r) { return table_.dispatch(r); });
  }};
};

// Another application's grab that the X server keeps for it.
class HeldElsewhere {
 public:
  // Opens a connection of its own, because the X server refuses a grab only when a different
  // client holds the same key and modifiers.
  HeldElsewhere(std::uint32_t keysym, std::uint16_t modifiers) : c_(xcb_connect(nullptr, nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    const xcb_setup_t* setup = xcb_get_setup(c_);
    auto* map = xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1), nullptr);
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    // The table holds keysyms_per_keycode entries for each key code, starting at min_keycode. With
    // a minimum of 8 and 7 entries per code, code 10 starts at index 14. Only the first entry, the
    // unshifted symbol, is compared, and the first match ends the loop.
    for (int kc = setup->min_keycode; kc <= setup->max_keycode && !keycode_; ++kc)
      if (syms[(kc - setup->min_keycode) * map->keysyms_per_keycode] == keysym) keycode_ = std::uint8_t(kc);
    std::free(map);
    // The checked form waits for the server's verdict, so held() is final once the constructor
    // returns. A null error means the grab was granted.
    auto* err = xcb_request_check(
        c_, xcb_grab_key_checked(c_, 0, root_, modifiers, keycode_, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    held_ = err == nullptr;
    std::free(err);
  }
  // Disconnecting releases the grab, so a temporary object serves as a probe: it tests whether a
  // combination is free and gives it back at once.
  ~HeldElsewhere() { xcb_disconnect(c_); }
  bool held() const { return held_; }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
  std::uint8_t keycode_ = 0;
  bool held_ = false;
};

// The reply of a switch that could carry over every binding, with nothing listed as reset.
const Json kSwitched = Json({{"success", true}, {"reset_bindings", Json::array()}});

TEST_F(KeyboardSwitchTest, BackAndForthKeepsEveryBindingWorking) {
  // The implementation is stored before initialize_shortcuts runs, so that the framework is the
  // one that starts up.
  settings::update_settings([](AppSettings& s) { s.keyboard_implementation = KeyboardImplementation::framework; });
  ASSERT_TRUE(call("initialize_shortcuts").first);
  ASSERT_TRUE(framework_holds("ctrl+alt+k"));
  expect_both_bindings_fire("framework at start-up");

  // This build names no remote service, so there is no chat panel: its
  // combination stays free for other applications through every switch.
  auto chat_combination_free = [] { return HeldElsewhere(XK_space, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1).held(); };
  EXPECT_TRUE(chat_combination_free()) << "framework at start-up";

  for (int round = 0; round < 2; ++round) {
    // The first switch starts the hook; the second finds it running.
    EXPECT_EQ(switch_to("kestu_keys"), std::pair(true, kSwitched));
    // The service must have let go of its combinations, not merely stopped being the chosen
    // implementation.
    EXPECT_FALSE(framework_holds("ctrl+alt+k"));
    expect_both_bindings_fire("hook, round " + std::to_string(round));
    EXPECT_TRUE(chat_combination_free()) << "hook, round " << round;

    EXPECT_EQ(switch_to("framework"), std::pair(true, kSwitched));
    EXPECT_TRUE(framework_holds("ctrl+alt+j"));
    expect_both_bindings_fire("framework, round " + std::to_string(round));
    EXPECT_TRUE(chat_combination_free()) << "framework, round " << round;
  }
}

TEST_F(KeyboardSwitchTest, ASwitchThatCannotRegisterABindingIsUndoneAndSaysWhy) {
  // Starts on the hook with post-processing off, which leaves ctrl+alt+j unregistered so that the
  // other client can take it first.
  settings::update_settings([](AppSettings& s) {
    s.keyboard_implementation = KeyboardImplementation::kestu_keys;
    s.post_process_enabled = false;
  });
  ASSERT_TRUE(call("initialize_shortcuts").first);
  ASSERT_NE(shortcut::lookup_kestu_keys_state(app()), nullptr);
  // Another application takes ctrl+alt+j before the hook is asked for it.
  HeldElsewhere other(XK_j, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1);
  ASSERT_TRUE(other.held());
  settings::update_settings([](AppSettings& s) { s.post_process_enabled = true; });
  // The hook accepts ctrl+alt+j despite the other client's grab, so the conflict appears only when
  // the switch asks the X server for the same combination.
  ASSERT_TRUE(call("resume_binding", {{"id", "transcribe_with_post_process"}}).first);

  log::Capture logs;
  auto [success, reply] = switch_to("framework");
  ASSERT_FALSE(success) << reply.dump();
  const auto text = reply.get<std::string>();
  // Searching backwards from position 0 can match only at the start, so this checks the prefix.
  EXPECT_EQ(text.rfind("Failed to register shortcut with Framework: 'transcribe_with_post_process' (", 0), 0u) << text;
  // BadAccess is the X error for a key that another client has already grabbed; the reply must
  // pass this cause on.
  EXPECT_NE(text.find("BadAccess"), std::string::npos) << text;
  EXPECT_NE(text.find("The keyboard implementation stays KestuKeys."), std::string::npos) << text;
  EXPECT_FALSE(logs.contains(log::Level::info, "Keyboard implementation switched to"));

  // Nothing changed for the user: the hook serves every binding, and what
  // the service had taken before the failure is given back.
  EXPECT_EQ(settings::get_settings().keyboard_implementation, KeyboardImplementation::kestu_keys);
  // The stored setting and the answer given to pages must agree after the switch is undone.
  EXPECT_EQ(call("get_keyboard_implementation").second, "kestu_keys");
  for (auto text : {"ctrl+alt+k", "ctrl+alt+space", "ctrl+alt+j"}) EXPECT_FALSE(framework_holds(text)) << text;
  EXPECT_TRUE(HeldElsewhere(XK_space, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1).held())
      << "the undone switch took the chat combination without a chat panel";
  // Only ctrl+alt+k is fired, since the other client still holds its grab on ctrl+alt+j. A single
  // press and release shows that the hook is working again and that the service kept no second
  // registration.
  EXPECT_EQ(fire(XK_k), std::pair(std::vector<std::string>{"transcribe pressed=true", "transcribe pressed=false"},
                                  0L));
}

}  // namespace
