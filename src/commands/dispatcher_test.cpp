/*
 * Checks how page arguments are decoded and how a command's outcome comes back, down to the exact
 * error texts. A helper builds a small table whose bodies mostly echo what they decoded; the tests
 * that need an application install it as the invoke handler of a headless app and call it as the
 * window "main", so a value passes through key lookup, conversion, body and answer. The handler
 * captures the table by reference, so the table has to be declared before the app and outlive it.
 * The byte payload test needs no app and builds the argument reader directly.
 */
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include "desktop/testing.hpp"

using namespace vellacor;
using namespace vellacor::commands;
using desktop::test_support::HeadlessApp;

namespace {

// State for the `bump` command. The count lives in the managed object, so a second call that
// answers 2 shows that both calls reached the same instance.
struct Manager {
  int calls = 0;
};

// The bodies that read an argument answer with the decoded value, so a test can compare what came
// out with what was sent. The other two cover shared state and an escaping exception.
CommandTable test_table() {
  CommandTable t;
  t.add("change_ptt_setting", Mode::sync, [](const desktop::App&, const Args& a) -> CommandResult {
    auto enabled = a.get<bool>("enabled");
    if (!enabled) return std::unexpected(enabled.error());
    return Json(*enabled);
  });
  t.add("change_audio_feedback_volume_setting", Mode::sync, [](const desktop::App&, const Args& a) -> CommandResult {
    auto v = a.get<float>("volume");
    if (!v) return std::unexpected(v.error());
    // The float is widened again on its way into JSON, so it equals the number sent only when a
    // float holds that number exactly, as it does 1 and -0.25.
    return Json(*v);
  });
  t.add("change_external_script_path_setting", Mode::sync, [](const desktop::App&, const Args& a) -> CommandResult {
    auto p = a.get_optional<std::string>("path");
    if (!p) return std::unexpected(p.error());
    // The outer layer tells whether decoding worked, the inner one whether a value was given. The
    // marker text keeps an absent or null path distinguishable from a path the page did send.
    return *p ? Json(**p) : Json("<none>");
  });
  t.add("update_history_limit", Mode::async, [](const desktop::App&, const Args& a) -> CommandResult {
    auto l = a.get<std::uint64_t>("limit");
    if (!l) return std::unexpected(l.error());
    return Json(*l);
  });
  t.add("set_post_process_provider", Mode::sync, [](const desktop::App&, const Args& a) -> CommandResult {
    auto p = a.get<std::string>("provider_id");
    if (!p) return std::unexpected(p.error());
    return Json(*p);
  });
  t.add("bump", Mode::sync, [](const desktop::App& app, const Args& a) -> CommandResult {
    // The lookup happens on each call, not when the table is built, so the command may be added
    // before its state exists. The snake_case name is used only in the error text, where it reads
    // `transcriptionManager`.
    auto m = state<Manager>(app, a.command(), "transcription_manager");
    if (!m) return std::unexpected(m.error());
    return Json(++(*m)->calls);
  });
  t.add("fails", Mode::async, [](const desktop::App&, const Args&) -> CommandResult {
    // Leaves the body without a result; the dispatcher has to catch it and still answer the page.
    throw std::runtime_error("engine exploded");
  });
  return t;
}

}  // namespace

// An underscore is dropped and the letter after it raised, so a name without one comes through
// unchanged.
TEST(CommandKeys, SnakeCaseBecomesLowerCamelCase) {
  EXPECT_EQ(camel_case_key("provider_id"), "providerId");
  EXPECT_EQ(camel_case_key("always_on"), "alwaysOn");
  EXPECT_EQ(camel_case_key("file_transcription_segments"), "fileTranscriptionSegments");
  EXPECT_EQ(camel_case_key("enabled"), "enabled");
}

TEST(CommandDispatch, ArgumentDecodingTable) {
  auto table = test_table();
  HeadlessApp h([&](desktop::AppBuilder& b) { b.invoke_handler([&](desktop::CommandRequest& r) { return table.dispatch(r); }); });
  struct Case {
    std::string name;
    Json payload;
    bool ok;
    Json value;  // result, or the exact error text
  };
  // Used for an empty object and for an empty array: a payload that is not an object is reported
  // as lacking the key, not as having the wrong type.
  const std::string ptt_missing =
      "invalid args `enabled` for command `change_ptt_setting`: command change_ptt_setting missing required key enabled";
  // Some rows mark a boundary. 3.5e38 fits a double but exceeds the largest float, about 3.4e38,
  // and is refused. An integer is accepted where a float is wanted, while -1 and 1.5 are both
  // refused for an unsigned integer. Unknown keys are ignored, and `provider_id` fails because
  // only `providerId` is looked up. The `bump` row relies on no Manager being managed in this
  // test.
  std::vector<Case> cases = {
      {"change_ptt_setting", {{"enabled", true}}, true, true},
      {"change_ptt_setting", Json::object(), false, ptt_missing},
      {"change_ptt_setting", Json::array(), false, ptt_missing},
      {"change_ptt_setting", {{"enabled", "true"}}, false,
       "invalid args `enabled` for command `change_ptt_setting`: invalid type: string \"true\", expected a boolean"},
      {"change_ptt_setting", {{"enabled", 1}}, false,
       "invalid args `enabled` for command `change_ptt_setting`: invalid type: integer `1`, expected a boolean"},
      {"change_ptt_setting", {{"enabled", false}, {"extra", 3}}, true, false},
      {"change_audio_feedback_volume_setting", {{"volume", 1}}, true, 1.0},
      {"change_audio_feedback_volume_setting", {{"volume", -0.25}}, true, -0.25},
      {"change_audio_feedback_volume_setting", {{"volume", "1"}}, false,
       "invalid args `volume` for command `change_audio_feedback_volume_setting`: invalid type: string \"1\", expected f32"},
      {"change_audio_feedback_volume_setting", {{"volume", 3.5e38}}, false,
       "invalid args `volume` for command `change_audio_feedback_volume_setting`: invalid value: floating point "
       "`3.5e+38`, expected f32"},
      {"change_external_script_path_setting", Json::object(), true, "<none>"},
      {"change_external_script_path_setting", {{"path", nullptr}}, true, "<none>"},
      {"change_external_script_path_setting", {{"path", ""}}, true, ""},
      {"change_external_script_path_setting", {{"path", 5}}, false,
       "invalid args `path` for command `change_external_script_path_setting`: invalid type: integer `5`, expected a string"},
      {"update_history_limit", {{"limit", 7}}, true, 7},
      {"update_history_limit", {{"limit", -1}}, false,
       "invalid args `limit` for command `update_history_limit`: invalid value: integer `-1`, expected u64"},
      {"update_history_limit", {{"limit", 1.5}}, false,
       "invalid args `limit` for command `update_history_limit`: invalid type: floating point `1.5`, expected u64"},
      {"set_post_process_provider", {{"provider_id", "x"}}, false,
       "invalid args `providerId` for command `set_post_process_provider`: command set_post_process_provider missing "
       "required key providerId"},
      {"set_post_process_provider", {{"providerId", "x"}}, true, "x"},
      {"bump", Json::object(), false,
       "state not managed for field `transcriptionManager` on command `bump`: it must be registered before the command "
       "is used"},
  };
  for (auto& c : cases) {
    // Waiting for the reply lets synchronous and asynchronous commands share one loop, and keeps
    // one row from overlapping the next.
    auto [ok, value] = h.backend().call("main", c.name, c.payload).get();
    EXPECT_EQ(ok, c.ok) << c.name << " " << c.payload.dump();
    EXPECT_EQ(value, c.value) << c.name << " " << c.payload.dump();
  }
}

// Names must match exactly, including case, trailing blanks and length. The payload would be valid
// for `change_ptt_setting`, so a looser match would succeed and fail the test.
TEST(CommandDispatch, UnknownNamesAreNotHandled) {
  auto table = test_table();
  HeadlessApp h([&](desktop::AppBuilder& b) { b.invoke_handler([&](desktop::CommandRequest& r) { return table.dispatch(r); }); });
  for (std::string name : {"Change_ptt_setting", "change_ptt_setting ", "change_ptt", ""}) {
    auto [ok, value] = h.backend().call("main", name, {{"enabled", true}}).get();
    EXPECT_FALSE(ok) << name;
    EXPECT_NE(value.get<std::string>().find("not found"), std::string::npos) << name;
  }
}

TEST(CommandDispatch, StateIsFetchedAtCallTimeAndExceptionsBecomeErrors) {
  auto table = test_table();
  HeadlessApp h([&](desktop::AppBuilder& b) { b.invoke_handler([&](desktop::CommandRequest& r) { return table.dispatch(r); }); });
  // Added after the handler is installed, which works only because the state is fetched when the
  // command runs.
  h.app().manage(std::make_shared<Manager>());
  EXPECT_EQ(h.backend().call("main", "bump", Json::object()).get().second, 1);
  EXPECT_EQ(h.backend().call("main", "bump", Json::object()).get().second, 2);
  auto [ok, value] = h.backend().call("main", "fails", Json::object()).get();
  EXPECT_FALSE(ok);
  // Looks for the exception's text as a substring, so the words around it are free to change.
  EXPECT_NE(value.get<std::string>().find("engine exploded"), std::string::npos);
}

// Raw bytes have no keys, so a required argument fails with a message that says so, while an
// optional one reads as none.
TEST(CommandDispatch, BytePayloadCannotSupplyKeys) {
  auto table = test_table();
  // Kept in a named variable because the argument reader stores a pointer to the payload, not a
  // copy.
  desktop::Payload bytes = std::vector<std::uint8_t>{1, 2, 3};
  Args a("change_ptt_setting", bytes);
  auto r = a.get<bool>("enabled");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("byte payload"), std::string::npos);
  auto o = a.get_optional<std::string>("path");
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->has_value());
}
