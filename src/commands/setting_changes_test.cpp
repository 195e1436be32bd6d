// The one-setting commands through the dispatcher, as a page calls them, on
// the headless backend with a private settings store file.
#include "commands/setting_changes.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "commands/command_fixture_test.hpp"
#include "core/log.hpp"
#include "desktop/autostart.hpp"
#include "overlay/recording_overlay.hpp"
#include "tray/tray.hpp"
#include "updater/offered.hpp"

using namespace vellacor;
using commands::Json;
using settings::AppSettings;
namespace fs = std::filesystem;

namespace {

// The login item here lives in a directory below the test's own settings directory and is handed
// to the app as managed state, so turning autostart on in a test writes there and not into the
// user's real login items.
class SettingCommandsTest : public commands::testing::CommandFixture {
 protected:
  // Member initialisers run before this body, so login_item_ already points at its object when
  // manage receives it, although the member is declared further down.
  SettingCommandsTest() {
    app().manage(login_item_);
    // The framework's service serves every binding, so no native hook starts.
    set([](AppSettings& s) { s.keyboard_implementation = settings::KeyboardImplementation::framework; });
  }
  // The body runs while the base fixture still exists, so settings_ can still name the directory.
  // remove_all copes with a directory, a plain file or nothing at that path, and the login item
  // test does leave a plain file there.
  ~SettingCommandsTest() override { fs::remove_all(settings_.dir() / "autostart"); }

  // The initialiser reads settings_.dir(), which works because the base fixture that holds
  // settings_ is constructed first.
  std::shared_ptr<desktop::Autostart> login_item_ = std::make_shared<desktop::Autostart>(
      "vellacor", "Vellacor", "/usr/bin/vellacor", settings_.dir() / "autostart");
};

// Each row makes three calls and compares the whole settings object before and after, so a command
// that writes a neighbouring field fails as well as one that misses its own.
TEST_F(SettingCommandsTest, BooleanSettingsAreStoredAndOnlyFourAreAnnounced) {
  struct Row {
    const char* command;
    // Pointer to the member the command should write. Through it one loop can read the new value
    // and also put the old one back for the whole-object comparison.
    bool AppSettings::*field;
    bool announced;
  };
  // A new row marked true also needs an entry in field_names and a higher count in the total at
  // the end of the test.
  const Row rows[] = {
      {"change_ptt_setting", &AppSettings::push_to_talk, false},
      {"change_audio_feedback_setting", &AppSettings::audio_feedback, false},
      {"change_start_hidden_setting", &AppSettings::start_hidden, true},
      {"change_autostart_setting", &AppSettings::autostart_enabled, true},
      {"change_translate_to_english_setting", &AppSettings::translate_to_english, false},
      {"change_stt_ws_post_process_enabled_setting", &AppSettings::stt_ws_post_process_enabled, false},
      {"change_debug_mode_setting", &AppSettings::debug_mode, true},
      {"change_show_clipboard_notification_setting", &AppSettings::show_clipboard_notification, false},
      {"change_auto_submit_setting", &AppSettings::auto_submit, false},
      {"change_post_process_enabled_setting", &AppSettings::post_process_enabled, false},
      {"change_experimental_enabled_setting", &AppSettings::experimental_enabled, false},
      {"change_mute_while_recording_setting", &AppSettings::mute_while_recording, false},
      {"change_append_trailing_space_setting", &AppSettings::append_trailing_space, false},
      {"change_update_checks_setting", &AppSettings::update_checks_enabled, true},
      {"change_show_tray_icon_setting", &AppSettings::show_tray_icon, false},
  };
  // The payload carries the field's name, which the command name does not always yield:
  // change_autostart_setting reports autostart_enabled. The lookup uses at(), which throws for an
  // announced row without an entry here.
  const std::map<std::string, std::string> field_names = {
      {"change_start_hidden_setting", "start_hidden"},
      {"change_autostart_setting", "autostart_enabled"},
      {"change_debug_mode_setting", "debug_mode"},
      {"change_update_checks_setting", "update_checks_enabled"},
  };
  for (const auto& row : rows) {
    // The second false repeats the value just stored, which shows that an unchanged value is not
    // filtered out. Four announced rows times three calls give the 12 events expected at the end.
    for (bool value : {true, false, false}) {
      auto before = stored();
      auto announced_before = events("settings-changed").size();
      EXPECT_EQ(ok(row.command, {{"enabled", value}}), nullptr);
      auto after = stored();
      EXPECT_EQ(after.*row.field, value) << row.command;
      // With the tested field put back, the two objects must be equal. If push_to_talk went from
      // false to true, it is set to false again here and a remaining difference must come from
      // another field.
      after.*row.field = before.*row.field;
      EXPECT_EQ(after, before) << row.command << " changed another field";
      auto announced = events("settings-changed");
      if (row.announced) {
        // Events pile up over the whole test, so the count is taken relative to the one before the
        // call. The assertion also stops the test before back() could be used on an empty list.
        ASSERT_EQ(announced.size(), announced_before + 1) << row.command;
        EXPECT_EQ(announced.back(), Json({{"setting", field_names.at(row.command)}, {"value", value}}));
      } else {
        EXPECT_EQ(announced.size(), announced_before) << row.command << " announced its change";
      }
    }
  }
  // A value equal to the stored one is stored and announced again.
  EXPECT_EQ(events("settings-changed").size(), 4u * 3u);
}

// The listener reads the stored value at the moment the event reaches it. If the event were sent
// before the store, it could still find the old value.
TEST_F(SettingCommandsTest, AnnouncementComesAfterTheStore) {
  // The promise carries the value out of the listener, whichever thread runs it. It can be set
  // once only, so this test sends a single change while the listener is in place.
  std::promise<bool> seen;
  auto id = app().listen("settings-changed", [&](const desktop::Json&) { seen.set_value(stored().start_hidden); });
  ok("change_start_hidden_setting", {{"enabled", true}});
  // Taking the future after the event may already have arrived is fine, because the promise keeps
  // its value until it is asked for.
  auto f = seen.get_future();
  // The wait is bounded, and a timeout leaves the test here; get() on a promise that was not
  // fulfilled would block forever.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(f.get());
  app().unlisten(id);

  // The store file holds the change once the delayed save has run.
  settings::flush_settings();
  std::ifstream in(settings_.store().file());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(Json::parse(text.str())["settings"]["start_hidden"].get<bool>());
}

// Out-of-range numbers, empty languages and blank paths go in as given. The prompt is the
// exception among these cases: it is trimmed at both ends before it is stored.
TEST_F(SettingCommandsTest, NumbersAndTextsAreStoredWithoutChecks) {
  struct Case {
    const char* command;
    Json args;
    // Holds the expectation for one field, since the cases differ in field and type and could not
    // share one expected value.
    std::function<void(const AppSettings&)> check;
  };
  // The cases run in order on the same settings. The null path clears the script path stored just
  // before it, and the missing key clears the two blanks, so both have something to remove. The
  // volume is a float: 0.1 from JSON is narrowed and compared with 0.1f, not 0.1. In the prompt
  // the no-break space and the double blank inside stay, while the tab, the ideographic space and
  // the newline at the ends go.
  const Case cases[] = {
      {"change_audio_feedback_volume_setting", {{"volume", 2.5}},
       [](const AppSettings& s) { EXPECT_EQ(s.audio_feedback_volume, 2.5f); }},
      {"change_audio_feedback_volume_setting", {{"volume", -1}},
       [](const AppSettings& s) { EXPECT_EQ(s.audio_feedback_volume, -1.0f); }},
      {"change_audio_feedback_volume_setting", {{"volume", 0.1}},
       [](const AppSettings& s) { EXPECT_EQ(s.audio_feedback_volume, 0.1f); }},
      {"change_word_correction_threshold_setting", {{"threshold", -0.75}},
       [](const AppSettings& s) { EXPECT_EQ(s.word_correction_threshold, -0.75); }},
      {"change_paste_delay_setting", {{"delayMs", 120}}, [](const AppSettings& s) { EXPECT_EQ(s.paste_delay_ms, 120u); }},
      {"change_paste_delay_setting", {{"delayMs", 0}}, [](const AppSettings& s) { EXPECT_EQ(s.paste_delay_ms, 0u); }},
      {"change_selected_language_setting", {{"language", ""}},
       [](const AppSettings& s) { EXPECT_EQ(s.selected_language, ""); }},
      {"change_selected_language_setting", {{"language", "zh-Hans"}},
       [](const AppSettings& s) { EXPECT_EQ(s.selected_language, "zh-Hans"); }},
      {"change_app_language_setting", {{"language", ""}}, [](const AppSettings& s) { EXPECT_EQ(s.app_language, ""); }},
      {"change_stt_ws_post_process_prompt_setting", {{"prompt", " \t Fix\u00a0the  text.\u3000\n"}},
       [](const AppSettings& s) { EXPECT_EQ(s.stt_ws_post_process_prompt, "Fix\u00a0the  text."); }},
      {"change_stt_ws_post_process_prompt_setting", {{"prompt", "  \u2003\n "}},
       [](const AppSettings& s) { EXPECT_EQ(s.stt_ws_post_process_prompt, ""); }},
      {"change_external_script_path_setting", {{"path", "/opt/paste me.sh"}},
       [](const AppSettings& s) { EXPECT_EQ(s.external_script_path, "/opt/paste me.sh"); }},
      {"change_external_script_path_setting", {{"path", nullptr}},
       [](const AppSettings& s) { EXPECT_EQ(s.external_script_path, std::nullopt); }},
      {"change_external_script_path_setting", {{"path", "  "}},
       [](const AppSettings& s) { EXPECT_EQ(s.external_script_path, "  "); }},
      {"change_external_script_path_setting", Json::object(),
       [](const AppSettings& s) { EXPECT_EQ(s.external_script_path, std::nullopt); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    EXPECT_EQ(ok(c.command, c.args), nullptr);
    c.check(stored());
  }
}

// An unknown text is no error for these six commands: the reply is still null, a fallback is
// stored and a warning names the refused text. The speech backend, tested next, behaves
// differently.
TEST_F(SettingCommandsTest, EnumerationTextsAndTheirFallbacks) {
  struct Case {
    const char* command;
    const char* key;
    std::string text;
    // Reads the field back as its stored text, so a case states what goes into the settings and
    // needs no enumerator type of its own.
    std::function<std::string(const AppSettings&)> field;
    std::string expected;  // stored text
    std::string warning;   // empty: none
  };
  auto sound = [](const AppSettings& s) { return std::string(settings::enum_text(s.sound_theme)); };
  auto overlay_pos = [](const AppSettings& s) { return std::string(settings::enum_text(s.overlay_position)); };
  auto paste = [](const AppSettings& s) { return std::string(settings::enum_text(s.paste_method)); };
  auto tool = [](const AppSettings& s) { return std::string(settings::enum_text(s.typing_tool)); };
  auto clip = [](const AppSettings& s) { return std::string(settings::enum_text(s.clipboard_handling)); };
  auto submit = [](const AppSettings& s) { return std::string(settings::enum_text(s.auto_submit_key)); };
  // Texts must match exactly. 'Pop' is refused although there is a pop theme, and 'ctrl_v ' is
  // refused for its trailing blank; as its fallback is ctrl_v too, only the warning tells that
  // case from a match.
  const std::vector<Case> cases = {
      {"change_sound_theme_setting", "theme", "custom", sound, "custom", ""},
      {"change_sound_theme_setting", "theme", "Pop", sound, "marimba", "Invalid sound theme 'Pop', defaulting to marimba"},
      {"change_overlay_position_setting", "position", "top", overlay_pos, "top", ""},
      {"change_overlay_position_setting", "position", "left", overlay_pos, "bottom",
       "Invalid overlay position 'left', defaulting to bottom"},
      {"change_paste_method_setting", "method", "external_script", paste, "external_script", ""},
      {"change_paste_method_setting", "method", "ctrl_v ", paste, "ctrl_v",
       "Invalid paste method 'ctrl_v ', defaulting to ctrl_v"},
      {"change_typing_tool_setting", "tool", "xdotool", tool, "xdotool", ""},
      {"change_typing_tool_setting", "tool", "automatic", tool, "auto",
       "Invalid typing tool 'automatic', defaulting to auto"},
      {"change_clipboard_handling_setting", "handling", "copy_to_clipboard", clip, "copy_to_clipboard", ""},
      // The fallback is not the default here.
      {"change_clipboard_handling_setting", "handling", "", clip, "dont_modify",
       "Invalid clipboard handling '', defaulting to dont_modify"},
      {"change_auto_submit_key_setting", "key", "cmd_enter", submit, "cmd_enter", ""},
      {"change_auto_submit_key_setting", "key", "shift_enter", submit, "enter",
       "Invalid auto submit key 'shift_enter', defaulting to enter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " '" + c.text + "'");
    // A stored value other than the expected one, so the store is seen.
    set([](AppSettings& s) {
      // None of these values is expected by a row for its field, apart from the clipboard one. The
      // sound theme starts as pop, for example, while its rows expect custom and marimba.
      s.sound_theme = settings::SoundTheme::pop;
      s.overlay_position = settings::OverlayPosition::none;
      s.paste_method = settings::PasteMethod::direct;
      s.typing_tool = settings::TypingTool::wtype;
      s.clipboard_handling = settings::ClipboardHandling::copy_to_clipboard;
      s.auto_submit_key = settings::AutoSubmitKey::ctrl_enter;
    });
    // The values above already set copy_to_clipboard, so the row expecting it would pass without a
    // store. It starts from dont_modify instead.
    if (c.expected == "copy_to_clipboard")
      set([](AppSettings& s) { s.clipboard_handling = settings::ClipboardHandling::dont_modify; });
    // Created inside the loop and after the preparing changes, so that a warning from an earlier
    // row is not counted against this one.
    log::Capture logs;
    EXPECT_EQ(ok(c.command, {{c.key, c.text}}), nullptr);
    EXPECT_EQ(c.field(stored()), c.expected);
    if (c.warning.empty())
      EXPECT_EQ(logs.count(log::Level::warn, "Invalid"), 0u);
    else
      EXPECT_TRUE(logs.contains(log::Level::warn, c.warning));
  }
}

// Here an unknown text fails the call, with no fallback. A silent switch of backend would change
// where speech is transcribed.
TEST_F(SettingCommandsTest, UnknownSpeechBackendIsRefusedAndNothingIsStored) {
  set([](AppSettings& s) { s.stt_backend = settings::SttBackend::local; });
  // A valid change comes first and leaves remote_ws stored. Were 'Local' accepted regardless of
  // case, or replaced by local, the comparison with the earlier settings would show it.
  EXPECT_EQ(ok("change_stt_backend_setting", {{"backend", "remote_ws"}}), nullptr);
  EXPECT_EQ(stored().stt_backend, settings::SttBackend::remote_ws);

  log::Capture logs;
  auto before = stored();
  for (const char* text : {"Local", "", "whisper"}) {
    // The first half of the pair is false for a failed call, and the second is the error text,
    // which quotes the refused value even when it is empty.
    EXPECT_EQ(call("change_stt_backend_setting", {{"backend", text}}),
              std::make_pair(false, Json(std::string("Invalid STT backend '") + text + "'")));
  }
  EXPECT_EQ(stored(), before);
  // The refusal is reported in the reply alone, unlike the fallbacks, which are logged because
  // their reply shows nothing.
  EXPECT_EQ(logs.count(log::Level::warn, "Invalid"), 0u);
}

// A store file that can be neither read nor set aside must not be replaced
// in this run: every change then says it was not saved.
TEST_F(SettingCommandsTest, ChangesThatCannotBeSavedAnswerAFailure) {
  const fs::path dir = settings_.dir() / "blocked";
  // A directory takes the store file's name, which is what yields the "not a regular file" part of
  // the expected message.
  fs::create_directories(dir / "settings_store.json");
  auto blocked = std::make_shared<settings::SettingsStore>(dir, settings::SettingsStore::Options{});
  // The store is shared by the whole process. The previous one is kept so that it can be installed
  // again at the end, before the fixture and later tests use it.
  auto previous = settings::install_settings_store(blocked);
  const Json failure = "The settings could not be saved: not a regular file";
  struct Case {
    const char* command;
    Json args;
  };
  // The list reaches beyond the one-setting commands to word lists, audio devices and
  // post-processing options, as they must all answer with the same failure text.
  const Case cases[] = {
      {"change_ptt_setting", {{"enabled", true}}},
      {"change_stt_backend_setting", {{"backend", "remote_ws"}}},
      {"change_app_language_setting", {{"language", "de"}}},
      {"change_post_process_model_setting", {{"providerId", "openai"}, {"model", "m"}}},
      {"update_custom_words", {{"words", {"Vellacor"}}}},
      {"set_selected_output_device", {{"deviceName", "Speakers"}}},
      {"set_selected_system_audio_device", {{"deviceName", "Speakers"}}},
      {"update_custom_filler_words", {{"words", {"um"}}}},
      {"change_post_process_structured_output_setting", {{"providerId", "custom"}, {"enabled", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(call(c.command, c.args), std::make_pair(false, failure));
  }
  // In effect for this run all the same, and the directory is untouched.
  EXPECT_TRUE(stored().push_to_talk);
  // The failure concerns saving only: the value is already in the settings in memory, so the user
  // keeps the change until the program ends.
  EXPECT_EQ(stored().custom_words, std::vector<std::string>{"Vellacor"});
  // Forces out a save that might still be waiting. Without it the directory could look untouched
  // merely because nothing had been written yet.
  settings::flush_settings();
  EXPECT_TRUE(fs::is_empty(dir / "settings_store.json"));
  settings::install_settings_store(std::move(previous));
}

// A call with bad arguments must fail before it stores or announces anything, which the unchanged
// settings and the empty event list confirm after all the cases.
TEST_F(SettingCommandsTest, ArgumentErrorsChangeNothing) {
  auto before = stored();
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  // Types are not converted: neither "true" nor 1 counts as a boolean. A null theme is refused,
  // whereas a null script path is accepted elsewhere as clearing it. The key delay_ms is not
  // recognised, so the call fails as if delayMs were missing.
  const Case cases[] = {
      {"change_ptt_setting", Json::object(),
       "invalid args `enabled` for command `change_ptt_setting`: command change_ptt_setting missing required key enabled"},
      {"change_ptt_setting", {{"enabled", "true"}},
       "invalid args `enabled` for command `change_ptt_setting`: invalid type: string \"true\", expected a boolean"},
      {"change_ptt_setting", {{"enabled", 1}},
       "invalid args `enabled` for command `change_ptt_setting`: invalid type: integer `1`, expected a boolean"},
      {"change_external_script_path_setting", {{"path", 3}},
       "invalid args `path` for command `change_external_script_path_setting`: invalid type: integer `3`, expected a "
       "string"},
      {"change_sound_theme_setting", {{"theme", nullptr}},
       "invalid args `theme` for command `change_sound_theme_setting`: invalid type: null, expected a string"},
      {"change_paste_delay_setting", {{"delayMs", -10}},
       "invalid args `delayMs` for command `change_paste_delay_setting`: invalid value: integer `-10`, expected u64"},
      {"change_paste_delay_setting", {{"delay_ms", 50}},
       "invalid args `delayMs` for command `change_paste_delay_setting`: command change_paste_delay_setting missing "
       "required key delayMs"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), std::make_pair(false, Json(c.error)));
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(events("settings-changed").empty());
  // Unknown names are left to the framework.
  for (const char* name : {"change_PTT_setting", "change_ptt_setting ", "change_ptt"})
    EXPECT_FALSE(table_.contains(name));
}

// The stored setting and the login item are checked separately, since the last part shows that
// they can differ: the choice stays on while the item could not be created.
TEST_F(SettingCommandsTest, LoginItemFollowsTheAutostartSetting) {
  EXPECT_FALSE(login_item_->is_enabled());
  ok("change_autostart_setting", {{"enabled", true}});
  EXPECT_TRUE(login_item_->is_enabled());
  ok("change_autostart_setting", {{"enabled", false}});
  EXPECT_FALSE(login_item_->is_enabled());

  // A login item that cannot be written leaves the stored choice and the reply alone.
  fs::remove_all(settings_.dir() / "autostart");
  // The temporary stream is closed at the end of this statement, so the file is in place before
  // the command tries to use the path as a directory.
  std::ofstream(settings_.dir() / "autostart") << "a file where the directory should be";
  EXPECT_EQ(ok("change_autostart_setting", {{"enabled", true}}), nullptr);
  EXPECT_TRUE(stored().autostart_enabled);
  EXPECT_FALSE(login_item_->is_enabled());
  EXPECT_EQ(events("settings-changed").back(), Json({{"setting", "autostart_enabled"}, {"value", true}}));
}

TEST_F(SettingCommandsTest, PostProcessingSwitchRegistersItsBinding) {
  set([](AppSettings& s) { s.bindings["transcribe_with_post_process"].current_binding = "ctrl+shift+p"; });
  ok("change_post_process_enabled_setting", {{"enabled", true}});
  // The service lists shortcuts in upper case, so the binding stored as ctrl+shift+p appears as
  // CTRL+SHIFT+P.
  EXPECT_EQ(service_->registered(), std::vector<std::string>{"CTRL+SHIFT+P"});
  ok("change_post_process_enabled_setting", {{"enabled", false}});
  EXPECT_TRUE(service_->registered().empty());

  // A failed registration does not turn the reply into an error.
  set([](AppSettings& s) { s.bindings["transcribe_with_post_process"].current_binding = "f13"; });
  EXPECT_EQ(ok("change_post_process_enabled_setting", {{"enabled", true}}), nullptr);
  EXPECT_TRUE(stored().post_process_enabled);

  set([](AppSettings& s) {
    // Switched off again so that the next call is a real change from off to on. With the binding
    // erased, that call must still succeed and simply register nothing.
    s.post_process_enabled = false;
    s.bindings.erase("transcribe_with_post_process");
  });
  EXPECT_EQ(ok("change_post_process_enabled_setting", {{"enabled", true}}), nullptr);
  EXPECT_TRUE(stored().post_process_enabled);
  EXPECT_TRUE(service_->registered().empty());
}

TEST_F(SettingCommandsTest, TrayAndOverlayFollowTheirSettings) {
  auto icons = settings_.dir() / "tray";
  // The icon has to exist first, because the checks below dereference backend().tray().
  auto made = tray::create_tray_icon(app(), {icons});
  ASSERT_TRUE(made) << made.error();

  ok("change_show_tray_icon_setting", {{"enabled", false}});
  EXPECT_FALSE(backend().tray()->visible);
  ok("change_show_tray_icon_setting", {{"enabled", true}});
  EXPECT_TRUE(backend().tray()->visible);

  // English is set explicitly, so the comparison does not depend on the language of the machine
  // running the test.
  ok("change_app_language_setting", {{"language", "en"}});
  // This is a copy of the menu; the change to German would otherwise alter both sides of the
  // comparison.
  auto english = backend().tray()->menu;
  ok("change_app_language_setting", {{"language", "de"}});
  auto german = backend().tray()->menu;
  auto labels = [](const std::vector<desktop::MenuItem>& menu) {
    std::vector<std::string> out;
    for (const auto& item : menu) out.push_back(item.label);
    return out;
  };
  EXPECT_NE(labels(english), labels(german)) << "the menu was rebuilt in the new language";
  EXPECT_EQ(stored().app_language, "de");
  // Every window hears it, hidden panels included.
  EXPECT_EQ(events("app-language-changed"), (std::vector<Json>{"en", "de"}));

  // A single monitor of known size whose work area fills it makes the overlay's position
  // predictable.
  backend().set_monitors({desktop::Monitor{.name = "one",
                                           .position = {0, 0},
                                           .size = {1920, 1080},
                                           .work_position = {0, 0},
                                           .work_size = {1920, 1080}}});
  // The overlay window is created here, hidden, so that the position command has a window to move.
  ASSERT_TRUE(app().create_window({.label = overlay::kRecordingOverlayLabel, .visible = false}));
  ok("change_overlay_position_setting", {{"position", "top"}});
  auto top = backend().window(overlay::kRecordingOverlayLabel)->position;
  ok("change_overlay_position_setting", {{"position", "bottom"}});
  auto bottom = backend().window(overlay::kRecordingOverlayLabel)->position;
  // The limits are loose on purpose of the layout: on a screen 1080 high, y below 100 is near the
  // top and above 900 near the bottom, whatever the exact margin.
  EXPECT_LT(top.y, 100);
  EXPECT_GT(bottom.y, 900);
}

// The typing tools offered are "auto" and the executables found on PATH, in
// the order of the stored names.
TEST_F(SettingCommandsTest, TypingToolsAreThoseOnPath) {
  const fs::path bin = settings_.dir() / "bin";
  const fs::path empty = settings_.dir() / "empty";
  fs::create_directories(bin);
  fs::create_directories(empty);
  // The permissions are set outright after writing, so the result does not depend on the process's
  // default file mode.
  auto add = [&](const char* name, bool executable) {
    std::ofstream(bin / name) << "#!/bin/sh\n";
    fs::permissions(bin / name, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
  };
  // xdotool is created before dotool, yet dotool is expected first, so the order of creation does
  // not decide the list.
  add("xdotool", true);
  add("dotool", true);
  add("wtype", false);  // not executable: not offered
  add("auto", true);    // the automatic choice is no program
  const char* old_path = std::getenv("PATH");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  const std::string saved = old_path ? old_path : "";
  struct Case {
    std::string path;
    Json tools;
  };
  // The last path puts a directory without tools first, so the search has to go on to the second.
  // "auto" is listed once even where an executable of that name exists.
  const Case cases[] = {
      {empty.string(), Json::array({"auto"})},
      {bin.string(), Json::array({"auto", "dotool", "xdotool"})},
      {empty.string() + ":" + bin.string(), Json::array({"auto", "dotool", "xdotool"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ::setenv("PATH", c.path.c_str(), 1);
    EXPECT_EQ(ok("get_available_typing_tools", {{"ignored", 1}}), c.tools);
  }
  ::setenv("PATH", saved.c_str(), 1);
}

// The reply is null in all three situations, so only the event tells whether a check was
// requested. It takes both the managed service and the setting.
TEST_F(SettingCommandsTest, UpdateCheck) {
  // A build without an update host asks for no check, whatever the setting.
  set([](AppSettings& s) { s.update_checks_enabled = true; });
  EXPECT_EQ(ok("trigger_update_check"), nullptr);
  EXPECT_TRUE(events("check-for-updates").empty());

  app().manage(std::make_shared<updater::UpdateService>(updater::UpdateService{true}));
  set([](AppSettings& s) { s.update_checks_enabled = false; });
  EXPECT_EQ(ok("trigger_update_check"), nullptr);
  EXPECT_TRUE(events("check-for-updates").empty());

  set([](AppSettings& s) { s.update_checks_enabled = true; });
  EXPECT_EQ(ok("trigger_update_check", {{"extra", true}}), nullptr);
  auto sent = events("check-for-updates");
  // Exactly one event in total also confirms that the two earlier calls sent none, even late.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], nullptr);
}

}  // namespace
