// The binding, keyboard-implementation and key-recording commands through the
// dispatcher, with the framework's service stood in for and the native
// keyboard hook on the test display.
#include "commands/bindings.hpp"

#include <X11/keysym.h>

#include <condition_variable>
#include <cstdlib>

#include "commands/command_fixture_test.hpp"
#include "core/log.hpp"
#include "kestu_keys/testing/typist.hpp"
#include "remote_stt/config.hpp"
#include "shortcut/kestu_keys_state.hpp"
#include "shortcut/key_recording.hpp"

using namespace vellacor;
using namespace std::chrono_literals;
using commands::Json;
using settings::AppSettings;
using settings::KeyboardImplementation;

namespace {

const std::string kMainKeyError =
    "Desktop shortcuts must include a main key (letter, number, F-key, etc.) in addition to modifiers";

class BindingCommandsTest : public commands::testing::CommandFixture {
 protected:
  // A build with a remote service: every default binding, the chat one
  // included, is registered.
  explicit BindingCommandsTest(bool remote_service = true) {
    if (remote_service)
      app().manage(std::make_shared<remote_stt::RemoteServiceConfig>(
          remote_stt::remote_service_config_for_host("127.0.0.1:9")));
    use(KeyboardImplementation::framework);
  }

  void use(KeyboardImplementation i) {
    set([i](AppSettings& s) { s.keyboard_implementation = i; });
  }
  void bind(const std::string& id, const std::string& combination) {
    set([&](AppSettings& s) { s.bindings[id].current_binding = combination; });
  }
  std::string current(const std::string& id) { return stored().bindings.at(id).current_binding; }
  std::vector<std::string> framework_registered() const { return service_->registered(); }

  // Whether the native hook holds `combination`: a second registration of it
  // is refused while it does.
  bool hook_holds(const std::string& combination) {
    auto state = shortcut::lookup_kestu_keys_state(app());
    if (!state) return false;
    auto probe = state->register_binding({"probe", "", "", combination, combination});
    if (probe) {
      EXPECT_TRUE(state->unregister("probe"));
      return false;
    }
    EXPECT_NE(probe.error().find("already registered"), std::string::npos) << probe.error();
    return true;
  }
};

TEST_F(BindingCommandsTest, ChangeOnTheFrameworkService) {
  bind("toggle_chat", "ctrl+shift+k");
  EXPECT_EQ(ok("resume_binding", {{"id", "toggle_chat"}}), nullptr);
  EXPECT_EQ(framework_registered(), std::vector<std::string>{"CTRL+SHIFT+K"});

  // Only the emptiness test trims; nothing is unregistered for it.
  EXPECT_EQ(call("change_binding", {{"id", "toggle_chat"}, {"binding", " \u00a0\t"}}),
            std::make_pair(false, Json("Binding cannot be empty")));
  EXPECT_EQ(framework_registered(), std::vector<std::string>{"CTRL+SHIFT+K"});

  auto reply = ok("change_binding", {{"id", "toggle_chat"}, {"binding", " ctrl+alt+j"}});
  auto expected_binding = stored().bindings.at("toggle_chat");
  EXPECT_EQ(expected_binding.current_binding, " ctrl+alt+j");
  EXPECT_EQ(reply, Json({{"success", true},
                         {"binding", Json(settings::serialize_shortcut_binding(expected_binding))},
                         {"error", nullptr}}));
  EXPECT_EQ(framework_registered(), std::vector<std::string>{"CTRL+ALT+J"});

  // Refused by validation: an error reply, the old combination unregistered,
  // the store unchanged until a resume registers it again.
  {
    log::Capture logs;
    EXPECT_EQ(call("change_binding", {{"id", "toggle_chat"}, {"binding", "ctrl+shift"}}),
              std::make_pair(false, Json(kMainKeyError)));
    EXPECT_TRUE(logs.contains(log::Level::warn, "change_binding validation error: " + kMainKeyError));
  }
  EXPECT_TRUE(framework_registered().empty());
  EXPECT_EQ(current("toggle_chat"), " ctrl+alt+j");
  ok("resume_binding", {{"id", "toggle_chat"}});
  EXPECT_EQ(framework_registered(), std::vector<std::string>{"CTRL+ALT+J"});

  // Refused by the service: a response with success false.
  {
    log::Capture logs;
    reply = ok("change_binding", {{"id", "toggle_chat"}, {"binding", "f13"}});
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["binding"], nullptr);
    ASSERT_TRUE(reply["error"].is_string());
    const std::string error = reply["error"];
    EXPECT_TRUE(error.starts_with("Failed to register shortcut: ")) << error;
    EXPECT_NE(error.find("grabbed elsewhere"), std::string::npos) << error;
    EXPECT_TRUE(logs.contains(log::Level::error, "change_binding error: " + error));
  }
  EXPECT_TRUE(framework_registered().empty());
  EXPECT_EQ(current("toggle_chat"), " ctrl+alt+j");

  // A failing unregistration (nothing is registered now) does not stop a change.
  {
    log::Capture logs;
    EXPECT_EQ(ok("change_binding", {{"id", "toggle_chat"}, {"binding", "ctrl+alt+m"}})["success"], true);
    EXPECT_TRUE(logs.contains(log::Level::error, "change_binding error: Failed to unregister shortcut: "));
  }
  EXPECT_EQ(framework_registered(), std::vector<std::string>{"CTRL+ALT+M"});

  // Reset goes the same way, to the default combination.
  reply = ok("reset_binding", {{"id", "toggle_chat"}});
  EXPECT_EQ(reply["binding"]["current_binding"], "ctrl+option+space");
  EXPECT_EQ(current("toggle_chat"), "ctrl+option+space");
  EXPECT_EQ(framework_registered(), std::vector<std::string>{"CTRL+OPTION+SPACE"});
  // Again, with the default already current: unregistered and registered again.
  EXPECT_EQ(ok("reset_binding", {{"id", "toggle_chat"}})["success"], true);
  EXPECT_EQ(framework_registered(), std::vector<std::string>{"CTRL+OPTION+SPACE"});
}

TEST_F(BindingCommandsTest, UnknownIdsDefaultsAndTheCancelBinding) {
  {
    log::Capture logs;
    EXPECT_EQ(ok("change_binding", {{"id", "nope"}, {"binding", "ctrl+k"}}).dump(),
              R"({"success":false,"binding":null,"error":"Binding with id 'nope' not found in defaults"})")
        << "fields in declaration order";
    EXPECT_TRUE(logs.contains(log::Level::warn, "change_binding error: Binding with id 'nope' not found in defaults"));
  }
  EXPECT_FALSE(stored().bindings.contains("nope"));
  EXPECT_EQ(call("reset_binding", {{"id", "nope"}}), std::make_pair(false, Json("Binding with id 'nope' not found")));
  EXPECT_EQ(ok("suspend_binding", {{"id", "nope"}}), nullptr);
  EXPECT_EQ(ok("resume_binding", {{"id", "nope"}}), nullptr);

  // A default id missing from the store is added by a successful change.
  set([](AppSettings& s) { s.bindings.erase("toggle_chat"); });
  {
    log::Capture logs;
    EXPECT_EQ(ok("change_binding", {{"id", "toggle_chat"}, {"binding", "ctrl+alt+c"}})["success"], true);
    EXPECT_TRUE(logs.contains(log::Level::warn, "Binding 'toggle_chat' not found in settings, creating from defaults"));
  }
  auto added = stored().bindings.at("toggle_chat");
  auto d = settings::default_app_settings().bindings.at("toggle_chat");
  d.current_binding = "ctrl+alt+c";
  EXPECT_EQ(added, d);

  // The stored cancel binding is only stored, even when no service would take it.
  auto reply = ok("change_binding", {{"id", "cancel"}, {"binding", " ctrl+shift"}});
  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(reply["binding"]["current_binding"], " ctrl+shift");
  EXPECT_EQ(current("cancel"), " ctrl+shift");
  EXPECT_EQ(framework_registered(), std::vector<std::string>{"CTRL+ALT+C"});
  // Resume has no such rule.
  bind("cancel", "escape");
  ok("resume_binding", {{"id", "cancel"}});
  EXPECT_EQ(framework_registered(), (std::vector<std::string>{"CTRL+ALT+C", "ESCAPE"}));

  // Without a stored cancel entry it is validated like any other.
  set([](AppSettings& s) { s.bindings.erase("cancel"); });
  EXPECT_EQ(call("change_binding", {{"id", "cancel"}, {"binding", "ctrl+shift"}}),
            std::make_pair(false, Json(kMainKeyError)));
  EXPECT_FALSE(stored().bindings.contains("cancel"));
}

TEST_F(BindingCommandsTest, SuspendAndResumeReportTheServiceError) {
  bind("toggle_chat", "ctrl+shift+k");
  ok("resume_binding", {{"id", "toggle_chat"}});
  EXPECT_EQ(ok("suspend_binding", {{"id", "toggle_chat"}}), nullptr);
  EXPECT_TRUE(framework_registered().empty());

  log::Capture logs;
  auto [success, error] = call("suspend_binding", {{"id", "toggle_chat"}});
  EXPECT_FALSE(success);
  ASSERT_TRUE(error.is_string());
  EXPECT_TRUE(logs.contains(log::Level::error, "suspend_binding error for id 'toggle_chat': " + error.get<std::string>()));

  bind("toggle_chat", "f13");
  std::tie(success, error) = call("resume_binding", {{"id", "toggle_chat"}});
  EXPECT_FALSE(success);
  EXPECT_TRUE(logs.contains(log::Level::error, "resume_binding error for id 'toggle_chat': " + error.get<std::string>()));
  EXPECT_EQ(current("toggle_chat"), "f13") << "neither command changes the store";
}

TEST_F(BindingCommandsTest, KeyboardImplementationSwitch) {
  EXPECT_EQ(ok("get_keyboard_implementation"), "framework");
  // The same implementation: nothing happens.
  EXPECT_EQ(ok("change_keyboard_implementation_setting", {{"implementation", "framework"}}),
            Json({{"success", true}, {"reset_bindings", Json::array()}}));
  {
    log::Capture logs;
    EXPECT_EQ(ok("change_keyboard_implementation_setting", {{"implementation", "something"}}),
              Json({{"success", true}, {"reset_bindings", Json::array()}}));
    EXPECT_TRUE(logs.contains(log::Level::warn, "Invalid keyboard implementation 'something', defaulting to framework"));
  }
  EXPECT_TRUE(events("settings-changed").empty());

  // First switch to the hook: it starts and registers the bindings itself,
  // nothing is validated or announced, even a combination it would refuse.
  bind("toggle_chat", "ctrl+foo");
  ASSERT_EQ(shortcut::lookup_kestu_keys_state(app()), nullptr);
  EXPECT_EQ(ok("change_keyboard_implementation_setting", {{"implementation", "kestu_keys"}}),
            Json({{"success", true}, {"reset_bindings", Json::array()}}));
  EXPECT_NE(shortcut::lookup_kestu_keys_state(app()), nullptr);
  EXPECT_EQ(ok("get_keyboard_implementation"), "kestu_keys");
  EXPECT_EQ(current("toggle_chat"), "ctrl+foo");
  EXPECT_TRUE(events("settings-changed").empty());
  EXPECT_TRUE(hook_holds("fn"));

  // Back to the framework's service: a modifier-only combination of the
  // post-processing binding is reset, the fn binding stays with the hook, a
  // binding outside the defaults is unregistered and not registered again.
  set([](AppSettings& s) {
    s.post_process_enabled = true;
    s.bindings["transcribe_with_post_process"].current_binding = "ctrl+shift";
    s.bindings["toggle_chat"].current_binding = "ctrl+alt+t";
    s.bindings["extra"] = {"extra", "Extra", "", "ctrl+alt+x", "ctrl+alt+x"};
  });
  for (auto id : {"transcribe_with_post_process", "toggle_chat", "extra"})
    ok("resume_binding", {{"id", id}});
  ASSERT_TRUE(hook_holds("ctrl+alt+x"));
  {
    log::Capture logs;
    EXPECT_EQ(ok("change_keyboard_implementation_setting", {{"implementation", "something"}}),
              Json({{"success", true}, {"reset_bindings", {"transcribe_with_post_process"}}}));
    EXPECT_TRUE(logs.contains(log::Level::info, "Switching keyboard implementation from KestuKeys to Framework"));
    EXPECT_TRUE(logs.contains(log::Level::info, "Shortcut 'transcribe_with_post_process' (ctrl+shift) is invalid for "
                                                "Framework: " + kMainKeyError + ". Resetting to default."));
    EXPECT_TRUE(logs.contains(log::Level::info, "Keyboard implementation switched to Framework"));
  }
  EXPECT_EQ(stored().keyboard_implementation, KeyboardImplementation::framework);
  EXPECT_EQ(current("transcribe_with_post_process"), "option+shift+space");
  EXPECT_EQ(current("extra"), "ctrl+alt+x");
  EXPECT_EQ(framework_registered(), (std::vector<std::string>{"CTRL+ALT+T", "OPTION+SHIFT+SPACE"}));
  EXPECT_FALSE(hook_holds("ctrl+alt+x"));
  EXPECT_FALSE(hook_holds("ctrl+alt+t"));
  EXPECT_TRUE(hook_holds("fn"));
  auto announced = events("settings-changed");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0], Json({{"setting", "keyboard_implementation"},
                                {"value", "something"},
                                {"reset_bindings", {"transcribe_with_post_process"}}}));

  // To the hook again, its state present: what its parser refuses is reset;
  // post-processing off leaves that binding unregistered.
  ok("suspend_binding", {{"id", "toggle_chat"}});
  set([](AppSettings& s) {
    s.post_process_enabled = false;
    s.bindings["toggle_chat"].current_binding = "ctrl+foo";
  });
  EXPECT_EQ(ok("change_keyboard_implementation_setting", {{"implementation", "kestu_keys"}}),
            Json({{"success", true}, {"reset_bindings", {"toggle_chat"}}}));
  EXPECT_EQ(current("toggle_chat"), "ctrl+option+space");
  EXPECT_TRUE(framework_registered().empty());
  EXPECT_TRUE(hook_holds("ctrl+option+space"));
  EXPECT_FALSE(hook_holds("option+shift+space"));
  EXPECT_TRUE(hook_holds("fn"));
  EXPECT_EQ(events("settings-changed").back()["value"], "kestu_keys");
}

// A build without a remote service has no chat panel: whichever command
// registers bindings leaves the chat binding's combination to other
// applications, and still stores what the user chooses for it.
class NoRemoteServiceBindingsTest : public BindingCommandsTest {
 protected:
  NoRemoteServiceBindingsTest() : BindingCommandsTest(false) {}
};

TEST_F(NoRemoteServiceBindingsTest, TheChatBindingIsNeverRegistered) {
  const auto chat = settings::default_app_settings().bindings.at("toggle_chat").current_binding;
  ASSERT_EQ(chat, "ctrl+option+space");
  // Without the fn key nothing needs the hook before the first switch.
  set([](AppSettings& s) {
    s.post_process_enabled = true;
    s.bindings["transcribe"].current_binding = "ctrl+alt+k";
  });
  ok("initialize_shortcuts");
  const std::vector<std::string> framework_set{"CTRL+ALT+K", "OPTION+SHIFT+SPACE"};
  EXPECT_EQ(framework_registered(), framework_set);
  ASSERT_EQ(shortcut::lookup_kestu_keys_state(app()), nullptr);

  // To the hook (started by the switch), back, and to the running hook again.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(ok("change_keyboard_implementation_setting", {{"implementation", "kestu_keys"}})["success"], true);
    EXPECT_TRUE(framework_registered().empty()) << round;
    EXPECT_FALSE(hook_holds(chat)) << round;
    EXPECT_TRUE(hook_holds("option+shift+space")) << round;
    EXPECT_EQ(ok("change_keyboard_implementation_setting", {{"implementation", "framework"}})["success"], true);
    EXPECT_EQ(framework_registered(), framework_set) << round;
    EXPECT_FALSE(hook_holds(chat)) << round;
  }

  for (auto id : {"transcribe", "transcribe_with_post_process"}) ok("suspend_binding", {{"id", id}});
  ASSERT_TRUE(framework_registered().empty());
  // A change or a reset is stored and answered as one, without a registration.
  auto reply = ok("change_binding", {{"id", "toggle_chat"}, {"binding", "ctrl+alt+j"}});
  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(reply["binding"]["current_binding"], "ctrl+alt+j");
  EXPECT_EQ(current("toggle_chat"), "ctrl+alt+j");
  EXPECT_TRUE(framework_registered().empty());
  EXPECT_EQ(ok("resume_binding", {{"id", "toggle_chat"}}), nullptr);
  EXPECT_TRUE(framework_registered().empty());
  EXPECT_EQ(ok("reset_binding", {{"id", "toggle_chat"}})["binding"]["current_binding"], chat);
  EXPECT_TRUE(framework_registered().empty());
  EXPECT_FALSE(hook_holds(chat));
}

// With the hook's events in the test's hand.
class HookCommandsTest : public BindingCommandsTest {
 protected:
  HookCommandsTest() {
    use(KeyboardImplementation::kestu_keys);
    state_ = shortcut::KestuKeysState::create(
        app(), {.on_event =
                    [this](const desktop::App&, std::string_view id, std::string_view hotkey, bool pressed) {
                      std::lock_guard lock(mutex_);
                      if (pressed) fired_.push_back(std::string(id) + " " + std::string(hotkey));
                      cv_.notify_all();
                    },
                .clock = {}});
    app().manage(state_);
  }
  ~HookCommandsTest() override { (void)commands::stop_kestu_keys_recording(app()); }

  // Taps F12 (bound to "marker") and returns what fired before it.
  std::vector<std::string> fired_until_marker() {
    user_.tap(XK_F12);
    user_.sync();
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(cv_.wait_for(lock, 5s, [&] { return !fired_.empty() && fired_.back() == "marker f12"; }));
    auto out = std::exchange(fired_, {});
    if (!out.empty()) out.pop_back();
    return out;
  }
  void ctrl_tap(std::uint32_t keysym) {
    user_.press(XK_Control_L);
    user_.tap(keysym);
    user_.release(XK_Control_L);
  }

  std::shared_ptr<shortcut::KestuKeysState> state_;
  kestu_keys::test_support::Typist user_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> fired_;
};

TEST_F(HookCommandsTest, ChangedBindingsFireWithTheirNewCombination) {
  set([](AppSettings& s) { s.bindings["marker"] = {"marker", "", "", "f12", "f12"}; });
  ok("resume_binding", {{"id", "marker"}});

  EXPECT_EQ(ok("change_binding", {{"id", "transcribe"}, {"binding", "ctrl+f9"}})["success"], true);
  ctrl_tap(XK_F9);
  EXPECT_EQ(fired_until_marker(), std::vector<std::string>{"transcribe ctrl+f9"});

  EXPECT_EQ(ok("change_binding", {{"id", "transcribe"}, {"binding", "ctrl+f10"}})["success"], true);
  ctrl_tap(XK_F9);
  ctrl_tap(XK_F10);
  EXPECT_EQ(fired_until_marker(), std::vector<std::string>{"transcribe ctrl+f10"});

  // Suspended while the page records keys; resumed afterwards.
  ok("suspend_binding", {{"id", "transcribe"}});
  ctrl_tap(XK_F10);
  EXPECT_TRUE(fired_until_marker().empty());
  ok("resume_binding", {{"id", "transcribe"}});
  ctrl_tap(XK_F10);
  EXPECT_EQ(fired_until_marker(), std::vector<std::string>{"transcribe ctrl+f10"});

  // The hook's parser refuses what it cannot read.
  EXPECT_EQ(call("change_binding", {{"id", "transcribe"}, {"binding", "ctrl+foo"}}),
            std::make_pair(false, Json("Invalid shortcut for KestuKeys: Unknown key: foo")));
  EXPECT_EQ(current("transcribe"), "ctrl+f10");
  ctrl_tap(XK_F10);
  EXPECT_TRUE(fired_until_marker().empty()) << "the old combination was unregistered";
}

TEST_F(HookCommandsTest, KeyRecordingMode) {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> recorded;
  app().listen(shortcut::kKeyRecordingEvent, [&](const desktop::Json& payload) {
    std::lock_guard lock(mutex);
    recorded.push_back(payload.value("hotkey_string", "?") + (payload.value("is_key_down", false) ? " down" : " up"));
    cv.notify_all();
  });

  EXPECT_EQ(call("start_kestu_keys_recording", {{"binding_id", "transcribe"}}),
            std::make_pair(false, Json("invalid args `bindingId` for command `start_kestu_keys_recording`: command "
                                       "start_kestu_keys_recording missing required key bindingId")));
  EXPECT_EQ(ok("start_kestu_keys_recording", {{"bindingId", "transcribe"}}), nullptr);
  EXPECT_TRUE(state_->recording.load());
  EXPECT_TRUE(state_->running->load());
  {
    std::lock_guard lock(state_->recording_binding_mutex);
    EXPECT_EQ(state_->recording_binding_id, "transcribe");
  }
  EXPECT_EQ(call("start_kestu_keys_recording", {{"bindingId", "toggle_chat"}}),
            std::make_pair(false, Json("Already recording")));

  user_.press(XK_Shift_L);
  user_.tap(XK_k);
  user_.release(XK_Shift_L);
  user_.sync();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return recorded.size() >= 4; })) << recorded.size();
    EXPECT_EQ(recorded, (std::vector<std::string>{"shift_left down", "shift_left+k down", "shift_left+k up", " up"}));
    recorded.clear();
  }

  EXPECT_EQ(ok("stop_kestu_keys_recording"), nullptr);
  EXPECT_FALSE(state_->recording.load());
  EXPECT_FALSE(state_->running->load());
  {
    std::lock_guard lock(state_->recording_listener_mutex);
    EXPECT_FALSE(state_->recording_listener.has_value());
  }
  {
    std::lock_guard lock(state_->recording_binding_mutex);
    EXPECT_FALSE(state_->recording_binding_id.has_value());
  }
  EXPECT_EQ(ok("stop_kestu_keys_recording"), nullptr) << "stopping twice is fine";
  user_.tap(XK_j);
  user_.sync();
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(recorded.empty()) << recorded.front();
  }
  // And it can start again at once; the stopped recording's thread keeps its
  // own flag down, so only the new thread takes the new listener's events.
  const auto stopped_flag = state_->running;
  EXPECT_EQ(ok("start_kestu_keys_recording", {{"bindingId", "toggle_chat"}}), nullptr);
  EXPECT_FALSE(stopped_flag->load());
  EXPECT_TRUE(state_->running->load());
  user_.tap(XK_m);
  user_.sync();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return recorded.size() >= 2; })) << recorded.size();
    EXPECT_EQ(recorded, (std::vector<std::string>{"m down", "m up"}));
  }
  EXPECT_EQ(ok("stop_kestu_keys_recording"), nullptr);

  use(KeyboardImplementation::framework);
  for (const char* name : {"start_kestu_keys_recording", "stop_kestu_keys_recording"})
    EXPECT_EQ(call(name, {{"bindingId", "x"}}),
              std::make_pair(false, Json("kestu-keys is not the active keyboard implementation")));
}

TEST_F(HookCommandsTest, ARecordingWhoseListenerCannotStartGivesItsFlagBack) {
  std::optional<std::string> display;
  if (const char* d = std::getenv("DISPLAY")) display = d;
  ::setenv("DISPLAY", ":9999", 1);  // no server there: the listener cannot start
  auto failed = call("start_kestu_keys_recording", {{"bindingId", "transcribe"}});
  if (display)
    ::setenv("DISPLAY", display->c_str(), 1);
  else
    ::unsetenv("DISPLAY");
  ASSERT_FALSE(failed.first);
  EXPECT_TRUE(failed.second.get<std::string>().starts_with("Failed to create keyboard listener: ")) << failed.second;
  EXPECT_FALSE(state_->recording.load());

  // The next start finds the flag down and records.
  EXPECT_EQ(ok("start_kestu_keys_recording", {{"bindingId", "transcribe"}}), nullptr);
  EXPECT_TRUE(state_->recording.load());
  EXPECT_EQ(ok("stop_kestu_keys_recording"), nullptr);
}

TEST_F(BindingCommandsTest, RecordingNeedsTheHookState) {
  use(KeyboardImplementation::kestu_keys);
  for (const char* name : {"start_kestu_keys_recording", "stop_kestu_keys_recording"})
    EXPECT_EQ(call(name, {{"bindingId", "x"}}), std::make_pair(false, Json("KestuKeysState not initialized")));
}

}  // namespace
