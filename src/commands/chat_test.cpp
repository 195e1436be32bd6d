// The chat panel's commands as its page calls them: through the command
// table on the headless backend, with a scripted selected-text reader, a
// loopback question service and a loopback speech service.
#include "commands/chat.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>
#include <mutex>

#include "chat_overlay/state.hpp"
#include "commands/command_fixture_test.hpp"
#include "core/log.hpp"
#include "remote_stt/config.hpp"
#include "remote_stt/test_support/ws_test_server.hpp"
#include "utils/network/auth_token.hpp"
#include "utils/network/testing/loopback_http_server.hpp"

namespace vellacor::commands {
namespace {

using namespace std::chrono_literals;
using chat_overlay::SelectedTextSource;
using network::test_support::CapturedRequest;
using network::test_support::LoopbackHttpServer;
using network::test_support::ScriptedReply;
using remote_stt::test_support::Conn;
using remote_stt::test_support::Message;
using remote_stt::test_support::WsTestServer;

// The work area equals the whole monitor, so the corner positions expected below need only the
// panel's size and its margin of 24.
desktop::Monitor monitor(int x, int y, int w, int h, double scale = 1.0) {
  return {.name = "m", .position = {x, y}, .size = {w, h}, .work_position = {x, y}, .work_size = {w, h},
          .scale_factor = scale};
}

// Sets up the app state the chat commands look up, a scripted reader in place of the real
// selection and a hidden chat panel. Each test then goes through the command table and checks the
// answers, the events and the panel's state.
class ChatCommandsTest : public testing::CommandFixture {
 protected:
  ChatCommandsTest() {
    app().manage(std::make_shared<chat_overlay::ChatVoiceState>());
    app().manage(std::make_shared<chat_overlay::ChatSelectedTextState>());
    app().manage(std::make_shared<chat_overlay::ChatOverlayPositionState>());
    app().manage(std::make_shared<network::AuthTokenState>());
    // Captures made by the commands end in next_selection(), which lets a test choose the text and
    // count the reads.
    app().manage(std::make_shared<SelectedTextSource>(SelectedTextSource{[this] { return next_selection(); }}));
    // Two monitors side by side; the pointer on the second.
    backend().set_monitors({monitor(0, 0, 1920, 1080), monitor(1920, 0, 2560, 1440)}, 0);
    // x 3000 lies between 1920 and 4480, the span of the second monitor, so the expected corners
    // are measured from that one.
    backend().set_cursor({3000, 500});
    EXPECT_TRUE(app().create_window({.label = "chat_overlay", .size = {380, 520}, .visible = false,
                                     .panel = true, .panel_accepts_keyboard = true}));
    (void)app().get_window("main")->show();
  }

  // What the reader answers next: texts or errors, in order; the last stays.
  void select(std::expected<std::string, std::string> answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  // With two answers queued the first call removes the first, and later calls keep getting the
  // second. An empty queue answers with empty text, not an error.
  std::expected<std::string, std::string> next_selection() {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (answers_.empty()) return std::string();
    auto a = answers_.front();
    if (answers_.size() > 1) answers_.pop_front();
    return a;
  }
  int reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  // Either address may be empty: the voice tests give only the socket address, the question tests
  // only the HTTP one.
  void use_service(std::string ws_url, std::string api_base) {
    ASSERT_TRUE(app().manage(std::make_shared<remote_stt::RemoteServiceConfig>(
        remote_stt::RemoteServiceConfig{std::move(ws_url), std::move(api_base)})));
  }
  // Returns a copy of the window's state at this moment, so it has to be called again after a
  // command that moves or hides the panel.
  desktop::HeadlessBackend::WindowState panel() { return *backend().window("chat_overlay"); }

  // Guards answers_ and reads_, which the reader changes while a command runs.
  std::mutex mutex_;
  std::deque<std::expected<std::string, std::string>> answers_;
  int reads_ = 0;
};

TEST_F(ChatCommandsTest, ToggleOpensThePanelFocusedOnThePointersMonitorWithTheSelection) {
  log::Capture logs;
  select("  hello world\n");
  EXPECT_EQ(ok("get_chat_selected_text"), nullptr) << "nothing kept at launch";
  EXPECT_EQ(ok("toggle_chat_overlay"), nullptr);
  auto p = panel();
  EXPECT_TRUE(p.visible);
  EXPECT_TRUE(p.focused) << "the chat panel takes the keyboard";
  // The bottom right corner: x is 1920 + 2560 - 380 - 24 = 4076 and y is 1440 - 520 - 24 = 896.
  EXPECT_EQ(p.position, (desktop::LogicalPosition{1920 + 2560 - 380 - 24, 1440 - 520 - 24}));
  EXPECT_EQ(p.size, (desktop::LogicalSize{380, 520}));
  // The fixture showed the main window, so it was the opening of the panel that hid it.
  EXPECT_FALSE(backend().window("main")->visible);
  EXPECT_EQ(app().activation_policy(), desktop::ActivationPolicy::accessory);
  EXPECT_EQ(events("chat-selected-text-changed"), std::vector<Json>{"hello world"});
  // The count is taken after trimming: the reader gave 14 characters, of which 11 are left.
  EXPECT_TRUE(logs.contains(log::Level::info, "Updated selected text for chat: 11 chars"));
  EXPECT_EQ(ok("get_chat_selected_text"), "hello world");

  // Closing captures nothing and leaves the main window hidden.
  EXPECT_EQ(ok("toggle_chat_overlay"), nullptr);
  EXPECT_FALSE(panel().visible);
  // The one read belongs to the opening; a second would mean that closing captured too.
  EXPECT_EQ(reads(), 1);
  EXPECT_FALSE(backend().window("main")->visible);
}

TEST_F(ChatCommandsTest, TheActionMapsChatBindingTogglesThePanel) {
  // The dictation steps' chat toggle is this function; the release of the binding calls it.
  select("from the shortcut");
  // Calls the function directly, without the command table, and must have the same effect as the
  // command: panel shown, selection kept.
  chat_overlay::toggle_chat_overlay_window(app());
  EXPECT_TRUE(panel().visible);
  EXPECT_EQ(ok("get_chat_selected_text"), "from the shortcut");
}

// The steps share one kept text, so their order matters: each expects what the step before it left
// behind. events_after is a running total, and a step that repeats the number expects no new
// event.
TEST_F(ChatCommandsTest, CaptureKeepsTrimmedTextAndAnnouncesOnlyChanges) {
  log::Capture logs;
  struct Step {
    const char* name;
    std::expected<std::string, std::string> reader;
    Json answer;
    std::size_t events_after;
  } steps[] = {
      {"new text", "  hello world\n", "hello world", 1},
      {"same text again", "hello world", "hello world", 1},
      {"accented letters", "h\xC3\xA9llo", "h\xC3\xA9llo", 2},
      {"reader fails: previous kept", std::unexpected(std::string("No active window found")), "h\xC3\xA9llo", 2},
      {"only Unicode spaces: cleared", "\xE2\x80\x83 \xC2\xA0\n", nullptr, 3},
      {"nothing and nothing kept", "", nullptr, 3},
  };
  for (auto& s : steps) {
    {
      // Without this the previous step's answer would still be at the front of the queue and would
      // be read in place of the new one.
      std::lock_guard lock(mutex_);
      answers_.clear();
    }
    select(s.reader);
    EXPECT_EQ(ok("refresh_chat_selected_text"), s.answer) << s.name;
    EXPECT_EQ(events("chat-selected-text-changed").size(), s.events_after) << s.name;
  }
  // Six steps give three events: the repeated text, the failed read and the second empty read
  // announce nothing. The clearing is announced as null.
  EXPECT_EQ(events("chat-selected-text-changed"), (std::vector<Json>{"hello world", "h\xC3\xA9llo", nullptr}));
  EXPECT_TRUE(logs.contains(log::Level::warn, "Failed to capture selected text for chat: Failed to get selected "
                                              "text: No active window found"));
  EXPECT_FALSE(logs.contains(log::Level::info, "Updated selected text for chat")) << "refresh logs no changes";
  EXPECT_EQ(ok("get_chat_selected_text"), nullptr);
}

TEST_F(ChatCommandsTest, CornerCommandsMoveThePanel) {
  EXPECT_EQ(ok("get_chat_overlay_position"), "bottom_right");
  EXPECT_EQ(ok("set_chat_overlay_position", {{"position", "top_left"}}), nullptr);
  EXPECT_EQ(ok("get_chat_overlay_position"), "top_left");
  // The top left corner of the second monitor: x is 1920 + 24 = 1944, y is 24.
  EXPECT_EQ(panel().position, (desktop::LogicalPosition{1920 + 24, 24}));
  // The same argument in its object form, where the single key names the corner.
  EXPECT_EQ(ok("set_chat_overlay_position", {{"position", {{"top_right", nullptr}}}}), nullptr);
  EXPECT_EQ(ok("get_chat_overlay_position"), "top_right");

  auto [fine, error] = call("set_chat_overlay_position", {{"position", "middle"}});
  EXPECT_FALSE(fine);
  EXPECT_NE(error.get<std::string>().find("`top_left`, `top_right`, `bottom_left`, `bottom_right`"),
            std::string::npos)
      << error;
  // The refused value left the earlier corner in place.
  EXPECT_EQ(ok("get_chat_overlay_position"), "top_right");
}

// The cases run in order on the same stored settings. The two refused ones expect the corner
// because the bounds still stored are those of the case before them, at x 9000, where no monitor
// is.
TEST_F(ChatCommandsTest, SavedBoundsAreCheckedAndFallBackWhenTheyMeetNoMonitor) {
  struct Case {
    const char* name;
    Json args;
    bool saved;                          // the command succeeds
    desktop::LogicalPosition position;   // where the panel goes next
    desktop::LogicalSize size;
  } cases[] = {
      {"small size stored, placed at least 320", {{"x", 10}, {"y", 20}, {"width", 200}, {"height", 900}}, true,
       {10, 20}, {320, 900}},
      {"on the second monitor", {{"x", 2000.5}, {"y", 100}, {"width", 400}, {"height", 600}}, true, {2000.5, 100},
       {400, 600}},
      {"on a monitor that is gone: corner", {{"x", 9000}, {"y", 100}, {"width", 400}, {"height", 600}}, true,
       {1920 + 2560 - 380 - 24, 1440 - 520 - 24}, {380, 520}},
      {"absurd size refused", {{"x", 0}, {"y", 0}, {"width", 1e12}, {"height", 600}}, false,
       {1920 + 2560 - 380 - 24, 1440 - 520 - 24}, {380, 520}},
      {"negative size refused", {{"x", 0}, {"y", 0}, {"width", -5}, {"height", 600}}, false,
       {1920 + 2560 - 380 - 24, 1440 - 520 - 24}, {380, 520}},
  };
  for (auto& c : cases) {
    auto [success, value] = call("save_chat_overlay_bounds", c.args);
    EXPECT_EQ(success, c.saved) << c.name << ": " << value;
    if (!success) {
      EXPECT_EQ(value, "Invalid chat overlay bounds") << c.name;
    } else {
      ASSERT_TRUE(stored().chat_overlay_bounds) << c.name;
      // A width of 200 is stored as 200 although the panel is placed 320 wide: the minimum applies
      // on placement, not on saving.
      EXPECT_EQ(stored().chat_overlay_bounds->width, c.args["width"].get<double>()) << c.name << ": stored unchanged";
    }
    // Saving moves nothing by itself; setting a corner makes the panel be placed again, and stored
    // bounds that meet a monitor win over that corner.
    ok("set_chat_overlay_position", {{"position", "bottom_right"}});
    EXPECT_EQ(panel().position, c.position) << c.name;
    EXPECT_EQ(panel().size, c.size) << c.name;
  }
  // Bounds stored unchecked by an earlier version are not trusted either.
  set([](settings::AppSettings& s) { s.chat_overlay_bounds = settings::ChatOverlayBounds{0, 0, 1e300, 1e300}; });
  // Had the stored bounds been used, the panel would sit at 0, 0; the corner of the second monitor
  // shows that they were passed over.
  ok("set_chat_overlay_position", {{"position", "top_left"}});
  EXPECT_EQ(panel().position, (desktop::LogicalPosition{1920 + 24, 24}));
}

// Needs no app: both functions work on text alone. The question keeps its outer spaces, and a
// selection of only white space adds no context block.
TEST(ChatQuestionText, PromptAndAnswerShapes) {
  EXPECT_EQ(chat_question_prompt(std::nullopt, " summarise "), " summarise ");
  EXPECT_EQ(chat_question_prompt("  \n", "q"), "q");
  EXPECT_EQ(chat_question_prompt("line one\nline two", "summarise"),
            "Selected text context:\n\"\"\"\nline one\nline two\n\"\"\"\n\nUser question:\nsummarise");
  // The first rows check the order of the names, with null skipped and an empty string kept. Then
  // come bodies returned whole: no known member, plain text, a repeated key, a wrong type,
  // trailing text and an array of two. The nested row shows that a repeat deeper down does no
  // harm, and the last that a stray byte becomes U+FFFD.
  struct Case {
    const char* body;
    const char* answer;
  } cases[] = {
      {R"({"answer":"A","text":"T"})", "A"},
      {R"({"text":"T","content":"C"})", "T"},
      {R"({"content":"C"})", "C"},
      {R"({"answer":null,"content":"C"})", "C"},
      {R"({"answer":"","text":"T"})", ""},
      {R"({})", "{}"},
      {"hello", "hello"},
      {R"({"answer":"A","answer":"B"})", R"({"answer":"A","answer":"B"})"},
      {R"({"answer":5})", R"({"answer":5})"},
      {R"({"answer":"A"} x)", R"({"answer":"A"} x)"},
      {R"([null,"T","C"])", "T"},
      {R"(["A","T"])", R"(["A","T"])"},
      {R"({"nested":{"answer":"x","answer":"y"},"text":"T"})", "T"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  for (auto& c : cases) EXPECT_EQ(chat_answer_from_body(c.body), c.answer) << c.body;
}

// Follows the request as the service receives it, first bare, then with a selection and a token,
// and after that the error texts made from failing replies.
TEST_F(ChatCommandsTest, QuestionsReachTheServiceWithTheSelectionAndToken) {
  std::mutex m;
  ScriptedReply reply = ScriptedReply::json(200, R"({"answer":"It is a greeting."})");
  LoopbackHttpServer server([&](const CapturedRequest&) {
    // The server answers while the test may be swapping the reply, so both sides take this lock.
    std::lock_guard lock(m);
    return reply;
  });
  use_service("", server.url());

  auto r = call("send_chat_question", {{"question", "what is this?"}});
  EXPECT_EQ(r, (std::pair<bool, Json>{true, "It is a greeting."}));
  select("hello world");
  // The refresh is what keeps the selection; the question that follows only reads it.
  ok("refresh_chat_selected_text");
  app().try_state<network::AuthTokenState>()->set_token("tok-123");
  EXPECT_EQ(ok("send_chat_question", {{"question", "summarise"}}), "It is a greeting.");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/questions");
  EXPECT_EQ(requests[0].body, R"({"question":"what is this?"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header_count("Authorization"), 0u) << "no token, no header";
  // Built with the same JSON writer as the command, so quotes and line breaks in the prompt are
  // escaped alike.
  EXPECT_EQ(requests[1].body,
            Json({{"question", "Selected text context:\n\"\"\"\nhello world\n\"\"\"\n\nUser question:\nsummarise"}})
                .dump());
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok-123");

  {
    std::lock_guard lock(m);
    reply = ScriptedReply::json(500, "oops", "Internal Server Error");
  }
  EXPECT_EQ(call("send_chat_question", {{"question", "q"}}),
            (std::pair<bool, Json>{false, "Server error 500 Internal Server Error: oops"}));
  {
    std::lock_guard lock(m);
    // Five times the 1000 characters an error may show, so the text must be cut and end in dots.
    reply = ScriptedReply::json(502, std::string(5000, 'x'), "Bad Gateway");
  }
  auto [fine, error] = call("send_chat_question", {{"question", "q"}});
  EXPECT_FALSE(fine);
  EXPECT_EQ(error, "Server error 502 Bad Gateway: " + std::string(1000, 'x') + "...") << "the body shown is capped";
}

TEST_F(ChatCommandsTest, AHungServiceEndsInTheTimeOutError) {
  LoopbackHttpServer server([](const CapturedRequest&) { return ScriptedReply::hang(); });
  use_service("", server.url());
  // The order is connect, then total. A loopback connect is quick, so it is the 300 ms total that
  // ends the call.
  app().manage(std::make_shared<ChatQuestionLimits>(ChatQuestionLimits{1000ms, 300ms}));
  auto started = std::chrono::steady_clock::now();
  auto [fine, error] = call("send_chat_question", {{"question", "anyone?"}});
  EXPECT_FALSE(fine);
  EXPECT_TRUE(error.get<std::string>().starts_with("Request failed: ")) << error;
  // Generous for a slow machine, yet far below the default total of 60 seconds, so it fails if the
  // registered limits are ignored.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(ok("get_chat_overlay_position"), "bottom_right") << "other commands still answer";
}

// A reply of hundreds of megabytes cost the back end gigabytes and never
// showed: what the panel could show is read, a longer reply is refused with
// a text that says why.
TEST_F(ChatCommandsTest, AReplyPastTheLimitIsNotReadOn) {
  const std::size_t limit = ChatQuestionLimits{}.max_reply_bytes;
  ASSERT_EQ(limit, 8u << 20);
  // The 13 bytes around an answer. Taking them off makes a reply exactly as long as asked for: at
  // the limit of 8388608 bytes the answer has 8388595 characters.
  const std::string wrapper = R"({"answer":""})";
  std::mutex m;
  ScriptedReply reply;
  LoopbackHttpServer server([&](const CapturedRequest&) {
    std::lock_guard lock(m);
    return reply;
  });
  use_service("", server.url());
  // body_bytes is the length of the whole body and must be at least that of the wrapper, or the
  // subtraction wraps around.
  auto answer_of = [&](std::size_t body_bytes, int status = 200) {
    std::lock_guard lock(m);
    const std::string answer(body_bytes - wrapper.size(), 'a');
    reply = ScriptedReply::json(status, R"({"answer":")" + answer + R"("})");
  };
  const std::string refused = "Failed to read response: the answer is larger than 8 MB, more than the panel reads";

  // The limit itself is still accepted; one byte more is refused.
  answer_of(limit);
  auto whole = call("send_chat_question", {{"question", "q"}});
  EXPECT_TRUE(whole.first);
  EXPECT_EQ(whole.second.get<std::string>().size(), limit - wrapper.size());
  answer_of(limit + 1);
  EXPECT_EQ(call("send_chat_question", {{"question", "q"}}), (std::pair<bool, Json>{false, refused}));
  // The size is judged before the status, so a 500 that is too long gets the same text as a 200.
  answer_of(limit + 1, 500);
  EXPECT_EQ(call("send_chat_question", {{"question", "q"}}), (std::pair<bool, Json>{false, refused}));

  // Sets the size alone and leaves both timeouts at their defaults. 1000 is no whole number of
  // mebibytes, so the error names it in bytes.
  app().manage(std::make_shared<ChatQuestionLimits>(ChatQuestionLimits{.max_reply_bytes = 1000}));
  answer_of(1001);
  EXPECT_EQ(call("send_chat_question", {{"question", "q"}}),
            (std::pair<bool, Json>{false, "Failed to read response: the answer is larger than 1000 bytes, more than the panel reads"}));
}

TEST_F(ChatCommandsTest, VoiceInputThroughAManualSession) {
  // One script for each connection, in the order of the three starts below: the first gives a
  // transcript, the other two are ended without one.
  WsTestServer server({[](Conn& c) {
                         c.accept();
                         c.read_until_text("transcribe");
                         c.send_text(R"({"type":"final","result":"what does this mean"})");
                         c.drain();
                       },
                       [](Conn& c) {
                         c.accept();
                         c.drain();
                       },
                       [](Conn& c) {
                         c.accept();
                         c.drain();
                       }});
  use_service(server.url(), "");

  // Before a start there is no session to take audio, even an empty chunk.
  EXPECT_EQ(call("send_chat_audio_chunk", {{"samples", Json::array()}}),
            (std::pair<bool, Json>{false, "No active chat voice session"}));
  EXPECT_EQ(ok("start_chat_voice_input"), nullptr);
  // Whole numbers are accepted as samples too, since the page's JSON may write 1.0 as 1.
  EXPECT_EQ(ok("send_chat_audio_chunk", {{"samples", {0, 1}}}), nullptr);
  EXPECT_EQ(ok("send_chat_audio_chunk", {{"samples", {0.25, -0.5}}}), nullptr);
  EXPECT_EQ(ok("end_chat_voice_input"), "what does this mean");
  EXPECT_EQ(call("end_chat_voice_input"), (std::pair<bool, Json>{false, "No active chat voice session"}));
  auto first = server.wait_done(0);
  std::size_t audio_frames = 0;
  // The comparison adds 1 for a binary message and 0 for a text one. Two chunks sent must arrive
  // as two frames.
  for (auto& msg : first.received) audio_frames += msg.kind == Message::Kind::binary;
  EXPECT_EQ(audio_frames, 2u);

  // Cancelled by the page: the service hears "close".
  EXPECT_EQ(ok("start_chat_voice_input"), nullptr);
  EXPECT_EQ(ok("cancel_chat_voice_input"), nullptr);
  // The cancel emptied the slot, so there is nothing left to finish.
  EXPECT_EQ(call("end_chat_voice_input"), (std::pair<bool, Json>{false, "No active chat voice session"}));
  auto second = server.wait_done(1);
  EXPECT_NE(std::find(second.received.begin(), second.received.end(), Message{Message::Kind::text, "close"}),
            second.received.end());

  // Closing the panel with the shortcut while recording ends the session too.
  ok("toggle_chat_overlay");
  EXPECT_EQ(ok("start_chat_voice_input"), nullptr);
  ok("toggle_chat_overlay");
  EXPECT_FALSE(panel().visible);
  auto third = server.wait_done(2);
  EXPECT_NE(std::find(third.received.begin(), third.received.end(), Message{Message::Kind::text, "close"}),
            third.received.end());
  EXPECT_EQ(call("end_chat_voice_input"), (std::pair<bool, Json>{false, "No active chat voice session"}));
  EXPECT_EQ(ok("cancel_chat_voice_input"), nullptr) << "nothing held: still null";
}

// The second start does not fail because a session exists: it stores the new one and closes the
// old, whose service must hear "close" without having been asked for a transcript.
TEST_F(ChatCommandsTest, ASecondVoiceStartReplacesTheFirstSession) {
  WsTestServer server({[](Conn& c) {
                         c.accept();
                         c.drain();
                       },
                       [](Conn& c) {
                         c.accept();
                         c.read_until_text("transcribe");
                         c.send_text(R"({"type":"final","result":"the second one"})");
                         c.drain();
                       }});
  use_service(server.url(), "");
  EXPECT_EQ(ok("start_chat_voice_input"), nullptr);
  EXPECT_EQ(ok("start_chat_voice_input"), nullptr);
  auto first = server.wait_done(0);
  EXPECT_EQ(first.script_error, "") << "the first session was left open";
  EXPECT_NE(std::find(first.received.begin(), first.received.end(), Message{Message::Kind::text, "close"}),
            first.received.end());

  // Sent after the replacement, so it must reach the second connection alone; the frame counts at
  // the end, 0 and 1, show this.
  EXPECT_EQ(ok("send_chat_audio_chunk", {{"samples", {0.5, -0.5}}}), nullptr);
  EXPECT_EQ(ok("end_chat_voice_input"), "the second one");
  auto second = server.wait_done(1);
  const auto frames = [](const remote_stt::test_support::ConnRecord& r) {
    return std::count_if(r.received.begin(), r.received.end(),
                         [](const Message& m) { return m.kind == Message::Kind::binary; });
  };
  EXPECT_EQ(frames(first), 0);
  EXPECT_EQ(frames(second), 1);
}

// Every call of one window used to wait in one queue: a cancel answered
// only once a voice start to a slow service had given up. The cancels answer
// at once, and a start cancelled while it connected keeps no session.
TEST_F(ChatCommandsTest, CancelsDoNotWaitBehindAStartOfTheSameWindow) {
  WsTestServer server({[](Conn& c) {
    std::this_thread::sleep_for(2500ms);  // a slow handshake, within the start's limit
    c.accept();
    c.drain();
  }});
  use_service(server.url(), "");
  // Returns a future, so the test can go on while the start waits for the handshake. The cancels
  // below go to the same window, where they could be held up behind it.
  auto start = backend().call("main", "start_chat_voice_input", Json::object());
  // Gives the start time to note the cancel count and begin connecting. About 2300 ms of the
  // handshake are then left for the three cancels.
  std::this_thread::sleep_for(200ms);  // the start is connecting
  for (auto [name, args] : {std::pair<const char*, Json>{"cancel_operation", Json::object()},
                            {"cancel_download", {{"modelId", "small"}}},
                            {"cancel_chat_voice_input", Json::object()}}) {
    SCOPED_TRACE(name);
    backend().call("main", name, args).wait();
    // A wait of zero only asks whether the start has ended. It must still be running after each
    // cancel, the last of which is meant for it.
    EXPECT_EQ(start.wait_for(0ms), std::future_status::timeout) << "the cancel waited for the start to end";
  }
  // The handshake did succeed; the start fails because the cancel count changed while it was
  // connecting.
  EXPECT_EQ(start.get(), (std::pair<bool, Json>{false, "Chat voice input was cancelled"}));
  EXPECT_EQ(call("end_chat_voice_input"), (std::pair<bool, Json>{false, "No active chat voice session"}));
  auto record = server.wait_done(0);
  // The session that was connected but not kept must still be closed properly at the service.
  EXPECT_EQ(record.script_error, "") << "the dropped session was left open";
}

// The reason comes from the session start, and the command puts its own prefix in front of it.
TEST_F(ChatCommandsTest, VoiceInputWithoutAServiceUrl) {
  use_service("", "");
  EXPECT_EQ(call("start_chat_voice_input"),
            (std::pair<bool, Json>{false, "Failed to start chat voice session: Remote STT WebSocket URL is empty"}));
}

}  // namespace
}  // namespace vellacor::commands
