/*
 * Checks validation texts, routing, start-up registration and the cancel shortcut against an
 * in-memory shortcut service, with a headless application and a scoped settings store. The fixture
 * calls install(), so tests reach the layer as managed state and the cancel hooks through the
 * overlay's functions. Cancel requests finish asynchronously; the test waits on the service's
 * handlers and relies on the order of the tasks to know when earlier ones are done.
 */
#include "shortcut/shortcuts.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>

#include "core/log.hpp"
#include "desktop/testing.hpp"
#include "overlay/cancel_shortcut.hpp"
#include "remote_stt/config.hpp"
#include "settings/defaults.hpp"
#include "settings/testing.hpp"
#include "shortcut/framework.hpp"
#include "shortcut/kestu_keys_state.hpp"
#include "shortcut/shortcut_layer.hpp"
#include "shortcut/testing/fake_shortcut_service.hpp"

namespace vellacor::shortcut {
namespace {

using namespace std::chrono_literals;
using settings::KeyboardImplementation;

using RecordingService = shortcut::test_support::FakeShortcutService;

// The store is declared first, so it exists before the application and outlives it. The service is
// ready by the time the constructor body runs and is managed under its interface type, not the
// fake's; the fixture keeps its own pointer to inspect it.
class ShortcutsTest : public ::testing::Test {
 protected:
  ShortcutsTest() {
    app.app().manage<GlobalShortcutService>(service);
    install(app.app());
  }
  void set(std::function<void(settings::AppSettings&)> fn) { settings::update_settings(fn); }

  settings::test_support::ScopedSettingsStore store;
  desktop::test_support::HeadlessApp app;
  std::shared_ptr<RecordingService> service = std::make_shared<RecordingService>();
};

TEST(FrameworkValidation, Texts) {
  const std::string fn = "The 'fn' key is not supported by Desktop global shortcuts";
  const std::string main_key =
      "Desktop shortcuts must include a main key (letter, number, F-key, etc.) in addition to modifiers";
  struct Row {
    std::string text, error;
  };
  // An empty error means the text is accepted. Validation is no full parse: "ctrl+" and "opt+ctrl"
  // pass, while "Ctrl+Shift" and "alt+win+meta" are refused as modifiers alone.
  for (const auto& r : std::vector<Row>{{"  ", "Shortcut cannot be empty"},
                                        {"ctrl+FN", fn},
                                        {"function+a", fn},
                                        {"Ctrl+Shift", main_key},
                                        {"alt+win+meta", main_key},
                                        {"ctrl+a", ""},
                                        {"a", ""},
                                        {"ctrl+", ""},
                                        {"opt+ctrl", ""}}) {
    auto v = validate_framework_shortcut(r.text);
    EXPECT_EQ(v ? "" : v.error(), r.error) << r.text;
  }
}

TEST(Routing, NativeHookNeededFor) {
  using enum KeyboardImplementation;
  EXPECT_TRUE(binding_needs_kestu_keys("fn", framework));
  EXPECT_TRUE(binding_needs_kestu_keys("Ctrl + Function + A", framework));
  // A no-break space precedes FN; trimming ASCII blanks alone would leave it there and miss the
  // key.
  EXPECT_TRUE(binding_needs_kestu_keys("ctrl+\u00a0FN", framework));
  EXPECT_FALSE(binding_needs_kestu_keys("option+shift+space", framework));
  EXPECT_FALSE(binding_needs_kestu_keys("escape", framework));
  EXPECT_FALSE(binding_needs_kestu_keys("fnord", framework));
  EXPECT_TRUE(binding_needs_kestu_keys("escape", kestu_keys));

  EXPECT_EQ(validate_kestu_keys_shortcut("   ", kestu_keys), std::unexpected(std::string("Shortcut cannot be empty")));
  EXPECT_EQ(validate_kestu_keys_shortcut("ctrl+foo", kestu_keys),
            std::unexpected(std::string("Invalid shortcut for KestuKeys: Unknown key: foo")));
  // Valid although the framework refuses fn, because the combination itself sends it to the hook's
  // parser; "ctrl+shift" below has no fn and meets the framework's rule.
  EXPECT_TRUE(validate_kestu_keys_shortcut("fn", framework));
  EXPECT_EQ(validate_kestu_keys_shortcut("ctrl+shift", framework),
            std::unexpected(std::string(
                "Desktop shortcuts must include a main key (letter, number, F-key, etc.) in addition to modifiers")));
}

TEST_F(ShortcutsTest, FrameworkRegistrationsAndTheirFailures) {
  log::Capture logs;
  settings::ShortcutBinding a{"transcribe", "", "", "ctrl+option+space", "ctrl+option+space"};
  ASSERT_TRUE(register_framework_shortcut(app.app(), a));
  // Same combination under another id: the clash is about the keys, not the id.
  auto other = a;
  other.id = "toggle_chat";
  EXPECT_EQ(register_framework_shortcut(app.app(), other),
            std::unexpected(std::string("Shortcut 'ctrl+option+space' is already in use")));
  EXPECT_TRUE(logs.contains(log::Level::warn, "register_framework_shortcut duplicate error: Shortcut"));

  settings::ShortcutBinding fn{"x", "", "", "fn", "fn"};
  EXPECT_EQ(register_framework_shortcut(app.app(), fn),
            std::unexpected(std::string("The 'fn' key is not supported by Desktop global shortcuts")));
  EXPECT_TRUE(logs.contains(log::Level::warn, "register_framework_shortcut validation error for binding 'fn': The"));
  // Passes validation and fails only in the service's parser.
  settings::ShortcutBinding bogus{"x", "", "", "ctrl+bogus", "ctrl+bogus"};
  EXPECT_EQ(register_framework_shortcut(app.app(), bogus),
            std::unexpected(std::string("Failed to parse shortcut 'ctrl+bogus': no such key")));
  // The fake parses F13 but refuses to register it, so the unregistration below finds nothing to
  // remove.
  settings::ShortcutBinding taken{"x", "", "", "f13", "f13"};
  EXPECT_EQ(register_framework_shortcut(app.app(), taken),
            std::unexpected(std::string("Couldn't register shortcut 'f13': grabbed elsewhere")));
  EXPECT_EQ(unregister_framework_shortcut(app.app(), taken),
            std::unexpected(std::string("Failed to unregister shortcut 'f13': not registered")));
  EXPECT_EQ(unregister_framework_shortcut(app.app(), bogus),
            std::unexpected(std::string("Failed to parse shortcut 'ctrl+bogus' for unregistration: no such key")));
  // None of the refused calls left a registration behind or disturbed the first one.
  EXPECT_EQ(service->registered(), std::vector<std::string>{"CTRL+OPTION+SPACE"});
  ASSERT_TRUE(unregister_framework_shortcut(app.app(), a));
  EXPECT_TRUE(service->registered().empty());
}

TEST_F(ShortcutsTest, FrameworkStartUpSet) {
  set([](settings::AppSettings& s) {
    s.keyboard_implementation = KeyboardImplementation::framework;
    s.post_process_enabled = false;
    s.bindings["transcribe"].current_binding = "ctrl+f12";
    // An id the defaults do not have; it must not show up among the registrations, although it is
    // stored.
    s.bindings["test"] = {"test", "", "", "ctrl+f11", "ctrl+f11"};
  });
  // The chat panel's shortcut needs a remote service for the panel to ask.
  app.app().manage(std::make_shared<remote_stt::RemoteServiceConfig>(
      remote_stt::RemoteServiceConfig{"ws://127.0.0.1:9/api/ws/audio", "http://127.0.0.1:9"}));
  auto layer = app.app().try_state<ShortcutLayer>();
  ASSERT_TRUE(layer);
  layer->init_framework_shortcuts(app.app());
  auto defaults = settings::default_app_settings();
  std::vector<std::string> expected{"CTRL+F12"};
  auto chat = defaults.bindings.at("toggle_chat").current_binding;
  std::string canon;
  // Repeats the fake's canonical form, upper case without blanks, so the test does not depend on
  // how the default chat shortcut is written.
  for (char c : chat)
    if (c != ' ') canon += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  expected.push_back(canon);
  std::sort(expected.begin(), expected.end());
  // The comparison is exact, so it also shows that cancel, the post-processing shortcut and "test"
  // stayed out.
  EXPECT_EQ(service->registered(), expected);
}

TEST_F(ShortcutsTest, WithoutARemoteServiceTheChatShortcutIsNotRegistered) {
  set([](settings::AppSettings& s) {
    s.keyboard_implementation = KeyboardImplementation::framework;
    s.post_process_enabled = false;
    s.bindings["transcribe"].current_binding = "ctrl+f12";
  });
  // An empty host, as the default build has: no service.
  app.app().manage(std::make_shared<remote_stt::RemoteServiceConfig>());
  app.app().try_state<ShortcutLayer>()->init_framework_shortcuts(app.app());
  // Same settings as in the test before, apart from its extra binding; without a service only the
  // chat shortcut drops out.
  EXPECT_EQ(service->registered(), std::vector<std::string>{"CTRL+F12"});
}

TEST_F(ShortcutsTest, NativeHookWithoutStateAndItsCreation) {
  settings::ShortcutBinding b{"transcribe", "", "", "fn", "fn"};
  // Neither call creates the state as a side effect; the lookup after them confirms it.
  EXPECT_EQ(register_kestu_keys_binding(app.app(), b), std::unexpected(std::string("KestuKeysState not initialized")));
  EXPECT_EQ(unregister_kestu_keys_binding(app.app(), b),
            std::unexpected(std::string("KestuKeysState not initialized")));
  EXPECT_FALSE(lookup_kestu_keys_state(app.app()));
  // No display for the hook here: the state is created, the registration is
  // answered by the ended manager thread.
  const char* display = std::getenv("DISPLAY");
  // Copied, since setenv may invalidate the text getenv returned. Afterwards `display` serves only
  // to tell a set variable from an unset one.
  std::string saved = display ? display : "";
  ::setenv("DISPLAY", ":4711", 1);
  set([](settings::AppSettings& s) { s.keyboard_implementation = KeyboardImplementation::framework; });
  // The fn key goes to the hook despite the framework setting. The state is created and stays
  // although the registration fails, and the failure does not fall back to the framework service.
  auto r = register_shortcut(app.app(), b);
  EXPECT_FALSE(r);
  EXPECT_TRUE(lookup_kestu_keys_state(app.app()));
  EXPECT_TRUE(service->registered().empty());
  if (display)
    ::setenv("DISPLAY", saved.c_str(), 1);
  else
    ::unsetenv("DISPLAY");
}

TEST_F(ShortcutsTest, CancelShortcutFollowsTheSelectedImplementation) {
  set([](settings::AppSettings& s) { s.keyboard_implementation = KeyboardImplementation::framework; });
  auto cancel = settings::get_settings().bindings.at("cancel").current_binding;
  log::Capture logs;
  overlay::register_cancel_shortcut(app.app());
  // The registration is only queued, so the test waits for its handler to appear.
  ASSERT_TRUE(service->wait([](auto& h) { return h.size() == 1; }));
  // The second registration meets the first and logs an error; the unregistration then empties the
  // map. As tasks run in order, an empty map means the error has been logged already.
  overlay::register_cancel_shortcut(app.app());
  overlay::unregister_cancel_shortcut(app.app());
  ASSERT_TRUE(service->wait([](auto& h) { return h.empty(); }));
  EXPECT_TRUE(logs.contains(log::Level::error,
                            "Failed to register cancel shortcut: Shortcut '" + cancel + "' is already in use"));

  // The native hook selected but not started: nothing happens, nothing is logged.
  set([](settings::AppSettings& s) { s.keyboard_implementation = KeyboardImplementation::kestu_keys; });
  log::Capture quiet;
  // Each call fixes the implementation as it is made, so switching the setting back below does not
  // turn these two into framework tasks.
  overlay::register_cancel_shortcut(app.app());
  overlay::unregister_cancel_shortcut(app.app());
  // Tasks run one after another: a framework registration queued behind
  // them proves they are done.
  set([](settings::AppSettings& s) { s.keyboard_implementation = KeyboardImplementation::framework; });
  overlay::register_cancel_shortcut(app.app());
  ASSERT_TRUE(service->wait([](auto& h) { return h.size() == 1; }));
  EXPECT_FALSE(lookup_kestu_keys_state(app.app()));
  EXPECT_EQ(quiet.count(log::Level::error, "cancel"), 0u);
}

}  // namespace
}  // namespace vellacor::shortcut
