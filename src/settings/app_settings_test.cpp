/*
 * Checks the settings record from both ends: what the built-in defaults contain, and how a record
 * comes out as the store form, the IPC form and the debug text. A typical form test takes
 * default_app_settings(), changes a few fields, serializes the result and compares exact text or
 * parsed JSON. The interface language in a default record comes from the process environment, so a
 * test that expects a particular language first creates a LocaleEnv and keeps it alive across the
 * calls. The enumeration tables are tested in both directions, through a record and directly.
 */
#include "settings/app_settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "settings/defaults.hpp"

using namespace vellacor::settings;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Pins the locale variables for the interface language and restores them.
class LocaleEnv {
 public:
  // A null argument unsets the variable, while "" leaves it set but empty. Each of the four names
  // is saved once, before it is changed. The object must exist before default_app_settings() or
  // default_app_language() is called, since those calls read the environment.
  LocaleEnv(const char* language, const char* lc_all, const char* lc_messages, const char* lang) {
    set("LANGUAGE", language);
    set("LC_ALL", lc_all);
    set("LC_MESSAGES", lc_messages);
    set("LANG", lang);
  }
  // Puts back the earlier state when the test scope ends, also after a failed ASSERT, so later
  // tests in the same process see the original locale. A variable that was not set before is unset
  // again rather than left empty. The order of restoring does not matter, as no name is saved
  // twice.
  ~LocaleEnv() {
    for (auto& [name, value] : saved_) value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }

 private:
  // Saves first and overwrites second; the other order would record the pinned value as the
  // original.
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // The old value is copied into a std::string because the pointer from getenv may become
    // invalid once setenv or unsetenv changes that variable. An empty optional means "was not
    // set", which differs from a saved empty text.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // The names are kept as bare pointers, which works because the constructor passes string
  // literals that live as long as the program.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The default record as the pages receive it: keys in declaration order,
// maps in key order (our maps are sorted), nothing left out.
constexpr std::string_view kDefaultIpcForm =
    R"({"bindings":{)"
    R"("cancel":{"id":"cancel","name":"Cancel","description":"Cancels the current recording.","default_binding":"escape","current_binding":"escape"},)"
    R"("toggle_chat":{"id":"toggle_chat","name":"Toggle Chat","description":"Opens or closes the voice chat overlay.","default_binding":"ctrl+option+space","current_binding":"ctrl+option+space"},)"
    R"("transcribe":{"id":"transcribe","name":"Transcribe","description":"Converts your speech into text.","default_binding":"fn","current_binding":"fn"},)"
    R"("transcribe_with_post_process":{"id":"transcribe_with_post_process","name":"Transcribe with Post-Processing","description":"Converts your speech into text and applies AI post-processing.","default_binding":"option+shift+space","current_binding":"option+shift+space"}},)"
    R"("push_to_talk":false,"audio_feedback":false,"audio_feedback_volume":1.0,"sound_theme":"marimba",)"
    R"("start_hidden":false,"autostart_enabled":false,"update_checks_enabled":true,"selected_model":"",)"
    R"("stt_backend":"remote_ws","stt_ws_post_process_enabled":true,"stt_ws_post_process_prompt":"",)"
    R"("always_on_microphone":false,"selected_microphone":null,"clamshell_microphone":null,)"
    R"("selected_output_device":null,"selected_system_audio_device":null,"translate_to_english":false,)"
    R"("selected_language":"auto","overlay_position":"bottom","chat_overlay_bounds":null,"debug_mode":false,)"
    R"("log_level":"debug","custom_words":[],"model_unload_timeout":"never","word_correction_threshold":0.18,)"
    R"("history_limit":100,"recording_retention_period":"preserve_limit","paste_method":"ctrl_v",)"
    R"("clipboard_handling":"copy_to_clipboard","show_clipboard_notification":true,"auto_submit":false,)"
    R"("auto_submit_key":"enter","post_process_enabled":false,"post_process_provider_id":"openai",)"
    R"("post_process_providers":[)"
    R"({"id":"openai","label":"OpenAI","base_url":"https://api.openai.com/v1","allow_base_url_edit":false,"models_endpoint":"/models","supports_structured_output":true},)"
    R"({"id":"zai","label":"Z.AI","base_url":"https://api.z.ai/api/paas/v4","allow_base_url_edit":false,"models_endpoint":"/models","supports_structured_output":true},)"
    R"({"id":"openrouter","label":"OpenRouter","base_url":"https://openrouter.ai/api/v1","allow_base_url_edit":false,"models_endpoint":"/models","supports_structured_output":true},)"
    R"({"id":"anthropic","label":"Anthropic","base_url":"https://api.anthropic.com/v1","allow_base_url_edit":false,"models_endpoint":"/models","supports_structured_output":false},)"
    R"({"id":"groq","label":"Groq","base_url":"https://api.groq.com/openai/v1","allow_base_url_edit":false,"models_endpoint":"/models","supports_structured_output":false},)"
    R"({"id":"cerebras","label":"Cerebras","base_url":"https://api.cerebras.ai/v1","allow_base_url_edit":false,"models_endpoint":"/models","supports_structured_output":true},)"
    R"({"id":"apple_intelligence","label":"Apple Intelligence","base_url":"apple-intelligence://on-device","allow_base_url_edit":false,"models_endpoint":null,"supports_structured_output":true},)"
    R"({"id":"custom","label":"Custom","base_url":"http://localhost:11434/v1","allow_base_url_edit":true,"models_endpoint":"/models","supports_structured_output":false}],)"
    R"("post_process_api_keys":{"anthropic":"","apple_intelligence":"","cerebras":"","custom":"","groq":"","openai":"","openrouter":"","zai":""},)"
    R"("post_process_models":{"anthropic":"","apple_intelligence":"Apple Intelligence","cerebras":"","custom":"","groq":"","openai":"","openrouter":"","zai":""},)"
    R"("post_process_prompts":[{"id":"default_improve_transcriptions","name":"Improve Transcriptions","prompt":)"
    R"("Clean this transcript:\n1. Fix spelling, capitalization, and punctuation errors\n)"
    R"(2. Convert number words to digits (twenty-five → 25, ten percent → 10%, five dollars → $5)\n)"
    R"(3. Replace spoken punctuation with symbols (period → ., comma → ,, question mark → ?)\n)"
    R"(4. Remove filler words (um, uh, like as filler)\n)"
    R"(5. Keep the language in the original version (if it was french, keep it in french for example)\n\n)"
    R"(Preserve exact meaning and word order. Do not paraphrase or reorder content.\n\n)"
    R"(Return only the cleaned transcript.\n\nTranscript:\n${output}"}],)"
    R"("post_process_selected_prompt_id":null,"mute_while_recording":false,"append_trailing_space":false,)"
    R"("app_language":"pt-BR","experimental_enabled":false,"keyboard_implementation":"kestu_keys",)"
    R"("show_tray_icon":true,"paste_delay_ms":60,"typing_tool":"auto","external_script_path":null,)"
    R"("custom_filler_words":null})";

}  // namespace

// Compares the whole text, so a changed default, a renamed or moved key, or different number
// formatting fails here and the expected text must be changed with it. LANG gives the "pt-BR" in
// that text; the other three variables are cleared because each of them would take precedence over
// LANG. The API keys appear as "" and not as the marker, since a default record has none stored.
TEST(AppSettingsForms, DefaultRecordIpcFormIsTheGoldenText) {
  LocaleEnv env(nullptr, nullptr, nullptr, "pt_BR.UTF-8");
  EXPECT_EQ(serialize_app_settings(default_app_settings()), kDefaultIpcForm);
}

// Parsing into ordered_json keeps the keys as they stand in the text; plain json would sort them
// and hide a wrong order. No locale is pinned, as the values are not looked at.
TEST(AppSettingsForms, IpcFormListsEveryKeyInDeclarationOrder) {
  auto ipc = ordered_json::parse(serialize_app_settings(default_app_settings()));
  std::vector<std::string> keys;
  for (auto& [k, v] : ipc.items()) keys.push_back(k);
  // Must be an ASSERT: the fixed indexes below would read past the end of a shorter list.
  ASSERT_EQ(keys.size(), kAppSettingsFieldCount);
  EXPECT_EQ(keys.front(), "bindings");
  // Two positions counted from zero in the declaration, in addition to both ends: log_level is the
  // 23rd field and post_process_api_keys the 37th. A field added or moved ahead of them shifts
  // these numbers.
  EXPECT_EQ(keys[22], "log_level");
  EXPECT_EQ(keys[36], "post_process_api_keys");
  EXPECT_EQ(keys.back(), "custom_filler_words");
}

TEST(AppSettingsForms, EnumerationTexts) {
  // Each enumeration written through a record, so the form uses the table.
  auto field = [](auto setter, const char* key) {
    // Each call starts from a new default record, so one setter cannot influence the next check.
    AppSettings r = default_app_settings();
    setter(r);
    return ordered_json::parse(serialize_app_settings(r))[key].template get<std::string>();
  };
  EXPECT_EQ(field([](auto& r) { r.model_unload_timeout = ModelUnloadTimeout::sec5; }, "model_unload_timeout"), "sec5");
  EXPECT_EQ(field([](auto& r) { r.model_unload_timeout = ModelUnloadTimeout::min2; }, "model_unload_timeout"), "min2");
  EXPECT_EQ(field([](auto& r) { r.recording_retention_period = RecordingRetentionPeriod::days3; },
                  "recording_retention_period"),
            "days3");
  EXPECT_EQ(field([](auto& r) { r.keyboard_implementation = KeyboardImplementation::framework; },
                  "keyboard_implementation"),
            "framework");
  // This is also the default value, so the check is about the text: the enumerator is `automatic`,
  // the stored word "auto".
  EXPECT_EQ(field([](auto& r) { r.typing_tool = TypingTool::automatic; }, "typing_tool"), "auto");
  EXPECT_EQ(field([](auto& r) { r.paste_method = PasteMethod::external_script; }, "paste_method"), "external_script");

  // Every variant: stored text, variant name, and the way back.
  auto check_all = [](auto tag, std::vector<std::pair<std::string_view, std::string_view>> expected) {
    using E = decltype(tag);
    // The tag argument supplies just the type E. The size check comes first because enum_text()
    // and variant_name() index their arrays without a bounds check, so a longer expected list
    // would read past them. A failed ASSERT leaves this lambda, and the check_all calls after it
    // still run.
    ASSERT_EQ(EnumTexts<E>::texts.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // The position in the expected list is taken as the enumerator's numeric value, so the lists
      // below must follow declaration order. For ModelUnloadTimeout, i = 7 gives sec5, whose texts
      // are "sec5" and "Sec5", and "sec5" must lead back to value 7.
      auto v = static_cast<E>(i);
      EXPECT_EQ(enum_text(v), expected[i].first);
      EXPECT_EQ(variant_name(v), expected[i].second);
      // Compares an optional with a plain value; an empty optional is unequal to every v, so an
      // unrecognized text fails here too.
      EXPECT_EQ(enum_from_text<E>(expected[i].first), v);
    }
  };
  check_all(SoundTheme{}, {{"marimba", "Marimba"}, {"pop", "Pop"}, {"custom", "Custom"}});
  check_all(SttBackend{}, {{"local", "Local"}, {"remote_ws", "RemoteWs"}});
  check_all(OverlayPosition{}, {{"none", "None"}, {"top", "Top"}, {"bottom", "Bottom"}});
  check_all(LogLevel{}, {{"trace", "Trace"}, {"debug", "Debug"}, {"info", "Info"}, {"warn", "Warn"}, {"error", "Error"}});
  // sec5 stands last, after hour1, because the list follows the stored order and not the length of
  // the timeout.
  check_all(ModelUnloadTimeout{}, {{"never", "Never"},
                                   {"immediately", "Immediately"},
                                   {"min2", "Min2"},
                                   {"min5", "Min5"},
                                   {"min10", "Min10"},
                                   {"min15", "Min15"},
                                   {"hour1", "Hour1"},
                                   {"sec5", "Sec5"}});
  check_all(RecordingRetentionPeriod{}, {{"never", "Never"},
                                         {"preserve_limit", "PreserveLimit"},
                                         {"days3", "Days3"},
                                         {"weeks2", "Weeks2"},
                                         {"months3", "Months3"}});
  check_all(PasteMethod{}, {{"ctrl_v", "CtrlV"},
                            {"direct", "Direct"},
                            {"none", "None"},
                            {"shift_insert", "ShiftInsert"},
                            {"ctrl_shift_v", "CtrlShiftV"},
                            {"external_script", "ExternalScript"}});
  check_all(ClipboardHandling{}, {{"dont_modify", "DontModify"}, {"copy_to_clipboard", "CopyToClipboard"}});
  check_all(AutoSubmitKey{}, {{"enter", "Enter"}, {"ctrl_enter", "CtrlEnter"}, {"cmd_enter", "CmdEnter"}});
  check_all(KeyboardImplementation{}, {{"framework", "Framework"}, {"kestu_keys", "KestuKeys"}});
  check_all(TypingTool{}, {{"auto", "Auto"},
                           {"wtype", "Wtype"},
                           {"kwtype", "Kwtype"},
                           {"dotool", "Dotool"},
                           {"ydotool", "Ydotool"},
                           {"xdotool", "Xdotool"}});
  // Matching is byte for byte.
  EXPECT_FALSE(enum_from_text<SoundTheme>("Pop"));
  // The stored text has no underscore: "min2".
  EXPECT_FALSE(enum_from_text<ModelUnloadTimeout>("min_2"));
  // The C++ enumerator name is not accepted, just the stored "auto".
  EXPECT_FALSE(enum_from_text<TypingTool>("automatic"));
}

// Sets the fields where the two forms could drift apart, checks the intended differences one by
// one, then removes those two keys and requires everything else to be equal.
TEST(AppSettingsForms, StoreFormAndIpcFormDifferOnlyInKeysAndVolume) {
  AppSettings s = default_app_settings();
  // 0.7 has no exact binary value, so its 32-bit and 64-bit renderings differ visibly; a default
  // of 1.0 would look the same in both forms.
  s.audio_feedback_volume = 0.7f;
  s.post_process_api_keys["openai"] = "sk-test-0123456789";
  // A present but empty list must come out as [], distinct from the null that stands for an absent
  // one.
  s.custom_filler_words = std::vector<std::string>{};
  s.chat_overlay_bounds = ChatOverlayBounds{10, 20.5, 300, 400};
  s.post_process_providers.push_back({"mine", "Mine", "http://127.0.0.1:1/v1", true, std::nullopt, false});
  s.selected_microphone = "USB Mic";

  json store = app_settings_to_value(s);
  std::string ipc_text = serialize_app_settings(s);
  // Parsed into sorted json so that it can be compared with the store value regardless of key
  // order.
  json ipc = json::parse(ipc_text);

  // The prefix is searched for in the full text of both forms, so a key leaking into any other
  // field is caught as well.
  EXPECT_EQ(store.dump().find("sk-test"), std::string::npos);
  EXPECT_EQ(ipc_text.find("sk-test"), std::string::npos);
  // The trailing comma in the pattern makes the match cover the whole number; without it 0.7 would
  // also match 0.70001.
  EXPECT_NE(ipc_text.find(R"("audio_feedback_volume":0.7,)"), std::string::npos);
  EXPECT_NE(store.dump().find(R"("audio_feedback_volume":0.699999988079071,)"), std::string::npos);
  // Widening 0.7f to a double loses nothing, so narrowing the stored 0.699999988079071 gives back
  // exactly the same float.
  EXPECT_EQ(static_cast<float>(store["audio_feedback_volume"].get<double>()), 0.7f);

  EXPECT_EQ(store["post_process_api_keys"]["openai"], "");
  // The same key gives "" in the store form and the marker in the IPC form. The groq key, which is
  // empty, stays "" there, so a page can tell a stored key from a missing one.
  EXPECT_EQ(ipc["post_process_api_keys"]["openai"], std::string(kApiKeyMarker));
  EXPECT_EQ(ipc["post_process_api_keys"]["groq"], "");
  EXPECT_EQ(ipc["custom_filler_words"], json::array());
  // back() is the "mine" provider appended above, whose models_endpoint is empty; the key is still
  // written, with null.
  EXPECT_TRUE(ipc["post_process_providers"].back()["models_endpoint"].is_null());

  // Both keys must go from both objects, as these are the two whose values differ by design.
  for (auto* key : {"audio_feedback_volume", "post_process_api_keys"}) {
    store.erase(key);
    ipc.erase(key);
  }
  EXPECT_EQ(store, ipc);
  // 50 fields less the two erased leaves 48. Equality alone would not notice a field absent from
  // both forms.
  EXPECT_EQ(store.size(), kAppSettingsFieldCount - 2);
}

// JSON has no notation for infinity or NaN. The store form is checked as a value, before any dump:
// a json float holding infinity turns into null just when written as text, so is_null() here needs
// a real null in the object.
TEST(AppSettingsForms, NonFiniteFloatsAreWrittenAsNull) {
  AppSettings s = default_app_settings();
  s.audio_feedback_volume = std::numeric_limits<float>::infinity();
  s.word_correction_threshold = std::numeric_limits<double>::quiet_NaN();
  auto ipc = json::parse(serialize_app_settings(s));
  EXPECT_TRUE(ipc["audio_feedback_volume"].is_null());
  EXPECT_TRUE(ipc["word_correction_threshold"].is_null());
  EXPECT_TRUE(app_settings_to_value(s)["audio_feedback_volume"].is_null());
}

// Declaration order differs from sorted order for a binding: sorted keys would begin with
// "current_binding". For a prompt the two orders coincide, and that check shows instead that the
// ${output} placeholder passes through unchanged.
TEST(AppSettingsForms, SubRecordsKeepTheirKeyOrder) {
  EXPECT_EQ(serialize_shortcut_binding({"a", "b", "c", "d", "e"}).dump(),
            R"({"id":"a","name":"b","description":"c","default_binding":"d","current_binding":"e"})");
  EXPECT_EQ(serialize_llm_prompt({"p1", "Name", "Say ${output}"}).dump(),
            R"({"id":"p1","name":"Name","prompt":"Say ${output}"})");
}

// The debug text is meant for logs, so the key value must not occur anywhere in it.
TEST(AppSettingsForms, DebugTextNamesVariantsAndMasksKeys) {
  AppSettings s = default_app_settings();
  s.post_process_api_keys["openai"] = "sk-live-secret-value";
  s.stt_backend = SttBackend::local;
  s.chat_overlay_bounds = ChatOverlayBounds{1, 2, 3, 4};
  std::string text = debug_text(s);
  EXPECT_EQ(text.find("sk-live"), std::string::npos);
  // rfind with position 0 can match just at the start, which makes it a prefix test.
  EXPECT_EQ(text.rfind("AppSettings { bindings: {", 0), 0u);
  EXPECT_NE(text.find("stt_backend: Local,"), std::string::npos);
  // A filled optional is wrapped in Some(...), and whole doubles keep their ".0".
  EXPECT_NE(text.find("chat_overlay_bounds: Some(ChatOverlayBounds { x: 1.0, y: 2.0, width: 3.0, height: 4.0 })"),
            std::string::npos);
  // A non-empty key shows as the marker and an empty one as "", the same rule as in the IPC form.
  EXPECT_NE(text.find(R"("openai": "********")"), std::string::npos);
  EXPECT_NE(text.find(R"("groq": "")"), std::string::npos);
  // The closing brace in the pattern also proves that this is the last field written, and None
  // stands for an empty optional.
  EXPECT_NE(text.find("custom_filler_words: None }"), std::string::npos);
}

TEST(SettingsDefaults, PromptIsByteExact) {
  auto prompts = default_post_process_prompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].id, "default_improve_transcriptions");
  EXPECT_EQ(prompts[0].name, "Improve Transcriptions");
  const std::string& p = prompts[0].prompt;
  // size() counts bytes, not characters: each of the six arrows in the prompt takes three bytes in
  // UTF-8. Any edit to the prompt will usually change this number.
  EXPECT_EQ(p.size(), 548u);
  EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 12);
  EXPECT_EQ(p.rfind("Clean this transcript:\n1. ", 0), 0u);
  // Nothing may follow the placeholder, not even a newline.
  EXPECT_TRUE(p.ends_with("\n\nTranscript:\n${output}"));
  // The arrow is spelled as its three UTF-8 bytes, so this check does not depend on the encoding
  // used to compile the source.
  EXPECT_NE(p.find("twenty-five \xE2\x86\x92 25"), std::string::npos);
}

TEST(SettingsDefaults, ProvidersModelsAndBindings) {
  auto providers = default_post_process_providers();
  ASSERT_EQ(providers.size(), 8u);
  std::vector<std::string> ids;
  for (auto& p : providers) ids.push_back(p.id);
  // The list is a vector, so its order is part of the expectation, and the indexes used further
  // down rely on it.
  EXPECT_EQ(ids, (std::vector<std::string>{"openai", "zai", "openrouter", "anthropic", "groq", "cerebras",
                                           "apple_intelligence", "custom"}));
  for (auto& p : providers) {
    // Compares two truth values, so it covers both sides: apple_intelligence must lack an endpoint
    // and the other seven must have one. The next check does the same for custom, the one provider
    // with an editable address.
    EXPECT_EQ(p.models_endpoint.has_value(), p.id != "apple_intelligence") << p.id;
    EXPECT_EQ(p.allow_base_url_edit, p.id == "custom") << p.id;
    if (p.id == "custom") {
      EXPECT_EQ(p.base_url.rfind("http://", 0), 0u);
      EXPECT_NE(p.base_url.find(":11434/v1"), std::string::npos);
    } else if (p.id != "apple_intelligence") {
      EXPECT_EQ(p.base_url.rfind("https://", 0), 0u) << p.id;
    }
    EXPECT_FALSE(p.base_url.empty());
  }
  // Indexes 1, 2 and 4 are zai, openrouter and groq in the order checked above.
  EXPECT_TRUE(providers[1].base_url.ends_with("/api/paas/v4"));
  EXPECT_TRUE(providers[2].base_url.ends_with("/api/v1"));
  EXPECT_TRUE(providers[4].base_url.ends_with("/openai/v1"));

  auto models = default_post_process_models();
  ASSERT_EQ(models.size(), 8u);
  for (auto& [id, model] : models) EXPECT_EQ(model, id == "apple_intelligence" ? "Apple Intelligence" : "") << id;
  auto keys = default_post_process_api_keys();
  ASSERT_EQ(keys.size(), 8u);
  for (auto& [id, key] : keys) EXPECT_EQ(key, "");

  auto bindings = default_bindings();
  ASSERT_EQ(bindings.size(), 4u);
  for (auto& [id, b] : bindings) {
    // The map key repeats the id inside the record; the two must agree for a binding found by key
    // to carry the right id.
    EXPECT_EQ(id, b.id);
    // A fresh binding starts out at its default.
    EXPECT_EQ(b.default_binding, b.current_binding);
  }
  EXPECT_EQ(bindings["transcribe"].current_binding, "fn");
  EXPECT_EQ(bindings["toggle_chat"].current_binding, "ctrl+option+space");

  AppSettings d = default_app_settings();
  // Two separate calls must give equal records in every field, app_language included, since the
  // environment does not change in between.
  EXPECT_EQ(d, default_app_settings());
  EXPECT_EQ(d.post_process_provider_id, "openai");
  EXPECT_FALSE(d.post_process_selected_prompt_id);
}

TEST(SettingsDefaults, AppLanguageFromLocale) {
  struct Case {
    const char *language, *lc_all, *lc_messages, *lang;
    std::string expected;
  };
  // Each row gives LANGUAGE, LC_ALL, LC_MESSAGES and LANG, in falling precedence. Null and "" both
  // count as not given, and C or POSIX is passed over: LC_ALL "C.UTF-8" with LANG "de_DE.UTF-8"
  // gives "de-DE". LANGUAGE may be a colon-separated list whose first non-empty entry counts, so
  // ":it" gives "it". Encoding and modifier are cut off and underscores become hyphens, as in
  // "sr_RS@latin" to "sr-RS". With nothing usable the answer is "en".
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "pt_BR.UTF-8", "pt-BR"},
      {nullptr, nullptr, nullptr, nullptr, "en"},
      {"", "", "", "", "en"},
      {nullptr, nullptr, nullptr, "C", "en"},
      {nullptr, "C.UTF-8", nullptr, "de_DE.UTF-8", "de-DE"},
      {"zh_Hans_CN:en", "fr_FR.UTF-8", nullptr, "de_DE", "zh-Hans-CN"},
      {":it", nullptr, nullptr, "de_DE", "it"},
      {nullptr, "fr_FR.UTF-8", "es_ES.UTF-8", "de_DE.UTF-8", "fr-FR"},
      {nullptr, nullptr, "es_ES.UTF-8", "de_DE.UTF-8", "es-ES"},
      {nullptr, nullptr, nullptr, "sr_RS@latin", "sr-RS"},
      {nullptr, nullptr, nullptr, "POSIX", "en"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app_language_from_locale(c.language, c.lc_all, c.lc_messages, c.lang), c.expected)
        << (c.lang ? c.lang : "(null)");

  // The table above passes its values as arguments; this part goes through the real environment.
  // LANGUAGE and LANG disagree on purpose, so "ja-JP" shows that the precedence holds there too
  // and that the default record uses the same result.
  LocaleEnv env("ja_JP", nullptr, nullptr, "en_US.UTF-8");
  EXPECT_EQ(default_app_language(), "ja-JP");
  EXPECT_EQ(default_app_settings().app_language, "ja-JP");
}
