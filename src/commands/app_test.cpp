// The application commands through the dispatcher, as a page calls them, on
// the headless desktop backend with a private settings store and private
// XDG directories.
#include "commands/app.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>

#include "commands/table.hpp"
#include "core/log.hpp"
#include "desktop/testing.hpp"
#include "lib/logging_setup.hpp"
#include "overlay/copy_overlay_state.hpp"
#include "overlay/overlay_control.hpp"
#include "remote_stt/config.hpp"
#include "settings/settings.hpp"
#include "settings/testing.hpp"
#include "shortcut/shortcut_layer.hpp"
#include "updater/offered.hpp"
#include "transcription_coordinator/testing.hpp"
#include "utils/network/auth_token.hpp"

using namespace vellacor;
using commands::Json;
using desktop::test_support::HeadlessApp;
namespace fs = std::filesystem;

namespace {

// Sets an environment variable for the lifetime of the object and then puts back what was there.
// Objects can be nested for one name, as the UTF-8 path test does over the fixture's value,
// because they are destroyed in reverse order.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied into a string before setenv, which may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // An empty optional means the variable was not set before, which differs from set to an empty
    // text, so it is removed again.
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Keeps the pointer and not a copy, so the name must outlive the object; the callers here pass
  // string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Call log shared by the fakes. The lock lets a command add entries from another thread while the
// test thread reads them.
struct Calls {
  std::mutex mutex;
  std::vector<std::string> list;
  void add(std::string s) {
    std::lock_guard lock(mutex);
    list.push_back(std::move(s));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    // Hands over the list and leaves it empty, so the next check sees just the calls made since
    // this one.
    return std::exchange(list, {});
  }
};

// Records the calls and copies the state change of a real hide: the overlay stops being visible
// and its generation goes up by one. The dismiss test measures both.
struct FakeOverlay : overlay::OverlayControl {
  explicit FakeOverlay(Calls& c) : calls(c) {}
  void hide_recording_overlay(const desktop::App& app) override {
    calls.add("hide_recording_overlay");
    // The state may not be registered, in which case the call is recorded and nothing else
    // happens.
    if (auto s = overlay::lookup_copy_overlay_state(app)) {
      s->visible = false;
      ++s->generation;
    }
  }
  void bring_back_main_window(const desktop::App&) override { calls.add("bring_back_main_window"); }
  Calls& calls;
};

// Records each request in order and fails on demand. With kestu_error or register_error set, the
// matching call returns that text; otherwise it succeeds.
struct FakeShortcuts : shortcut::ShortcutLayer {
  explicit FakeShortcuts(Calls& c) : calls(c) {}
  std::expected<void, std::string> init_kestu_keys_shortcuts(const desktop::App&) override {
    // Recorded before the error is returned, so a failed attempt shows up in the list too.
    calls.add("init_kestu_keys");
    if (kestu_error) return std::unexpected(*kestu_error);
    return {};
  }
  std::expected<void, std::string> register_shortcut(const desktop::App&, const settings::ShortcutBinding& b) override {
    // An entry reads "register", the id and the current binding, such as "register transcribe
    // ctrl+alt+space". The tests compare whole entries or their beginnings.
    calls.add("register " + b.id + " " + b.current_binding);
    if (register_error) return std::unexpected(*register_error);
    return {};
  }
  void init_framework_shortcuts(const desktop::App&) override { calls.add("init_framework"); }
  Calls& calls;
  std::optional<std::string> kestu_error;
  std::optional<std::string> register_error;
};

fs::path make_temp_dir() {
  // mkdtemp replaces the X characters in place, so it needs a writable string and not a temporary
  // path.
  std::string tmpl = (fs::temp_directory_path() / "vel-appcmd-XXXXXX").string();
  return fs::path(::mkdtemp(tmpl.data()));
}

// Runs a headless app whose commands go through the real table, with settings and XDG directories
// of its own. The member order matters: the environment is set before the table, the settings
// store and the app exist, and the app, declared last, is destroyed before the table and call log
// that its handler and fakes refer to.
class AppCommandsTest : public ::testing::Test {
 protected:
  AppCommandsTest() {
    // The calls below are made in the name of this window. It starts hidden so that the show
    // command has something to change.
    EXPECT_TRUE(app().create_window({.label = "main", .visible = false}));
    // Registered under the base type, since commands look the coordinator up by that type and
    // would not find the recording subclass.
    app().manage<transcription_coordinator::TranscriptionCoordinator>(coordinator_);
    app().manage(std::make_shared<network::AuthTokenState>());
  }
  ~AppCommandsTest() override {
    // The app stops before its directories are removed, while the members its handler uses are
    // still alive.
    h_.stop();
    fs::remove_all(root_);
  }

  const fs::path& root() const { return root_; }
  desktop::App app() const { return h_.app(); }
  // Sends the call as the main window would and waits for the answer: true with the result, or
  // false with the error text.
  std::pair<bool, Json> call(const std::string& name, Json args = Json::object()) {
    return h_.backend().call("main", name, std::move(args)).get();
  }

  // Members are initialised in the order they are declared, so the root exists before the paths
  // built from it and before the variables that publish those paths.
  fs::path root_ = make_temp_dir();
  fs::path data_ = root_ / "data";
  fs::path state_ = root_ / "state";
  ScopedEnv env_data_{"XDG_DATA_HOME", data_.string()};
  ScopedEnv env_state_{"XDG_STATE_HOME", state_.string()};
  commands::CommandTable table_ = commands::build_command_table();
  Calls calls_;
  settings::test_support::ScopedSettingsStore settings_;
  std::shared_ptr<transcription_coordinator::testing::RecordingCoordinator> coordinator_ =
      std::make_shared<transcription_coordinator::testing::RecordingCoordinator>();
  // The handler captures this and uses the fixture's table, so the table has to outlive the app.
  HeadlessApp h_{[this](desktop::AppBuilder& b) {
    b.invoke_handler([this](desktop::CommandRequest& r) { return table_.dispatch(r); });
  }};
};

}  // namespace

// Runs a list of calls against one app and compares each answer exactly. The rows share state and
// depend on their order: a service registered by one row is still there for the next, and a
// refused call is checked against the value that an earlier row left.
TEST_F(AppCommandsTest, CommandTable) {
  const auto app_dir = (data_ / "com.vellacor.app").string();
  const auto log_dir = (state_ / "com.vellacor.app" / "logs").string();
  // Common start of the errors for a bad level. What follows tells the kinds apart: 0 and 6 are
  // integers out of range, while -1, 2.5 and true count as the wrong type.
  const std::string level_err = "invalid args `level` for command `set_log_level`: ";
  // One call with its expected answer. The before step prepares state or queues a failure, the
  // after step checks side effects, and either may be left empty.
  struct Case {
    std::string name;
    Json args;
    bool ok;
    Json value;  // the result, or the exact error text
    std::function<void()> before = {};
    std::function<void()> after = {};
  };
  auto& backend = h_.backend();
  const std::vector<Case> cases = {
      {"show_main_window_command", Json::object(), true, nullptr,
       [&] { (void)app().set_activation_policy(desktop::ActivationPolicy::accessory); },
       [&] {
         auto main = backend.window("main");
         // The window was created hidden, and the before step moved the app to the accessory
         // policy, so these checks prove that the command changed both.
         EXPECT_TRUE(main->visible);
         EXPECT_TRUE(main->focused);
         EXPECT_EQ(app().activation_policy(), desktop::ActivationPolicy::regular);
       }},
      {"cancel_operation", Json::object(), true, nullptr, {},
       [&] { EXPECT_EQ(coordinator_->events(), std::vector<std::string>{"cancel"}); }},
      {"copy_text_to_clipboard", {{"text", "Grüße 👋\nline"}}, true, nullptr, {},
       [&] { EXPECT_EQ(*app().read_clipboard_text(), "Grüße 👋\nline"); }},
      {"copy_text_to_clipboard", {{"text", ""}}, true, nullptr, {},
       [&] { EXPECT_EQ(*app().read_clipboard_text(), ""); }},
      {"copy_text_to_clipboard", {{"text", "kept?"}}, false,
       "Failed to write to clipboard: The native clipboard is not accessible due to being held by another party.",
       [&] {
         // Makes the next clipboard write fail with this text. The row before it wrote an empty
         // text, which is why the check afterwards still expects an empty clipboard.
         backend.fail_next("write_clipboard",
                           "The native clipboard is not accessible due to being held by another party.");
       },
       [&] { EXPECT_EQ(*app().read_clipboard_text(), "") << "the failed write changed nothing"; }},
      {"copy_text_to_clipboard", Json::object(), false,
       "invalid args `text` for command `copy_text_to_clipboard`: command copy_text_to_clipboard missing required key "
       "text"},
      {"copy_text_to_clipboard", {{"text", 3}}, false,
       "invalid args `text` for command `copy_text_to_clipboard`: invalid type: integer `3`, expected a string"},
      {"get_app_dir_path", Json::object(), true, app_dir},
      {"get_log_dir_path", Json::object(), true, log_dir},
      {"open_app_data_dir", Json::object(), true, nullptr, {},
       [&] { EXPECT_EQ(backend.opened().back(), app_dir); }},
      {"open_log_dir", Json::object(), true, nullptr, {}, [&] { EXPECT_EQ(backend.opened().back(), log_dir); }},
      {"open_recordings_folder", Json::object(), true, nullptr, {},
       [&] {
         // The path is handed to the opener although the folder is missing, because the headless
         // opener just notes it.
         EXPECT_EQ(backend.opened().back(), app_dir + "/recordings");
         EXPECT_FALSE(fs::exists(app_dir + "/recordings")) << "opening does not create it";
       }},
      // The opener's own reason follows the fixed text (a folder that does not exist yet).
      {"open_recordings_folder", Json::object(), false,
       "Failed to open recordings folder: No such file or directory",
       [&] { backend.fail_next("open_path", "No such file or directory"); }},
      {"open_log_dir", Json::object(), false, "Failed to open log directory: no handler",
       [&] { backend.fail_next("open_path", "no handler"); }},
      {"open_app_data_dir", Json::object(), false, "Failed to open app data directory: no handler",
       [&] { backend.fail_next("open_path", "no handler"); }},
      {"check_apple_intelligence_available", Json::object(), true, false},
      {"is_update_service_configured", Json::object(), true, false},
      {"is_update_service_configured", Json::object(), true, true,
       [&] { app().manage(std::make_shared<updater::UpdateService>(updater::UpdateService{true})); }},
      {"is_remote_service_configured", Json::object(), true, false},
      {"is_remote_service_configured", Json::object(), true, true,
       [&] {
         // The row before this one asked without a configuration and got false. From here on the
         // service counts as configured for the rest of the test.
         app().manage(std::make_shared<remote_stt::RemoteServiceConfig>(
             remote_stt::remote_service_config_for_host("127.0.0.1:9")));
       }},
      {"set_log_level", {{"level", 1}}, true, nullptr, {},
       [&] {
         // The page counts up from trace and the sink counts down to error: 1 means trace, enum
         // value 0, and 5 - 0 gives 5.
         EXPECT_EQ(lib::file_log_level.load(), 5);
         EXPECT_EQ(settings::get_settings().log_level, settings::LogLevel::trace);
       }},
      {"set_log_level", {{"level", "WARN"}}, true, nullptr, {},
       [&] {
         // Names are accepted in any of the cases tried here, upper or mixed. Warn has enum value
         // 3, so the sink gets 5 - 3 = 2.
         EXPECT_EQ(lib::file_log_level.load(), 2);
         EXPECT_EQ(settings::get_settings().log_level, settings::LogLevel::warn);
       }},
      {"set_log_level", {{"level", 5}}, true, nullptr, {},
       [&] {
         // The other end of the range: 5 means error, enum value 4, and 5 - 4 gives 1.
         EXPECT_EQ(lib::file_log_level.load(), 1);
         EXPECT_EQ(settings::get_settings().log_level, settings::LogLevel::error);
       }},
      {"set_log_level", {{"level", "Info"}}, true, nullptr, {},
       [&] { EXPECT_EQ(lib::file_log_level.load(), 3); }},
      {"set_log_level", {{"level", 0}}, false, level_err + "invalid value: integer `0`, expected 1-5"},
      {"set_log_level", {{"level", 6}}, false, level_err + "invalid value: integer `6`, expected 1-5"},
      {"set_log_level", {{"level", -1}}, false,
       level_err + "invalid type: integer `-1`, expected a string or integer representing log level"},
      {"set_log_level", {{"level", 2.5}}, false,
       level_err + "invalid type: floating point `2.5`, expected a string or integer representing log level"},
      {"set_log_level", {{"level", true}}, false,
       level_err + "invalid type: boolean `true`, expected a string or integer representing log level"},
      {"set_log_level", {{"level", "verbose"}}, false,
       level_err + "unknown variant `verbose`, expected one of `trace`, `debug`, `info`, `warn`, `error`",
       {},
       [&] {
         // Every refused level above left the last accepted one in place.
         EXPECT_EQ(lib::file_log_level.load(), 3);
         // The last accepted level was "Info", so the settings and the sink must still agree on it
         // after six refusals.
         EXPECT_EQ(settings::get_settings().log_level, settings::LogLevel::info);
       }},
      {"set_log_level", Json::object(), false,
       level_err + "command set_log_level missing required key level"},
      {"set_auth_token", {{"token", "abc"}}, true, nullptr, {},
       [&] { EXPECT_EQ(network::lookup_auth_token_state(app())->token(), "abc"); }},
      {"set_auth_token", {{"token", nullptr}}, true, nullptr, {},
       [&] { EXPECT_EQ(network::lookup_auth_token_state(app())->token(), std::nullopt); }},
      {"set_auth_token", {{"token", "again"}}, true, nullptr},
      {"set_auth_token", Json::object(), true, nullptr, {},
       [&] { EXPECT_EQ(network::lookup_auth_token_state(app())->token(), std::nullopt) << "absent reads as null"; }},
      {"set_auth_token", {{"token", 42}}, false,
       "invalid args `token` for command `set_auth_token`: invalid type: integer `42`, expected a string"},
  };
  for (const auto& c : cases) {
    // Adds the command and its arguments to a failure message, since all rows share the same check
    // lines.
    SCOPED_TRACE(c.name + " " + c.args.dump());
    if (c.before) c.before();
    auto [ok, value] = call(c.name, c.args);
    EXPECT_EQ(ok, c.ok);
    // One comparison covers results and errors, because an error text also arrives as a JSON
    // string.
    EXPECT_EQ(value, c.value);
    if (c.after) c.after();
  }
}

TEST_F(AppCommandsTest, SettingsAndTheirDefaults) {
  // Stores values that differ from the defaults, so the two commands cannot pass by returning the
  // same record.
  settings::update_settings([](settings::AppSettings& s) {
    s.push_to_talk = true;
    s.app_language = "de";
    s.post_process_api_keys["openai"] = "sk-secret-value";
  });
  auto [ok, stored] = call("get_app_settings");
  // Stops here on failure, because an error text has no fields to index below.
  ASSERT_TRUE(ok);
  EXPECT_EQ(stored["push_to_talk"], true);
  EXPECT_EQ(stored["app_language"], "de");
  // A fixed mask replaces the key, so the page can see that one is stored but not how long it is.
  EXPECT_EQ(stored["post_process_api_keys"]["openai"], "********") << "keys never reach a page";
  // Searches the whole text, so the key would be found even if another field carried it.
  EXPECT_EQ(stored.dump().find("sk-secret-value"), std::string::npos);
  EXPECT_EQ(stored, Json::parse(settings::serialize_app_settings(settings::get_settings())));
  // Built-in providers are merged in as get_settings does.
  EXPECT_EQ(stored["post_process_providers"].size(), settings::kBuiltinProviders.size());

  auto [ok2, defaults] = call("get_default_settings");
  ASSERT_TRUE(ok2);
  // Compared with freshly built defaults, so the stored German language and push-to-talk must not
  // show up here.
  EXPECT_EQ(defaults, Json::parse(settings::serialize_app_settings(settings::default_app_settings())));
  EXPECT_EQ(defaults["push_to_talk"], false) << "defaults whatever is stored";
  EXPECT_TRUE(settings::get_settings().push_to_talk) << "nothing written";
}

// The pages see the record's fields in declaration order, and so do the
// records nested in it, on the wire as in the value.
TEST_F(AppCommandsTest, SettingsKeepTheirFieldOrder) {
  // The full list in the expected order. A new, renamed or moved settings field fails this test
  // until the list is changed with it.
  const std::vector<std::string> fields = {
      "bindings", "push_to_talk", "audio_feedback", "audio_feedback_volume", "sound_theme", "start_hidden",
      "autostart_enabled", "update_checks_enabled", "selected_model", "stt_backend", "stt_ws_post_process_enabled",
      "stt_ws_post_process_prompt", "always_on_microphone", "selected_microphone", "clamshell_microphone",
      "selected_output_device", "selected_system_audio_device", "translate_to_english", "selected_language",
      "overlay_position", "chat_overlay_bounds", "debug_mode", "log_level", "custom_words", "model_unload_timeout",
      "word_correction_threshold", "history_limit", "recording_retention_period", "paste_method",
      "clipboard_handling", "show_clipboard_notification", "auto_submit", "auto_submit_key", "post_process_enabled",
      "post_process_provider_id", "post_process_providers", "post_process_api_keys", "post_process_models",
      "post_process_prompts", "post_process_selected_prompt_id", "mute_while_recording", "append_trailing_space",
      "app_language", "experimental_enabled", "keyboard_implementation", "show_tray_icon", "paste_delay_ms",
      "typing_tool", "external_script_path", "custom_filler_words"};
  // Gives the optional bounds a value, so the last check has a nested record to look at.
  settings::update_settings([](settings::AppSettings& s) { s.chat_overlay_bounds = {{1, 2, 3, 4}}; });
  // Collects the keys in the order the JSON object yields them; sorting them would hide the thing
  // being tested.
  auto keys = [](const Json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
  };
  for (const char* command : {"get_app_settings", "get_default_settings"}) {
    SCOPED_TRACE(command);
    auto [ok, record] = call(command);
    ASSERT_TRUE(ok);
    EXPECT_EQ(keys(record), fields);
    // Writes the record to text and parses it again, which shows that the order survives the trip
    // and is not just a property of the value in memory.
    EXPECT_EQ(keys(Json::parse(record.dump())), fields) << "the text the page reads";
    EXPECT_EQ(keys(record["post_process_providers"].at(0)),
              (std::vector<std::string>{"id", "label", "base_url", "allow_base_url_edit", "models_endpoint",
                                        "supports_structured_output"}));
    EXPECT_EQ(keys(record["post_process_prompts"].at(0)), (std::vector<std::string>{"id", "name", "prompt"}));
    // Bindings are an object keyed by id and not an array, so the first one is reached through an
    // iterator.
    EXPECT_EQ(keys(record["bindings"].begin().value()),
              (std::vector<std::string>{"id", "name", "description", "default_binding", "current_binding"}));
  }
  // Compares text and not values, which pins the order and the number format: the integers 1 to 4
  // stored above come out as 1.0 to 4.0.
  EXPECT_EQ(call("get_app_settings").second["chat_overlay_bounds"].dump(),
            R"({"x":1.0,"y":2.0,"width":3.0,"height":4.0})");
}

TEST_F(AppCommandsTest, DirectoryPathsAreValidUtf8) {
  // Linux file names are plain bytes, so this is a valid path although 0xff and 0xfe cannot occur
  // in UTF-8.
  fs::path odd = root() / "d\xff\xfe";
  // Covers the fixture's value until the test ends. The command sees it because it resolves the
  // directory when it is called.
  ScopedEnv env("XDG_DATA_HOME", odd.string());
  auto [ok, value] = call("get_app_dir_path");
  ASSERT_TRUE(ok);
  // Each bad byte is replaced by its own U+FFFD, which is ef bf bd in UTF-8, so two bytes become
  // two replacement characters.
  EXPECT_EQ(value, (root() / "d\xef\xbf\xbd\xef\xbf\xbd" / "com.vellacor.app").string());
}

TEST_F(AppCommandsTest, CancelWithoutCoordinatorOnlyWarns) {
  // A second app is needed because the fixture's own already has a coordinator. It shares the
  // command table but none of the registered state.
  HeadlessApp bare([this](desktop::AppBuilder& b) {
    b.invoke_handler([this](desktop::CommandRequest& r) { return table_.dispatch(r); });
  });
  log::Capture capture;
  auto [ok, value] = bare.backend().call("main", "cancel_operation", Json::object()).get();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(capture.contains(log::Level::warn, "TranscriptionCoordinator not initialized"));
}

TEST_F(AppCommandsTest, DismissCopyOverlay) {
  // Not registered yet: nothing happens.
  EXPECT_TRUE(call("dismiss_copy_overlay_command").first);
  // Registered under the interface type, which is what the command looks up.
  app().manage<overlay::OverlayControl>(std::make_shared<FakeOverlay>(calls_));
  auto state = std::make_shared<overlay::CopyOverlayState>();
  app().manage(state);

  // One starting state with the calls it should cause and the number of steps the generation
  // should move.
  struct Case {
    bool visible, restore;
    std::vector<std::string> calls;
    std::uint64_t generation_step;
  };
  const std::vector<Case> cases = {
      {false, false, {}, 0},
      {false, true, {}, 0},  // not showing: the restore flag is left alone
      {true, false, {"hide_recording_overlay"}, 1},
      {true, true, {"hide_recording_overlay", "bring_back_main_window"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "visible=" << c.visible << " restore=" << c.restore);
    // Both flags are set anew for each row, because the rows share one state object and the
    // command changes it.
    state->visible = c.visible;
    state->restore_main_window = c.restore;
    // The generation keeps counting across rows, so the check uses the difference and not the
    // value.
    auto generation = state->generation.load();
    EXPECT_TRUE(call("dismiss_copy_overlay_command").first);
    EXPECT_EQ(calls_.take(), c.calls);
    EXPECT_EQ(state->generation.load() - generation, c.generation_step);
    EXPECT_FALSE(state->visible);
    // With the overlay hidden and restore set, the command returns early and the flag stays true.
    // With both set, the flag is used up and reads false.
    EXPECT_EQ(state->restore_main_window.load(), c.restore && !c.visible);
  }
  // A second dismiss after a restoring one brings nothing back.
  state->visible = true;
  state->restore_main_window = true;
  call("dismiss_copy_overlay_command");
  // The first dismiss cleared this. Without setting it again the second call would return early
  // and prove nothing about the restore flag.
  state->visible = true;
  call("dismiss_copy_overlay_command");
  EXPECT_EQ(calls_.take(), (std::vector<std::string>{"hide_recording_overlay", "bring_back_main_window",
                                                     "hide_recording_overlay"}));
}

// Sends a token through the normal, the clearing and the malformed call, then looks for it in the
// captured log and in the serialized settings.
TEST_F(AppCommandsTest, AuthTokenNeverReachesTheLog) {
  const std::string token = "tok-4f1c9a7e-never-log-me";
  // The level is a global of the process and not part of the fixture, so it is saved here and put
  // back at the end for the tests that follow.
  auto saved = lib::file_log_level.load();
  log::Capture capture;
  // Uses the most detailed level while the token is handled.
  ASSERT_TRUE(call("set_log_level", {{"level", "trace"}}).first);
  ASSERT_TRUE(call("set_auth_token", {{"token", token}}).first);
  // Shows that the token did arrive, otherwise its absence from the log would mean nothing.
  EXPECT_EQ(network::lookup_auth_token_state(app())->token(), token);
  ASSERT_TRUE(call("set_auth_token", {{"token", nullptr}}).first);
  // A malformed call does not echo the token either.
  call("set_auth_token", {{"token", {{"value", token}}}});
  call("get_app_settings");
  // Goes through the captured records of all levels and targets, and prints the record that
  // contains the token.
  for (const auto& r : capture.records()) EXPECT_EQ(r.message.find(token), std::string::npos) << r.message;
  EXPECT_EQ(settings::serialize_app_settings(settings::get_settings()).find(token), std::string::npos);
  lib::file_log_level = saved;
}

// Adds the fake shortcut layer to the app. The fake is a member with an initialiser, so it exists
// before the constructor body registers it, and it writes to the call log of the base class.
class ShortcutsTest : public AppCommandsTest {
 protected:
  ShortcutsTest() { app().manage<shortcut::ShortcutLayer>(layer_); }
  std::shared_ptr<FakeShortcuts> layer_ = std::make_shared<FakeShortcuts>(calls_);
};

// Covers the framework branch when every registration fails: each binding is still tried once, and
// the run counts as done.
TEST_F(ShortcutsTest, FrameworkRegistersTheBindingsOnceSkippingCancel) {
  settings::update_settings([](settings::AppSettings& s) {
    s.keyboard_implementation = settings::KeyboardImplementation::framework;
    s.post_process_enabled = false;
    s.bindings["transcribe"].current_binding = "ctrl+alt+space";
  });
  layer_->register_error = "combination taken";
  // A remote service is configured so that the chat shortcut can be registered too; without it the
  // expected list below would be one entry too long.
  app().manage(std::make_shared<remote_stt::RemoteServiceConfig>(remote_stt::remote_service_config_for_host("127.0.0.1:9")));
  log::Capture capture;
  EXPECT_TRUE(call("initialize_shortcuts").first);
  auto got = calls_.take();
  // Both lists are sorted, so the test checks which bindings are registered and leaves their order
  // open.
  std::ranges::sort(got);
  std::vector<std::string> expected;
  // The expected list comes from the defaults and follows them when a binding is added. Just the
  // transcribe entry differs, because its stored combination was changed above.
  for (const auto& [id, b] : settings::default_app_settings().bindings) {
    if (id == "cancel" || id == "transcribe_with_post_process") continue;
    expected.push_back("register " + id + " " + (id == "transcribe" ? "ctrl+alt+space" : b.current_binding));
  }
  std::ranges::sort(expected);
  EXPECT_EQ(got, expected);
  // Two empty lists would also be equal, so this makes sure that something was compared.
  ASSERT_FALSE(expected.empty());
  EXPECT_TRUE(capture.contains(log::Level::error, "Failed to register shortcut transcribe during init: combination taken"));
  EXPECT_TRUE(capture.contains(log::Level::info, "Shortcuts initialized successfully"));

  // Later calls do nothing, also after every registration failed.
  EXPECT_TRUE(call("initialize_shortcuts").first);
  // The log was emptied by the earlier take, so an entry here would mean that the second call had
  // registered something again.
  EXPECT_TRUE(calls_.take().empty());
  EXPECT_TRUE(capture.contains(log::Level::debug, "Shortcuts already initialized"));
}

// The counterpart of the test above: no remote service is registered, so the chat binding must be
// left out while the others go through.
TEST_F(ShortcutsTest, FrameworkLeavesOutTheChatShortcutWithoutARemoteService) {
  settings::update_settings([](settings::AppSettings& s) {
    s.keyboard_implementation = settings::KeyboardImplementation::framework;
    s.post_process_enabled = false;
  });
  EXPECT_TRUE(call("initialize_shortcuts").first);
  auto got = calls_.take();
  EXPECT_EQ(std::ranges::count_if(got, [](auto& c) { return c.starts_with("register toggle_chat"); }), 0);
  // The space after the id matters: without it, "register transcribe_with_post_process" would be
  // counted as well.
  EXPECT_EQ(std::ranges::count_if(got, [](auto& c) { return c.starts_with("register transcribe "); }), 1);
}

TEST_F(ShortcutsTest, PostProcessBindingIsRegisteredWhenPostProcessingIsOn) {
  settings::update_settings([](settings::AppSettings& s) {
    s.keyboard_implementation = settings::KeyboardImplementation::framework;
    s.post_process_enabled = true;
    s.bindings.erase("transcribe_with_post_process");  // falls back to the default binding
  });
  EXPECT_TRUE(call("initialize_shortcuts").first);
  auto got = calls_.take();
  // A local copy that is not const, since the lookup with square brackets below needs one.
  auto defaults = settings::default_app_settings().bindings;
  // Checked first because the square brackets would otherwise add an empty binding and hide a
  // missing default.
  ASSERT_TRUE(defaults.contains("transcribe_with_post_process"));
  EXPECT_NE(std::ranges::find(got, "register transcribe_with_post_process " +
                                       defaults["transcribe_with_post_process"].current_binding),
            got.end());
  // Cancel stays out whatever the post-processing switch says, as it is registered only during a
  // recording.
  EXPECT_EQ(std::ranges::count_if(got, [](auto& c) { return c.starts_with("register cancel"); }), 0);
}

TEST_F(ShortcutsTest, NativeHookFailureFallsBackAndIsStored) {
  settings::update_settings(
      [](settings::AppSettings& s) { s.keyboard_implementation = settings::KeyboardImplementation::kestu_keys; });
  // Makes the native start fail; the text is expected again in the log below.
  layer_->kestu_error = "no XInput 2.2";
  log::Capture capture;
  EXPECT_TRUE(call("initialize_shortcuts").first);
  // The exact list shows the order, native first and then the framework, and that the command
  // registers no single bindings itself on this path.
  EXPECT_EQ(calls_.take(), (std::vector<std::string>{"init_kestu_keys", "init_framework"}));
  // The fallback is stored, so the next start does not try the failing implementation again.
  EXPECT_EQ(settings::get_settings().keyboard_implementation, settings::KeyboardImplementation::framework);
  EXPECT_TRUE(capture.contains(log::Level::error, "Failed to initialize kestu-keys shortcuts: no XInput 2.2"));
  // Kept in a local variable so that the iterator found next and the end it is compared with
  // belong to the same container.
  auto records = capture.records();
  auto it = std::ranges::find_if(records, [](auto& r) { return r.message.starts_with("Failed to initialize kestu"); });
  ASSERT_NE(it, records.end());
  // Shortcut errors are logged under the shortcut target and not under that of the commands, which
  // matters to anyone filtering the log by target.
  EXPECT_EQ(it->target, "vellacor_app_lib::shortcut");
}

TEST_F(ShortcutsTest, NativeHookThatStartsKeepsTheSetting) {
  settings::update_settings(
      [](settings::AppSettings& s) { s.keyboard_implementation = settings::KeyboardImplementation::kestu_keys; });
  EXPECT_TRUE(call("initialize_shortcuts").first);
  // A successful native start is the sole call: there is no fallback and no registration of single
  // bindings.
  EXPECT_EQ(calls_.take(), std::vector<std::string>{"init_kestu_keys"});
  EXPECT_EQ(settings::get_settings().keyboard_implementation, settings::KeyboardImplementation::kestu_keys);
}
