/*
 * Drives the settings reader through tables of small JSON records and compares either the exact
 * error text or the resulting fields. Records start from the three required keys and are patched
 * per case, or come from the default record turned into a positional array. The failing table pins
 * messages word for word, so a change of wording, variant order or check order in the reader shows
 * up here. The accepting table pins what null, absent, empty and alternative forms turn into.
 * Further tests cover both array lengths, a round trip through stored text and the standalone
 * parsers.
 */
#include "settings/reader.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "settings/defaults.hpp"

using namespace vellacor::settings;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The smallest readable record: the three required keys.
json base() { return {{"bindings", json::object()}, {"push_to_talk", false}, {"audio_feedback", false}}; }

// `base()` with the members of `patch` set (null included) and `drop` removed.
json rec(std::string_view patch, std::initializer_list<const char*> drop = {}) {
  // Starting from the required keys keeps a case to one fault: without them, a patch with a valid
  // value would still end in a missing field error.
  json v = base();
  // The parsed patch gets a name because items() only refers to its object; a temporary could be
  // gone before the loop reads it.
  json members = json::parse(patch);
  // Plain assignment stores null as a member, where a JSON merge patch would delete the key. Cases
  // can therefore tell a null value from an absent one.
  for (auto& [k, m] : members.items()) v[k] = m;
  // Removal comes after patching, and a key that is not there is ignored. With patch
  // {"Push_To_Talk": true} and drop push_to_talk, the result holds bindings, audio_feedback and
  // only the differently cased name.
  for (auto* k : drop) v.erase(k);
  return v;
}

// The default record in the positional form: field values in declaration order.
json positional_defaults() {
  // Built from the serializer's output rather than a handwritten list, so a new field lengthens
  // the array by itself. The length checks in the tests below then have to be revised along with
  // it.
  json arr = json::array();
  // ordered_json keeps members as they stand in the text. Plain json would sort them by name, and
  // the values would land at the wrong positions.
  auto ipc = ordered_json::parse(serialize_app_settings(default_app_settings()));
  // An ordered_json value is of another type than json, so each value goes through text to become
  // an element of the array.
  for (auto& [k, v] : ipc.items()) arr.push_back(json::parse(v.dump()));
  return arr;
}

// Builds the variant list of an error text: trace and debug give "one of `trace`, `debug`". The
// reader words a list of exactly two as "`local` or `remote_ws`", so those cases spell their text
// out instead of calling this.
std::string one_of(std::initializer_list<const char*> texts) {
  std::string out = "one of ";
  bool first = true;
  for (auto* t : texts) {
    // The comma goes before each text except the first, so nothing trails at the end.
    out += std::string(first ? "" : ", ") + "`" + t + "`";
    first = false;
  }
  return out;
}

// The order is part of the expected message and also matches the numeric levels: trace is 1 and
// error is 5.
const std::string kLevels = one_of({"trace", "debug", "info", "warn", "error"});
// The list follows the order in the message, not duration: sec5 comes last, after hour1.
const std::string kTimeouts = one_of({"never", "immediately", "min2", "min5", "min10", "min15", "hour1", "sec5"});
// Already contains the word "expected", so cases append it right after the comma, whereas the two
// lists above need "expected " put in front.
const std::string kLogLevelType = "expected a string or integer representing log level";

}  // namespace

// Each record must be refused as a whole, with exactly the listed text. The messages keep two
// kinds of fault apart: "invalid type" for a value of the wrong JSON kind and "invalid value" for
// the right kind out of range. For log_level, 0 and 6 are invalid values, while -1 and 3.0 are
// invalid types.
TEST(SettingsReader, FaultsFailTheWholeRecordWithTheirText) {
  // The full array has 50 elements. Dropping two gives 48, one below the shortest accepted form;
  // dropping only one would leave a valid record of 49.
  json arr48 = positional_defaults();
  arr48.erase(arr48.size() - 1);
  arr48.erase(arr48.size() - 1);
  // One element past the full 50. The expected error names the length 51, not the surplus value.
  json arr51 = positional_defaults();
  arr51.push_back("https://mirror.example/models");

  // The name only labels a failed check; the error is compared in full, not as a fragment.
  struct Case {
    const char* name;
    json value;
    std::string error;
  };
  // Number cases depend on how the JSON parser classifies the text. 100.0 and 1e2 both become
  // floating point, so a count refuses them although they are whole. 18446744073709551616 is 2^64,
  // one more than u64 can hold, so it is parsed as floating point too. -1 stays an integer and
  // fails on range instead. For f32 the limit is about 3.4028e38, so 3.5e38 fails although it fits
  // a double.
  const Case cases[] = {
      {"empty object", json::object(), "missing field `bindings`"},
      {"no audio_feedback", rec("{}", {"audio_feedback"}), "missing field `audio_feedback`"},
      {"no push_to_talk", rec("{}", {"push_to_talk"}), "missing field `push_to_talk`"},
      {"field name in other case", rec(R"({"Push_To_Talk": true})", {"push_to_talk"}),
       "missing field `push_to_talk`"},
      {"push_to_talk null", rec(R"({"push_to_talk": null})"), "invalid type: null, expected a boolean"},
      {"boolean as text", rec(R"({"start_hidden": "true"})"), R"(invalid type: string "true", expected a boolean)"},
      {"custom_words null", rec(R"({"custom_words": null})"), "invalid type: null, expected a sequence"},
      {"custom word not text", rec(R"({"custom_words": ["a", 2]})"), "invalid type: integer `2`, expected a string"},
      {"selected_language null", rec(R"({"selected_language": null})"), "invalid type: null, expected a string"},
      {"microphone number", rec(R"({"selected_microphone": 3})"), "invalid type: integer `3`, expected a string"},
      {"volume text", rec(R"({"audio_feedback_volume": "loud"})"), R"(invalid type: string "loud", expected f32)"},
      {"threshold bool", rec(R"({"word_correction_threshold": true})"),
       "invalid type: boolean `true`, expected f64"},
      // Beyond the type's range: infinity, which the store form cannot hold.
      {"volume beyond f32", rec(R"({"audio_feedback_volume": 1e308})"),
       "invalid value: floating point `1e+308`, expected f32"},
      {"volume just beyond f32", rec(R"({"audio_feedback_volume": 3.5e38})"),
       "invalid value: floating point `3.5e+38`, expected f32"},
      // The JSON text refuses a 64-bit overflow; a value built in memory can hold one.
      {"threshold beyond f64",
       [] {
         json v = base();
         // Assigned directly because infinity has no JSON literal. The negative sign must survive
         // into the message as -inf.
         v["word_correction_threshold"] = -std::numeric_limits<double>::infinity();
         return v;
       }(),
       "invalid value: floating point `-inf`, expected f64"},
      {"bounds beyond f64",
       [] {
         json v = base();
         // The braces make a JSON array, since the elements are not name and value pairs. The
         // integers 1 and 2 pass as f64, so the fault reported is the third element.
         v["chat_overlay_bounds"] = {1, 2, std::numeric_limits<double>::infinity(), 4};
         return v;
       }(),
       "invalid value: floating point `inf`, expected f64"},
      {"enum other case", rec(R"({"sound_theme": "Pop"})"),
       "unknown variant `Pop`, expected " + one_of({"marimba", "pop", "custom"})},
      {"enum object value", rec(R"({"sound_theme": {"pop": 1}})"), "invalid type: integer `1`, expected unit variant"},
      {"enum empty object", rec(R"({"sound_theme": {}})"), "invalid value: map, expected map with a single key"},
      {"enum two members", rec(R"({"sound_theme": {"pop": null, "custom": null}})"),
       "invalid value: map, expected map with a single key"},
      {"enum number", rec(R"({"overlay_position": 2})"), "invalid type: integer `2`, expected string or map"},
      {"two-variant list", rec(R"({"stt_backend": "remote"})"),
       "unknown variant `remote`, expected `local` or `remote_ws`"},
      {"min_2", rec(R"({"model_unload_timeout": "min_2"})"), "unknown variant `min_2`, expected " + kTimeouts},
      {"days_3", rec(R"({"recording_retention_period": "days_3"})"),
       "unknown variant `days_3`, expected " +
           one_of({"never", "preserve_limit", "days3", "weeks2", "months3"})},
      {"keyboard other text", rec(R"({"keyboard_implementation": "Framework"})"),
       "unknown variant `Framework`, expected `framework` or `kestu_keys`"},
      {"log level 0", rec(R"({"log_level": 0})"), "invalid value: integer `0`, expected 1-5"},
      {"log level 6", rec(R"({"log_level": 6})"), "invalid value: integer `6`, expected 1-5"},
      {"log level -1", rec(R"({"log_level": -1})"), "invalid type: integer `-1`, " + kLogLevelType},
      {"log level 2.5", rec(R"({"log_level": 2.5})"), "invalid type: floating point `2.5`, " + kLogLevelType},
      {"log level 3.0", rec(R"({"log_level": 3.0})"), "invalid type: floating point `3.0`, " + kLogLevelType},
      {"log level text 3", rec(R"({"log_level": "3"})"), "unknown variant `3`, expected " + kLevels},
      {"log level object", rec(R"({"log_level": {"warn": null}})"), "invalid type: map, " + kLogLevelType},
      {"log level null", rec(R"({"log_level": null})"), "invalid type: null, " + kLogLevelType},
      {"count with fraction", rec(R"({"history_limit": 100.0})"), "invalid type: floating point `100.0`, expected u64"},
      {"count with exponent", rec(R"({"history_limit": 1e2})"), "invalid type: floating point `100.0`, expected u64"},
      {"negative count", rec(R"({"paste_delay_ms": -1})"), "invalid value: integer `-1`, expected u64"},
      {"count beyond u64", rec(R"({"history_limit": 18446744073709551616})"),
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {"binding without description",
       rec(R"({"bindings": {"cancel": {"id": "cancel", "name": "Cancel", "default_binding": "escape",
                                       "current_binding": "escape"}}})"),
       "missing field `description`"},
      {"binding not a record", rec(R"({"bindings": {"cancel": "escape"}})"),
       R"(invalid type: string "escape", expected struct ShortcutBinding)"},
      {"binding array too short", rec(R"({"bindings": {"x": ["x", "X", "d", "k"]}})"),
       "invalid length 4, expected struct ShortcutBinding with 5 elements"},
      {"bindings as list", rec(R"({"bindings": []})"), "invalid type: sequence, expected a map"},
      {"provider without base_url", rec(R"({"post_process_providers": [{"id": "openai", "label": "OpenAI"}]})"),
       "missing field `base_url`"},
      {"provider array too short", rec(R"({"post_process_providers": [["a", "A"]]})"),
       "invalid length 2, expected struct PostProcessProvider with 6 elements"},
      {"provider array too long", rec(R"({"post_process_providers": [["a", "A", "u", true, null, false, 1]]})"),
       "invalid length 7, expected fewer elements in array"},
      {"providers as object", rec(R"({"post_process_providers": {}})"), "invalid type: map, expected a sequence"},
      {"prompt not a record", rec(R"({"post_process_prompts": [3]})"),
       "invalid type: integer `3`, expected struct LLMPrompt"},
      {"prompt element of wrong type first", rec(R"({"post_process_prompts": [["p", 5]]})"),
       "invalid type: integer `5`, expected a string"},
      {"prompt array too short", rec(R"({"post_process_prompts": [["p", "n"]]})"),
       "invalid length 2, expected struct LLMPrompt with 3 elements"},
      {"api key null", rec(R"({"post_process_api_keys": {"openai": null}})"), "invalid type: null, expected a string"},
      {"model number", rec(R"({"post_process_models": {"openai": 4}})"), "invalid type: integer `4`, expected a string"},
      {"bounds without height", rec(R"({"chat_overlay_bounds": {"x": 1, "y": 2, "width": 3}})"),
       "missing field `height`"},
      {"bounds text", rec(R"({"chat_overlay_bounds": "x"})"), R"(invalid type: string "x", expected struct ChatOverlayBounds)"},
      {"bounds array short", rec(R"({"chat_overlay_bounds": [1, 2, 3]})"),
       "invalid length 3, expected struct ChatOverlayBounds with 4 elements"},
      {"filler words object", rec(R"({"custom_filler_words": {}})"), "invalid type: map, expected a sequence"},
      {"record is text", json("settings"), R"(invalid type: string "settings", expected struct AppSettings)"},
      {"record is number", json(5), "invalid type: integer `5`, expected struct AppSettings"},
      {"record is boolean", json(true), "invalid type: boolean `true`, expected struct AppSettings"},
      {"record is null", json(nullptr), "invalid type: null, expected struct AppSettings"},
      {"positional 48", arr48, "invalid length 48, expected struct AppSettings with 50 elements"},
      {"positional 51", arr51, "invalid length 51, expected fewer elements in array"},
      // Members are visited in byte order of their names, depth first; the
      // required keys are checked last.
      {"first fault by name order", json::parse(R"({"sound_theme": "x", "audio_feedback_volume": "y"})"),
       R"(invalid type: string "y", expected f32)"},
      {"nested fault before later member",
       rec(R"({"bindings": {"a": {"id": 1}}, "custom_words": null})"), "invalid type: integer `1`, expected a string"},
      {"long text is shortened",
       rec(R"({"selected_model": 1, "audio_feedback": "0123456789012345678901234567890123456789TAIL"})"),
       R"(invalid type: string "0123456789012345678901234567890123456789...", expected a boolean)"},
  };
  for (const auto& c : cases) {
    auto r = app_settings_from_value(c.value);
    // Stops the test at the first record that is wrongly accepted, because error() may not be read
    // from a result that holds a value. A mere difference in wording below lets the remaining
    // cases run.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

// Type errors usually quote the offending text, as in `string "true"` for start_hidden. The key
// map is the exception: text in its place is described only as "a string", so a key put there by
// mistake does not travel into messages.
TEST(SettingsReader, AnApiKeyNeverShowsInAnError) {
  auto r = app_settings_from_value(rec(R"({"post_process_api_keys": "sk-very-secret-key"})"));
  ASSERT_FALSE(r);
  // The full comparison matters here: a check for just "expected a map" would also pass with the
  // key quoted in the text.
  EXPECT_EQ(r.error(), "invalid type: a string, expected a map");
}

// Each record must be read successfully, after which its check looks at the fields the case is
// about. Together the cases fix the difference between absent, null and empty, and the alternative
// spellings accepted for one value.
TEST(SettingsReader, AcceptedFormsAndAbsentValues) {
  struct Case {
    const char* name;
    json value;
    std::function<void(const AppSettings&)> check;
  };
  // The volume 0.699999988079071 is what 0.7f looks like when widened to 64 bits and printed.
  // Narrowing it again must give exactly 0.7f, so the check uses equality without a tolerance.
  const Case cases[] = {
      {"minimal record is the default record", rec(R"({"push_to_talk": true})"),
       [](const AppSettings& s) {
         // Present keys replace defaults and are not merged with them: the empty bindings object
         // leaves no bindings at all. audio_feedback is false in the record and not adjusted here,
         // so the comparison also needs its default to be false.
         AppSettings expected = default_app_settings();
         expected.bindings.clear();
         expected.push_to_talk = true;
         EXPECT_EQ(s, expected);
       }},
      {"null optional texts", rec(R"({"selected_microphone": null, "external_script_path": "/x.sh"})"),
       [](const AppSettings& s) {
         // Null is accepted here because the field is optional; the same null for
         // selected_language is an error in the table of faults.
         EXPECT_FALSE(s.selected_microphone);
         EXPECT_EQ(s.external_script_path, "/x.sh");
       }},
      {"empty filler list is a list", rec(R"({"custom_filler_words": []})"),
       [](const AppSettings& s) { EXPECT_EQ(s.custom_filler_words, std::vector<std::string>{}); }},
      {"null filler list is none", rec(R"({"custom_filler_words": null})"),
       [](const AppSettings& s) { EXPECT_FALSE(s.custom_filler_words); }},
      {"enum text", rec(R"({"sound_theme": "pop"})"),
       [](const AppSettings& s) { EXPECT_EQ(s.sound_theme, SoundTheme::pop); }},
      {"enum one-member object", rec(R"({"sound_theme": {"pop": null}, "typing_tool": {"xdotool": null}})"),
       [](const AppSettings& s) {
         // The object form names the variant by its single key with a null value. Two different
         // enums are read this way to show that it is not special to one field.
         EXPECT_EQ(s.sound_theme, SoundTheme::pop);
         EXPECT_EQ(s.typing_tool, TypingTool::xdotool);
       }},
      {"sec5", rec(R"({"model_unload_timeout": "sec5"})"),
       [](const AppSettings& s) { EXPECT_EQ(s.model_unload_timeout, ModelUnloadTimeout::sec5); }},
      {"log level any case", rec(R"({"log_level": "WARN"})"),
       [](const AppSettings& s) { EXPECT_EQ(s.log_level, LogLevel::warn); }},
      {"log level 3", rec(R"({"log_level": 3})"), [](const AppSettings& s) { EXPECT_EQ(s.log_level, LogLevel::info); }},
      {"log level 1", rec(R"({"log_level": 1})"),
       [](const AppSettings& s) { EXPECT_EQ(s.log_level, LogLevel::trace); }},
      {"log level 5", rec(R"({"log_level": 5})"),
       [](const AppSettings& s) { EXPECT_EQ(s.log_level, LogLevel::error); }},
      {"counts", rec(R"({"history_limit": 250, "paste_delay_ms": 18446744073709551615})"),
       [](const AppSettings& s) {
         EXPECT_EQ(s.history_limit, 250u);
         // 18446744073709551615 is 2^64 - 1, the largest u64. It must arrive exactly, which a
         // detour through double would not allow.
         EXPECT_EQ(s.paste_delay_ms, 18446744073709551615u);
       }},
      {"integer volume", rec(R"({"audio_feedback_volume": 1, "word_correction_threshold": 0})"),
       [](const AppSettings& s) {
         // Floating point fields take JSON integers, though counts do not take floating point
         // numbers. 1 and 0 are exact in both types, so equality is enough.
         EXPECT_EQ(s.audio_feedback_volume, 1.0f);
         EXPECT_EQ(s.word_correction_threshold, 0.0);
       }},
      {"volume stored as 64-bit", rec(R"({"audio_feedback_volume": 0.699999988079071})"),
       [](const AppSettings& s) { EXPECT_EQ(s.audio_feedback_volume, 0.7f); }},
      {"keyboard framework", rec(R"({"keyboard_implementation": "framework"})"),
       [](const AppSettings& s) { EXPECT_EQ(s.keyboard_implementation, KeyboardImplementation::framework); }},
      {"keyboard kestu_keys", rec(R"({"keyboard_implementation": "kestu_keys"})"),
       [](const AppSettings& s) { EXPECT_EQ(s.keyboard_implementation, KeyboardImplementation::kestu_keys); }},
      {"unknown members skipped", rec(R"({"future_setting": {"deep": [1, {"x": null}]}, "Audio_Feedback": 7})"),
       [](const AppSettings& s) { EXPECT_FALSE(s.audio_feedback); }},
      {"provider with three keys",
       rec(R"({"post_process_providers": [{"id": "p", "label": "P", "base_url": "u", "extra": 1}]})"),
       [](const AppSettings& s) {
         // The size is asserted first, since indexing an empty vector would be undefined.
         ASSERT_EQ(s.post_process_providers.size(), 1u);
         // The extra member is skipped, and the three absent ones become false, none and false.
         EXPECT_EQ(s.post_process_providers[0], (PostProcessProvider{"p", "P", "u", false, std::nullopt, false}));
       }},
      {"provider positional with four",
       rec(R"({"post_process_providers": [["p", "P", "u", true], ["q", "Q", "v", false, "/m", true]]})"),
       [](const AppSettings& s) {
         ASSERT_EQ(s.post_process_providers.size(), 2u);
         // With four elements the last two fields take the same defaults as absent keys do in the
         // object form. The second provider gives all six, so nothing is filled in.
         EXPECT_EQ(s.post_process_providers[0], (PostProcessProvider{"p", "P", "u", true, std::nullopt, false}));
         EXPECT_EQ(s.post_process_providers[1], (PostProcessProvider{"q", "Q", "v", false, "/m", true}));
       }},
      {"binding key differs from id",
       rec(R"({"bindings": {"transcribe": {"id": "cancel", "name": "n", "description": "d",
                                           "default_binding": "a", "current_binding": "b"}}})"),
       [](const AppSettings& s) {
         ASSERT_EQ(s.bindings.size(), 1u);
         // The map key and the id inside the binding are read independently: the entry stays under
         // "transcribe" while its id says "cancel". The reader neither rejects nor aligns them.
         EXPECT_EQ(s.bindings.at("transcribe").id, "cancel");
       }},
      {"bounds as array", rec(R"({"chat_overlay_bounds": [10, 20, 300, 400]})"),
       [](const AppSettings& s) { EXPECT_EQ(s.chat_overlay_bounds, (ChatOverlayBounds{10, 20, 300, 400})); }},
      {"bounds as object, unchecked values", rec(R"({"chat_overlay_bounds": {"x": -5.5, "y": 0, "width": 0, "height": 1e3}})"),
       [](const AppSettings& s) { EXPECT_EQ(s.chat_overlay_bounds, (ChatOverlayBounds{-5.5, 0, 0, 1000})); }},
      {"empty texts and maps", rec(R"({"selected_language": "", "post_process_api_keys": {}, "post_process_prompts": []})"),
       [](const AppSettings& s) {
         EXPECT_EQ(s.selected_language, "");
         // A map or list that is present but empty stays empty. Only the absent
         // post_process_models below gets its default entries.
         EXPECT_TRUE(s.post_process_api_keys.empty());
         EXPECT_TRUE(s.post_process_prompts.empty());
         EXPECT_EQ(s.post_process_models, default_post_process_models());
       }},
  };
  for (const auto& c : cases) {
    auto r = app_settings_from_value(c.value);
    // The streamed error() is evaluated only when the assertion fails, which is when an error
    // exists.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    // Must precede the check: expectations inside the lambdas do not mention the case, and this
    // adds its name to their failures. An ASSERT in a lambda leaves only that lambda, so the loop
    // goes on with the next case.
    SCOPED_TRACE(c.name);
    c.check(*r);
  }
}

// The last field, custom_filler_words, may be left out of the array. The two reads differ only in
// that element, so the second shows what its absence means.
TEST(SettingsReader, PositionalRecordWith49Or50Elements) {
  json arr = positional_defaults();
  // Guards the indexed writes below. On a shorter array, json would pad with nulls up to index 49
  // instead of failing.
  ASSERT_EQ(arr.size(), 50u);
  // Index 49 is the last field and index 1 is push_to_talk. Both are given values other than their
  // defaults, so a shift by one position would be noticed.
  arr[49] = json::array({"um"});
  arr[1] = true;
  auto full = app_settings_from_value(arr);
  ASSERT_TRUE(full) << full.error();
  EXPECT_TRUE(full->push_to_talk);
  EXPECT_EQ(full->custom_filler_words, std::vector<std::string>{"um"});
  EXPECT_EQ(full->bindings, default_bindings());

  // Leaves 49 elements. The list with "um" goes away with the element, and the field reads as
  // none.
  arr.erase(49);
  auto short_form = app_settings_from_value(arr);
  ASSERT_TRUE(short_form) << short_form.error();
  EXPECT_FALSE(short_form->custom_filler_words);
}

// Writes a record, prints it, parses it and reads it again; the whole record must compare equal.
// The changed fields are ones where a loss in printing or a fallback to defaults could show.
TEST(SettingsReader, StoreFormReadsBackToTheSameRecord) {
  AppSettings s = default_app_settings();
  s.audio_feedback_volume = 0.3f;
  // In double this sum is 0.30000000000000004, not 0.3, so printing too few digits would bring
  // back a different number.
  s.word_correction_threshold = 0.1 + 0.2;
  s.chat_overlay_bounds = ChatOverlayBounds{1.5, -2, 640, 480};
  s.custom_words = {"Vellacor", "ünïcode"};
  // An empty list must not come back as none; the two are distinct values of this field.
  s.custom_filler_words = std::vector<std::string>{};
  // Zero is a stored value like any other and must not be taken for an absent count.
  s.history_limit = 0;
  s.log_level = LogLevel::error;
  s.typing_tool = TypingTool::ydotool;
  s.post_process_selected_prompt_id = "default_improve_transcriptions";
  // Through the text, as the store file holds it.
  auto r = app_settings_from_value(json::parse(app_settings_to_value(s).dump(2)));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, s);
}

// Calls the standalone parsers directly, without a surrounding record. Comparing a result with a
// plain value is true only if the read succeeded and the values match, so no separate success
// check is needed.
TEST(SettingsReader, TextMatchersForCommands) {
  EXPECT_EQ(parse_log_level("Warn"), LogLevel::warn);
  EXPECT_EQ(parse_log_level("TRACE"), LogLevel::trace);
  // The error repeats the text in its original case, even though matching ignores case.
  EXPECT_EQ(parse_log_level("VERBOSE").error(), "unknown variant `VERBOSE`, expected " + kLevels);

  EXPECT_EQ(parse_model_unload_timeout("hour1"), ModelUnloadTimeout::hour1);
  // Unlike log levels, timeouts are case sensitive: "min2" is a variant and "Min2" is not.
  EXPECT_EQ(parse_model_unload_timeout("Min2").error(), "unknown variant `Min2`, expected " + kTimeouts);
  // The object form is handled by the JSON variant; the text parser above takes only the bare
  // name.
  EXPECT_EQ(model_unload_timeout_from_value(json::parse(R"({"min5": null})")), ModelUnloadTimeout::min5);
  EXPECT_EQ(model_unload_timeout_from_value(json("")).error(), "unknown variant ``, expected " + kTimeouts);

  EXPECT_EQ(log_level_from_value(json(4)), LogLevel::warn);
  EXPECT_EQ(log_level_from_value(json("Info")), LogLevel::info);
  // A boolean is not treated as the integer 0: the error is about the type, not the range 1-5.
  EXPECT_EQ(log_level_from_value(json(false)).error(), "invalid type: boolean `false`, " + kLogLevelType);

  EXPECT_EQ(string_list_from_value(json::array()).value(), std::vector<std::string>{});
  // Null gives a successful read that holds no bounds, which is different from a failed read;
  // value() would throw on the latter.
  EXPECT_EQ(chat_overlay_bounds_from_value(json(nullptr)).value(), std::nullopt);
  // The extra parentheses around the expected map keep the macro from splitting its arguments at
  // the commas inside the braces.
  EXPECT_EQ(string_map_from_value(json::parse(R"({"a": "b"})")).value(),
            (std::map<std::string, std::string>{{"a", "b"}}));
}
