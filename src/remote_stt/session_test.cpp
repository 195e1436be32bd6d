/*
 * Runs real sessions against a scripted WebSocket server on the loopback interface and checks four
 * things: the value finish() returns, the events emitted, the messages the server recorded and the
 * log lines. The fixture supplies a runtime, a token, short timings and a recorder, and start()
 * turns them into a session. A typical test gives the server its script, starts the session, sends
 * audio, calls finish(), and then calls wait_done() before it reads the server's record. Work
 * happens on the test thread, the runtime's threads and the server's side at once, so tests wait
 * for an observable step wherever the order of two sides decides the outcome.
 */
#include "remote_stt/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <future>
#include <thread>

#include "core/log.hpp"
#include "desktop/testing.hpp"
#include "remote_stt/protocol.hpp"
#include "remote_stt/test_support/test_cert.hpp"
#include "remote_stt/test_support/ws_test_server.hpp"

namespace vellacor::remote_stt {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using test_support::Conn;
using test_support::Message;
using test_support::WsTestServer;
using ::testing::Not;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Kind = Message::Kind;

// The server's confirmation, deliberately without any post-processing fields: the started event
// checked below shows which defaults the session fills in for them.
const std::string kStarted =
    R"({"session_id":"srv-1","mode":"manual","language":"en","sample_rate":16000,"format":"pcm_s16le",)"
    R"("type":"session_started"})";

// A transcript message has no "type" key here, so the session must recognise it by "text" and
// "is_final" alone.
std::string partial(std::string_view text) {
  return ordered_json{{"text", text}, {"is_final", false}}.dump();
}
std::string final_chunk(std::string_view text) {
  return ordered_json{{"text", text}, {"is_final", true}}.dump();
}

struct Emitted {
  std::string name;
  std::string payload;
  bool operator==(const Emitted&) const = default;
};

// The sink is called from the session's task while the test thread reads, so the list is touched
// only under the mutex.
class EventRecorder {
 public:
  // The returned function keeps a pointer to this recorder, which must therefore outlive every
  // session using it. Payloads are stored as compact JSON text, so a plain string is recorded with
  // its quotes: hello becomes "hello", quotes included.
  EventSink sink() {
    return [this](std::string_view name, ordered_json payload) {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), payload.dump()});
      changed_.notify_all();
    };
  }
  // Returns a copy taken under the lock. names() and count() go through it and must not lock for
  // themselves, since the mutex is not recursive and a nested lock would hang.
  std::vector<Emitted> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.name);
    return out;
  }
  std::size_t count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& e : events()) n += e.name == name;
    return n;
  }
  bool wait_for(std::string_view name) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] {
      return std::any_of(events_.begin(), events_.end(), [&](const Emitted& e) { return e.name == name; });
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Emitted> events_;
};

// A repeatable ramp with a period of seven samples, so calling it again with the same arguments
// rebuilds the expected audio. With scale 1 the values run from -0.4 (i % 7 = 0) to about 0.457 (i
// % 7 = 6), well inside the -1 to 1 range.
std::vector<float> tone(std::size_t n, float scale) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = scale * static_cast<float>((i % 7)) / 7.0f - 0.4f;
  return v;
}

// Expected bytes come from the library's own converter, so comparisons with it show that buffers
// arrive whole and in order, not that the conversion is right. One sample gives two bytes.
std::string pcm(const std::vector<float>& samples) {
  auto bytes = samples_to_pcm16(samples);
  return std::string(bytes.begin(), bytes.end());
}

// Keeps the order of arrival, so the result can be compared with an expected sequence by index.
std::vector<Message> only(const std::vector<Message>& all, Kind kind) {
  std::vector<Message> out;
  for (const auto& m : all)
    if (m.kind == kind) out.push_back(m);
  return out;
}

// The tail of the traffic: texts and the end, without the audio.
std::vector<Message> without_audio(const std::vector<Message>& all) {
  std::vector<Message> out;
  // The end record may carry text that differs from run to run. It is blanked here so that callers
  // can compare with a fixed {eof, ""}.
  for (const auto& m : all)
    if (m.kind != Kind::binary) out.push_back(m.kind == Kind::eof ? Message{Kind::eof, ""} : m);
  return out;
}

// Shared setup for the tests below. Members are destroyed in reverse order, so the runtime goes
// first, while the recorder, the token and the log capture its tasks may still use are alive.
class SessionTest : public ::testing::Test {
 protected:
  // Declared first so that they outlive the runtime below and its tasks.
  log::Capture logs;
  EventRecorder events;
  // Read through the context's token function when that is called, so a test may assign another
  // value before it starts a session. TearDown() searches for whatever value is current at the
  // end.
  std::string token = "tok-Secret-5f2a9c";
  core::Runtime runtime{2, 1};

  // The connection limit stays below the startup limit so that a failed attempt reports its own
  // error before the starter gives up. The short final wait keeps timeouts quick: 1600 samples are
  // 0.1 s of audio, half of that is 0.05 s, and the lower bound raises it to 0.3 s.
  SessionOptions options() {
    SessionOptions o;
    o.runtime = &runtime;
    o.timings.connect_limit = 3000ms;
    o.timings.startup_limit = 4000ms;
    o.timings.final_wait = {Seconds(0.3), Seconds(2.0)};
    return o;
  }
  // Both functions capture the fixture itself, so sessions built from this context must run on a
  // runtime that ends before the fixture's members do.
  RemoteSttContext context() {
    return {events.sink(), [this] { return std::optional<std::string>(token); }};
  }
  // The values are untidy on purpose: the prompt has outer spaces, one word is padded and one is
  // empty. The request is expected to carry "Keep it short" and the two words Vellacor and PCM.
  static RemoteSttSettings settings() {
    RemoteSttSettings s;
    s.selected_language = "en";
    s.post_process_enabled = true;
    s.post_process_prompt = "  Keep it short  ";
    s.custom_words = {" Vellacor ", "", "PCM"};
    return s;
  }
  std::expected<RemoteSttSession, std::string> start(const std::string& url) {
    return start(url, options());
  }
  std::expected<RemoteSttSession, std::string> start(const std::string& url, const SessionOptions& o) {
    return start_remote_stt_session(context(), url, settings(), o);
  }

  // Waits for a log record whose message contains `needle`.
  static bool wait_for_log(const log::Capture& capture, log::Level level, std::string_view needle) {
    // Polls every 2 ms for up to 5 s, because the record is written by the session's task and may
    // come slightly later than the effect the test has already seen.
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
      if (capture.contains(level, needle)) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // Runs after each test while the runtime still exists, and extends every test with the rule that
  // the bearer token must not appear in a captured log message.
  void TearDown() override {
    for (const auto& r : logs.records())
      EXPECT_EQ(r.message.find(token), std::string::npos) << "token in a log line: " << r.message;
  }
};

TEST_F(SessionTest, StreamsAudioAndReturnsTheFinalTranscript) {
  WsTestServer server({[](Conn& c) {
    c.accept();
    c.send_text(kStarted);
    c.read_until_text("transcribe");
    c.send_text(partial("hello"));
    c.send_text(final_chunk("hello world"));
    // Reading on after the answer lets the record include the "close" command and the end of the
    // connection, which are checked below.
    c.drain();
  }});
  auto o = options();
  o.timings.final_wait = {};  // the default bounds, to see them in the log
  auto session = start(server.url(), o);
  ASSERT_TRUE(session.has_value()) << session.error();
  // Covers a full second, an empty buffer, an odd length and a single sample outside the -1 to 1
  // range. The lengths add up to 16000 + 0 + 15999 + 1 = 32000 samples, or 2.0 s.
  std::vector<std::vector<float>> buffers = {tone(16000, 1.0f), {}, tone(15999, 0.5f), {1.5f}};
  for (const auto& b : buffers) session->send_audio(b);

  auto result = session->finish();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, "hello world");
  // The final event is out before finish() returns.
  EXPECT_EQ(events.names(), (std::vector<std::string>{"remote-stt-session-started", "remote-stt-raw-event",
                                                      "remote-stt-partial", "remote-stt-raw-event",
                                                      "remote-stt-final"}));
  // Index 0 is the confirmation, which has no raw event. Each of the two transcript messages then
  // gives a raw event followed by its decoded one, so the decoded texts sit at 2 and 4.
  auto ev = events.events();
  // The event reports what the server confirmed, not what was requested: post-processing was asked
  // for, yet it shows as false because the server's message does not mention it. The missing
  // fields are inserted ahead of "sample_rate".
  EXPECT_EQ(ev[0].payload,
            R"({"session_id":"srv-1","mode":"manual","language":"en","postprocess_enabled":false,)"
            R"("postprocess_format":"","custom_prompt":null,"custom_words":[],"sample_rate":16000,)"
            R"("format":"pcm_s16le","type":"session_started"})");
  EXPECT_EQ(ev[2].payload, R"("hello")");
  EXPECT_EQ(ev[4].payload, R"("hello world")");

  // The record is complete only when the script has finished. Its error text must be checked too,
  // since a failure inside the script happens away from the test thread.
  auto rec = server.wait_done(0);
  EXPECT_EQ(rec.script_error, "");
  // Shows the settings after trimming: spaces in the prompt are encoded as plus signs, the empty
  // word is gone, and the comma joining the other two is escaped as %2C.
  EXPECT_EQ(rec.target,
            "/api/ws/audio?mode=manual&language=en&postprocess_enabled=true&postprocess_format=custom"
            "&custom_prompt=Keep+it+short&custom_words=Vellacor%2CPCM");
  EXPECT_EQ(rec.authorization, "Bearer " + token);
  auto audio = only(rec.received, Kind::binary);
  ASSERT_EQ(audio.size(), buffers.size()) << "one binary message per buffer, empty ones included";
  for (std::size_t i = 0; i < buffers.size(); ++i) EXPECT_EQ(audio[i].data, pcm(buffers[i])) << i;
  // The four buffers take indexes 0 to 3, so index 4 has to be the command. This fixes the order
  // between audio and text, which the filtered lists cannot show.
  EXPECT_EQ(rec.received[buffers.size()], (Message{Kind::text, "transcribe"})) << "audio first, then transcribe";
  EXPECT_EQ(without_audio(rec.received),
            (std::vector<Message>{{Kind::text, "transcribe"}, {Kind::text, "close"}, {Kind::eof, ""}}));

  EXPECT_TRUE(logs.contains(log::Level::info, "Opening remote STT websocket session: url=" + server.url() +
                                                  "?mode=manual&language=en"));
  EXPECT_TRUE(logs.contains(log::Level::info, "Remote STT session started in "));
  EXPECT_TRUE(logs.contains(log::Level::info, "Remote STT session confirmed: session_id=srv-1, mode=manual, "
                                              "language=en, sample_rate=16000, format=pcm_s16le"));
  EXPECT_TRUE(logs.contains(log::Level::debug, "Streaming remote STT audio chunk: 16000 samples"));
  EXPECT_TRUE(logs.contains(log::Level::info, "Finalizing remote STT session"));
  // Half of 2.0 s is 1.0 s, which the default lower bound raises to 3.0 s. This is why the test
  // replaces the fixture's shorter bounds.
  EXPECT_TRUE(logs.contains(log::Level::info,
                            "Waiting for remote STT final transcript with dynamic timeout: timeout=3.0s, "
                            "audio=2.0s, samples=32000"));
  EXPECT_TRUE(logs.contains(log::Level::debug, "Received remote STT partial: hello"));
  EXPECT_TRUE(logs.contains(log::Level::info, "Received remote STT final: hello world"));

  // The session is released: a second finish answers, and audio goes nowhere.
  session->send_audio(tone(10, 1.0f));
  EXPECT_EQ(session->finish(), std::unexpected(std::string("Remote STT final receiver was already consumed")));
}

TEST_F(SessionTest, WorksOverTlsWithAVerifiedCertificate) {
  auto identity = test_support::make_loopback_identity();
  WsTestServer server({[](Conn& c) {
                        c.accept();
                        c.read_until_text("transcribe");
                        // A second accepted form of the final message: a "type" of "final" with
                        // the text in "result", in place of "text" and "is_final".
                        c.send_text(R"({"type":"final","result":"secure text"})");
                        c.drain();
                      }},
                      identity);
  auto o = options();
  // A caller's context replaces the system store, so trust in the generated certificate has to be
  // added by hand. The certificate serves as its own authority.
  o.tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  o.tls->add_certificate_authority(boost::asio::buffer(identity.cert_pem));
  auto session = start(server.url(), o);
  ASSERT_TRUE(session.has_value()) << session.error();
  auto samples = tone(3200, 1.0f);
  session->send_audio(samples);
  EXPECT_EQ(session->finish(), "secure text");
  auto rec = server.wait_done(0);
  EXPECT_EQ(rec.script_error, "");
  EXPECT_THAT(server.url(), StartsWith("wss://"));
  EXPECT_EQ(rec.authorization, "Bearer " + token);
  ASSERT_EQ(only(rec.received, Kind::binary).size(), 1u);
  EXPECT_EQ(only(rec.received, Kind::binary)[0].data, pcm(samples));
  EXPECT_EQ(only(rec.received, Kind::text),
            (std::vector<Message>{{Kind::text, "transcribe"}, {Kind::text, "close"}}));
}

TEST_F(SessionTest, TlsRefusesUntrustedOrMismatchedCertificates) {
  auto identity = test_support::make_loopback_identity();
  // One script per expected connection. They are empty because both handshakes fail before there
  // is any WebSocket traffic to script.
  WsTestServer server({[](Conn&) {}, [](Conn&) {}}, identity);
  // The system store does not know the test certificate.
  auto untrusted = start(server.url());
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_THAT(untrusted.error(), StartsWith("Failed to connect remote STT websocket: "));
  EXPECT_THAT(untrusted.error(), HasSubstr("certificate verify failed"));

  // Trusted, but issued for 127.0.0.1 and not for the name asked for.
  auto o = options();
  o.tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  o.tls->add_certificate_authority(boost::asio::buffer(identity.cert_pem));
  auto mismatched = start(fmt::format("wss://localhost:{}/api/ws/audio", server.port()), o);
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_THAT(mismatched.error(), StartsWith("Failed to connect remote STT websocket: "));
  EXPECT_THAT(mismatched.error(), HasSubstr("certificate verify failed"));
  // A session that never opened emits nothing; the caller learns of the failure from the returned
  // error alone.
  EXPECT_EQ(events.events().size(), 0u);
}

TEST_F(SessionTest, OpeningFailuresAreReportedOnce) {
  // A port that nobody listens on any more.
  std::uint16_t closed_port = [] {
    // Binding to port 0 makes the system pick a free port. The acceptor closes when the lambda
    // returns, so a later connection to that port is refused.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }();
  WsTestServer refusing({[](Conn& c) { c.reject(401); }});
  // Two cases below connect to this server, and each connection uses up one script.
  WsTestServer stalling({[](Conn& c) { c.hold(); }, [](Conn& c) { c.hold(); }});

  struct Case {
    std::string name;
    std::string url;
    SessionOptions options;
    std::string error;  // exact, or a prefix when it ends in "*"
  };
  // The two timeouts are told apart by which limit is shorter. Here the attempt ends at 300 ms,
  // long before the 4 s startup limit, so the error comes from the connection.
  auto quick_connect = options();
  quick_connect.timings.connect_limit = 300ms;
  // The reverse: the starter stops waiting at 200 ms while the attempt could go on for 3 s, so the
  // error names the startup wait instead.
  auto quick_startup = options();
  quick_startup.timings.startup_limit = 200ms;
  std::vector<Case> cases = {
      {"empty", "", options(), "Remote STT WebSocket URL is empty"},
      {"blank", "  \t ", options(), "Remote STT WebSocket URL is empty"},
      {"not a URL", "not a url", options(), "Invalid remote STT websocket URL: *"},
      {"not a WebSocket scheme", "https://speech.example.com/api/ws/audio", options(),
       "Invalid remote STT websocket URL: URL scheme not supported: https (use wss)"},
      {"plain text to a remote host", "ws://speech.example.com/api/ws/audio", options(),
       "Invalid remote STT websocket URL: plain ws:// is only allowed for loopback hosts"},
      {"refused upgrade", refusing.url(), options(),
       "Failed to connect remote STT websocket: HTTP error: 401 Unauthorized"},
      {"closed port", fmt::format("ws://127.0.0.1:{}/api/ws/audio", closed_port), options(),
       "Failed to connect remote STT websocket: Connection refused"},
      {"no upgrade answer", stalling.url(), quick_connect,
       "Timed out after 300ms while connecting remote STT websocket"},
      {"starter gives up first", stalling.url(), quick_startup,
       "Timed out after 200ms waiting for remote STT session startup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = start(c.url, c.options);
    ASSERT_FALSE(session.has_value());
    if (c.error.ends_with("*")) EXPECT_THAT(session.error(), StartsWith(c.error.substr(0, c.error.size() - 1)));
    else EXPECT_EQ(session.error(), c.error);
  }
  EXPECT_TRUE(logs.contains(log::Level::warn, "Failed to connect remote STT websocket: Connection refused"));
  EXPECT_TRUE(logs.contains(log::Level::warn, "Timed out after 300ms while connecting remote STT websocket"));
  // Nine cases, less the empty, blank and unparsable URLs, leave six. The https URL and the remote
  // ws URL do count: they parse, and the opening line is logged before they are refused.
  EXPECT_EQ(logs.count(log::Level::info, "Opening remote STT websocket session"), 6u)
      << "no task for an empty or unparsable URL";
  EXPECT_EQ(refusing.wait_done(0).authorization, "Bearer " + token);
  EXPECT_EQ(events.events().size(), 0u);
}

TEST_F(SessionTest, AnAttemptStillConnectingWhenItsRuntimeEndsFreesTheTask) {
  WsTestServer stalling({[](Conn& c) { c.hold(); }});
  // The task holds its context: the sink's capture lives as long as the task.
  auto task_alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = task_alive;
  {
    // Declared first in this block, so it is destroyed last, after the local context has dropped
    // its copy of the sink. From then on only the task could still hold one.
    core::Runtime own{1, 1};
    auto o = options();
    o.runtime = &own;
    o.timings.startup_limit = 100ms;
    // Far longer than the test runs, so the attempt is certain to be still pending when the
    // runtime is destroyed. The 100 ms startup limit is what lets the caller return.
    o.timings.connect_limit = 60s;
    RemoteSttContext ctx{[task_alive](std::string_view, nlohmann::ordered_json) {}, {}};
    // Drops the test's own reference, leaving the copies of the sink as sole owners. Without this
    // the weak pointer could not expire and the check below would fail.
    task_alive.reset();
    auto session = start_remote_stt_session(ctx, stalling.url(), settings(), o);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), "Timed out after 100ms waiting for remote STT session startup");
  }
  // Expiry proves that the pending task was destroyed together with its runtime, not left waiting
  // for its 60 s limit.
  EXPECT_TRUE(watch.expired()) << "the task outlived its runtime";
}

// Whichever way the server ends the session, finish() must hand over that reason instead of
// waiting for its own timeout. The end may reach the task before or after finish() is called, and
// the answer has to be the same.
TEST_F(SessionTest, ServerEndsTheSession) {
  struct Case {
    std::string name;
    WsTestServer::Script script;
    std::string error;  // exact, or a prefix when it ends in "*"
  };
  std::vector<Case> cases = {
      {"error message",
       [](Conn& c) {
         c.accept();
         c.send_text(R"({"type":"error","message":"quota exceeded"})");
         c.drain();
       },
       "quota exceeded"},
      {"error without message",
       [](Conn& c) {
         c.accept();
         c.send_text(R"({"type":"error"})");
         c.drain();
       },
       "Remote STT server returned an error"},
      {"invalid JSON",
       [](Conn& c) {
         c.accept();
         c.send_text("{oops");
         c.drain();
       },
       "Remote STT server returned invalid JSON message: *"},
      {"close with reason",
       [](Conn& c) {
         c.accept();
         // The partial is there to show that an explicit close outranks it: finish() reports the
         // close reason and does not fall back to "almost".
         c.send_text(partial("almost"));
         c.close("server shutting down");
       },
       "Remote STT websocket closed: server shutting down"},
      {"close without payload",
       [](Conn& c) {
         c.accept();
         c.close(std::nullopt);
       },
       "Remote STT websocket closed"},
      {"reset connection",
       [](Conn& c) {
         c.accept();
         c.read_until_text("transcribe");
         // With this argument the loss surfaces as a websocket error. The plain drop() used in the
         // next test ends the stream instead, which is handled differently. Waiting for
         // "transcribe" first places the reset while finish() is waiting.
         c.drop(true);
       },
       "Remote STT websocket error: *"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsTestServer server({c.script});
    auto session = start(server.url());
    ASSERT_TRUE(session.has_value()) << session.error();
    session->send_audio(tone(800, 1.0f));
    auto result = session->finish();
    ASSERT_FALSE(result.has_value()) << *result;
    if (c.error.ends_with("*")) EXPECT_THAT(result.error(), StartsWith(c.error.substr(0, c.error.size() - 1)));
    else EXPECT_EQ(result.error(), c.error);
    EXPECT_THAT(result.error(), Not(HasSubstr("Timed out")));
    EXPECT_EQ(events.count("remote-stt-final"), 0u);
    EXPECT_EQ(server.wait_done(0).script_error, "");
  }
  EXPECT_TRUE(logs.contains(log::Level::warn, "Remote STT websocket error: "));
}

// When the stream just ends, the latest partial may serve as the transcript if the session was
// confirmed or finish() had already asked for the final. With neither, or with no partial at all,
// the result is an error.
TEST_F(SessionTest, StreamEndFallsBackToTheLatestPartialOnlyWhenItMayStandForTheFinal) {
  struct Case {
    std::string name;
    bool confirm;
    // No value means that no partial is sent. An empty string means one is sent with empty text,
    // and that still counts as a usable transcript.
    std::optional<std::string> partial_text;
    bool drop_after_transcribe;  // else the server drops before finish() is called
    FinalResult expected;
  };
  const auto closed_early =
      std::unexpected(std::string("Remote STT websocket closed before returning a final transcript"));
  std::vector<Case> cases = {
      {"finalising with a partial", false, "hello", true, "hello"},
      {"confirmed with a partial", true, "hello", false, "hello"},
      {"confirmed with an empty partial", true, "", false, ""},
      {"neither confirmed nor finalising", false, "hello", false, closed_early},
      {"finalising without a partial", true, std::nullopt, true, closed_early},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, so that a fallback warning from an earlier case cannot
    // satisfy or spoil the check below.
    log::Capture case_logs;
    WsTestServer server({[&](Conn& c2) {
      c2.accept();
      if (c.confirm) c2.send_text(kStarted);
      if (c.partial_text) c2.send_text(partial(*c.partial_text));
      if (c.drop_after_transcribe) c2.read_until_text("transcribe");
      c2.drop();
    }});
    auto session = start(server.url());
    ASSERT_TRUE(session.has_value()) << session.error();
    // The task must have handled the end of the stream before finish() is called. Otherwise
    // "transcribe" could be queued first, the session would count as finalising, and the
    // unconfirmed case would return "hello" instead of the error.
    if (!c.drop_after_transcribe) {
      ASSERT_EQ(server.wait_done(0).script_error, "");
      ASSERT_TRUE(wait_for_log(case_logs, log::Level::debug, "Remote STT websocket stream ended"));
    }
    EXPECT_EQ(session->finish(), c.expected);
    // The warning must appear exactly when a partial was used, so it is tied to whether the case
    // expects a transcript.
    EXPECT_EQ(case_logs.contains(log::Level::warn,
                                 "Remote STT websocket closed without final chunk, using latest partial"),
              c.expected.has_value());
    EXPECT_EQ(server.wait_done(0).script_error, "");
  }
  // A partial used as the result is returned to the caller but is not announced as a final event.
  EXPECT_EQ(events.count("remote-stt-final"), 0u);
}

TEST_F(SessionTest, FinishWaitsThenUsesTheLatestPartialOrTimesOut) {
  struct Case {
    std::optional<std::string> partial_text;
    FinalResult expected;
  };
  std::vector<Case> cases = {
      {std::nullopt,
       std::unexpected(std::string("Timed out waiting for remote STT final transcript after 0.3s"))},
      {"hello", "hello"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.partial_text));
    log::Capture case_logs;
    // The recorder is shared by all cases, so the wait below looks for an increase. In the third
    // case the count starts at 1 and has to reach 2.
    std::size_t partials_before = events.count("remote-stt-partial");
    WsTestServer server({[&](Conn& conn) {
      conn.accept();
      if (c.partial_text) conn.send_text(partial(*c.partial_text));
      conn.drain();  // never answers
    }});
    auto session = start(server.url());
    ASSERT_TRUE(session.has_value()) << session.error();
    session->send_audio(tone(1600, 1.0f));
    // The partial must have been processed before finish() starts its 0.3 s wait, or a slow
    // machine could turn the fallback into a timeout error.
    if (c.partial_text) {
      for (auto deadline = std::chrono::steady_clock::now() + 5s;
           events.count("remote-stt-partial") == partials_before && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(session->finish(), c.expected);
    EXPECT_EQ(case_logs.contains(log::Level::warn, "Timed out waiting for remote STT final transcript after 0.3s, "
                                                   "using latest partial"),
              c.expected.has_value());
    // The timeout sends "close" and the task ends the connection.
    auto rec = server.wait_done(0);
    EXPECT_EQ(rec.script_error, "");
    EXPECT_EQ(without_audio(rec.received), (std::vector<Message>{{Kind::text, "transcribe"},
                                                                 {Kind::text, "close"},
                                                                 {Kind::eof, ""}}));
  }
  EXPECT_EQ(events.count("remote-stt-final"), 0u);
}

TEST_F(SessionTest, ReleasingTheHandleCancelsTheSession) {
  WsTestServer server({[](Conn& c) {
    c.accept();
    c.drain();
  }});
  {
    auto session = start(server.url());
    ASSERT_TRUE(session.has_value()) << session.error();
    // Sent just before the block ends and the handle is destroyed. The buffer must still reach the
    // server ahead of "close", so cancelling does not drop audio that is already queued.
    session->send_audio(tone(480, 1.0f));
  }
  auto rec = server.wait_done(0);
  EXPECT_EQ(rec.script_error, "");
  // No "transcribe" appears, because finish() never ran. The text of the end record is copied from
  // the record itself, so only its kind and position are checked.
  EXPECT_EQ(rec.received, (std::vector<Message>{{Kind::binary, pcm(tone(480, 1.0f))},
                                                {Kind::text, "close"},
                                                {Kind::eof, rec.received.back().data}}));
  EXPECT_TRUE(wait_for_log(logs, log::Level::info, "Cancelling remote STT session"));
  EXPECT_EQ(events.events().size(), 0u);
}

TEST_F(SessionTest, AudioAfterTheEndIsCountedAndDiscarded) {
  WsTestServer server({[](Conn& c) {
    c.accept();
    c.send_text(R"({"type":"error","message":"busy"})");
    c.drain();
  }});
  auto session = start(server.url());
  ASSERT_TRUE(session.has_value()) << session.error();
  // The server sees the connection end only once the task has ended.
  auto rec = server.wait_done(0);
  // 48000 samples are 3.0 s of audio. They arrive after the task has ended, so they show up in the
  // logged count but not in the server's record.
  session->send_audio(tone(48000, 1.0f));
  EXPECT_EQ(session->finish(), std::unexpected(std::string("busy")));
  EXPECT_TRUE(logs.contains(log::Level::info, "audio=3.0s, samples=48000"));
  EXPECT_EQ(only(rec.received, Kind::binary).size(), 0u);
}

// The late audio goes out only after the server saw "transcribe" and this
// thread woke to send it, and the answer comes back through the server and
// the task: a round trip of several threads, which on a loaded machine may
// take longer than the 0.3 s the fixture's final wait allows for 10 ms of
// audio. The wait is not what this test is about, so it has one no delay
// reaches.
TEST_F(SessionTest, AudioQueuedWhileFinishingIsStillStreamed) {
  std::promise<void> saw_transcribe;
  auto saw = saw_transcribe.get_future();
  WsTestServer server({[&](Conn& c) {
    c.accept();
    c.read_until_text("transcribe");
    saw_transcribe.set_value();
    auto late = c.read();
    c.send_text(final_chunk(late.kind == Kind::binary ? fmt::format("late {}", late.data.size()) : "no audio"));
    c.drain();
  }});
  auto o = options();
  // Equal bounds make the wait 20 s whatever the length of the audio.
  o.timings.final_wait = {Seconds(20.0), Seconds(20.0)};
  auto session = start(server.url(), o);
  ASSERT_TRUE(session.has_value()) << session.error();
  session->send_audio(tone(160, 1.0f));
  // finish() blocks, so it needs a thread of its own while this one sends more audio. If an
  // assertion below returns early, the future's destructor waits for finish(), and the session it
  // refers to is still alive by then.
  auto finishing = std::async(std::launch::async, [&] { return session->finish(); });
  ASSERT_EQ(saw.wait_for(20s), std::future_status::ready);
  session->send_audio(tone(320, 1.0f));
  auto result = finishing.get();
  // The server answers with the size of the message after "transcribe": 320 samples at two bytes
  // each make 640. The earlier buffer would have given 320, so the two cannot be confused.
  EXPECT_EQ(result ? *result : "error: " + result.error(), "late 640");
}

TEST_F(SessionTest, ConcurrentSendersLoseNoBuffer) {
  constexpr int kThreads = 4;
  constexpr int kBuffers = 30;
  WsTestServer server({[](Conn& c) {
    c.accept();
    c.read_until_text("transcribe");
    c.send_text(final_chunk("all here"));
    c.drain();
  }});
  auto session = start(server.url());
  ASSERT_TRUE(session.has_value()) << session.error();
  std::vector<std::thread> senders;
  std::size_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread uses its own buffer length, 100 to 103 samples, so the sum is 30 * (100 + 101 +
    // 102 + 103) = 12180 samples, and the server should see 24360 bytes.
    for (int b = 0; b < kBuffers; ++b) total += 100 + t;
    senders.emplace_back([&, t] {
      for (int b = 0; b < kBuffers; ++b) session->send_audio(std::vector<float>(100 + t, 0.25f));
    });
  }
  // Joining first puts every buffer in the queue before finish() adds "transcribe", after which
  // the server's script sends its answer.
  for (auto& s : senders) s.join();
  EXPECT_EQ(session->finish(), "all here");
  auto rec = server.wait_done(0);
  auto audio = only(rec.received, Kind::binary);
  EXPECT_EQ(audio.size(), static_cast<std::size_t>(kThreads * kBuffers));
  std::size_t bytes = 0;
  for (const auto& m : audio) bytes += m.data.size();
  EXPECT_EQ(bytes, total * 2);
  EXPECT_TRUE(logs.contains(log::Level::info, fmt::format("samples={}", total)));
}

TEST_F(SessionTest, ApplicationFormReadsTheConfigAndEmitsToWindows) {
  WsTestServer server({[](Conn& c) {
    c.accept();
    c.send_text(partial("app partial"));
    c.read_until_text("transcribe");
    c.send_text(final_chunk("app final"));
    c.drain();
  }});
  // The configured URL is padded with spaces to show that the application's form trims it before
  // connecting.
  auto config = std::make_shared<RemoteServiceConfig>(RemoteServiceConfig{"  " + server.url() + " ", ""});
  desktop::test_support::HeadlessApp shell([&](desktop::AppBuilder& b) { b.manage(config); });
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> heard;
  for (const char* name : {"remote-stt-partial", "remote-stt-final"}) {
    // Listeners may run on another thread, so the list has its own lock and a condition variable
    // that wakes the test.
    shell.app().listen(name, [&, name](const desktop::Json& payload) {
      std::lock_guard lock(mutex);
      heard.push_back(std::string(name) + " " + payload.dump());
      cv.notify_all();
    });
  }
  auto session = start_remote_stt_session(shell.app(), [this] { return std::optional<std::string>(token); },
                                          settings(), options());
  ASSERT_TRUE(session.has_value()) << session.error();
  session->send_audio(tone(160, 1.0f));
  EXPECT_EQ(session->finish(), "app final");
  std::unique_lock lock(mutex);
  // The return of finish() is not taken as proof that the window listeners have run, so the test
  // waits for both events before comparing their order.
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return heard.size() == 2; }));
  EXPECT_EQ(heard, (std::vector<std::string>{R"(remote-stt-partial "app partial")", R"(remote-stt-final "app final")"}));
  EXPECT_EQ(server.wait_done(0).authorization, "Bearer " + token);

  // An application with no registered configuration gives the same error as an empty URL, not a
  // separate one.
  desktop::test_support::HeadlessApp unconfigured;
  auto none = start_remote_stt_session(unconfigured.app(), {}, settings(), options());
  EXPECT_EQ(none.error(), "Remote STT WebSocket URL is empty");
}

TEST_F(SessionTest, RefusedTokenOpensWithoutHeaderAndMissingTokenWarns) {
  WsTestServer server({[](Conn& c) { c.reject(401); }, [](Conn& c) { c.reject(401); }});
  // Line breaks cannot be part of a header value. The session is expected to leave the header out
  // and still connect, so the failure seen here is the server's 401.
  token = "bad\r\nX-Injected: 1";
  EXPECT_FALSE(start(server.url()).has_value());
  auto rec = server.wait_done(0);
  EXPECT_EQ(rec.authorization, std::nullopt);
  // A token that was supplied but not usable is a different case from one that is absent, so the
  // missing-token warning must not appear yet. This check has to come before the second start,
  // which does log it.
  EXPECT_FALSE(logs.contains(log::Level::warn, "missing auth token"));

  // An empty token source stands for the absent case: the request also goes out without the
  // header, and this time the warning is logged.
  auto no_token = start_remote_stt_session({events.sink(), {}}, server.url(), settings(), options());
  EXPECT_EQ(no_token.error(), "Failed to connect remote STT websocket: HTTP error: 401 Unauthorized");
  EXPECT_EQ(server.wait_done(1).authorization, std::nullopt);
  EXPECT_TRUE(logs.contains(log::Level::warn, "Remote STT request is missing auth token"));
}

}  // namespace
}  // namespace vellacor::remote_stt
