/*
 * Checks how a window of sent audio is cut by chunk times, and how a whole session behaves against
 * a local WebSocket server. Each session test gives the server one script per expected connection,
 * opens a session on the fixture's runtime, feeds it blocks and compares what the hooks and the
 * log captured. The hooks store saves and transcript events under a mutex, and waiting helpers
 * watch them with a time limit. Captured lists are compared without the lock, which needs end() to
 * have succeeded first: it releases the session and waits until the task has ended and its saves
 * are done.
 */
#include "remote_stt/realtime_session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "remote_stt/protocol.hpp"
#include "remote_stt/test_support/ws_test_server.hpp"

namespace vellacor::remote_stt {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using test_support::Conn;
using test_support::Message;
using test_support::WsTestServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Kind = Message::Kind;
using Claim = SampleWindow::Claim;

constexpr std::size_t kRate = kRealtimeSampleRate;

// A signal whose value changes every second, so that a saved range shows
// exactly which seconds it came from. Second k holds (k + 1) / 100.
std::vector<float> signal(std::size_t from_sample, std::size_t to_sample) {
  std::vector<float> v;
  // The division is on integers, so sample 40000 gives 40000 / 16000 = 2 and holds 0.03. The added
  // 1 keeps second 0 apart from silence.
  for (std::size_t i = from_sample; i < to_sample; ++i) v.push_back(static_cast<float>(i / kRate + 1) / 100.0f);
  return v;
}

// A time without a value leaves its key out of the message altogether instead of sending null.
std::string chunk(std::string_view text, bool is_final, std::optional<double> start, std::optional<double> end,
                  std::uint64_t index = 0) {
  ordered_json j{{"session_id", "srv-rt"}, {"chunk_index", index}};
  if (start) j["start_time_sec"] = *start;
  if (end) j["end_time_sec"] = *end;
  j["text"] = text;
  j["is_final"] = is_final;
  return j.dump();
}

// One script sends this greeting and the others do not; their sessions are expected to start all
// the same.
const std::string kStarted =
    R"({"session_id":"srv-rt","mode":"realtime","language":"en","sample_rate":16000,"format":"pcm_s16le",)"
    R"("type":"session_started"})";

// Reads until `bytes` of audio arrived; false when the connection ended first.
bool read_audio(Conn& c, std::size_t bytes) {
  // Counts bytes, not samples: at 16 bits a sample, 4 seconds are 4 * 16000 * 2 = 128000. The
  // count may overshoot, as whole messages are read, so asking for 1 byte means waiting for the
  // first audio frame.
  std::size_t got = 0;
  while (got < bytes) {
    auto m = c.read();
    if (m.kind == Kind::binary) got += m.data.size();
    // Text messages are passed over without counting; a message of a kind other than these two
    // means no more audio will come.
    if (m.kind != Kind::binary && m.kind != Kind::text) return false;
  }
  return true;
}

// The arguments of one save_segment call. The samples are copied because the hook gets a span,
// which does not own them.
struct Saved {
  std::vector<float> samples;
  std::string text;
  std::string source;
  std::optional<std::int64_t> session_id;
};

// The mutex guards `saves` and `segments`, which the hooks fill from the runtime's threads while
// the test thread waits on `changed`. The hooks capture the fixture by pointer, so a session's
// task has to end before the fixture goes away.
class RealtimeSessionTest : public ::testing::Test {
 protected:
  log::Capture logs;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Saved> saves;
  std::vector<ordered_json> segments;  // "transcription-segment" payloads
  // What the current_session_id hook reports as the open meeting row. It is unrelated to the
  // service's "srv-rt" and to the "sessionId" in the transcript events.
  std::optional<std::int64_t> meeting_session = 42;
  // Declared after the state the hooks use, and so destroyed before it.
  core::Runtime runtime{2, 1};

  RealtimeOptions options() {
    // The limits are shortened to keep the tests quick. One connection attempt (2000 ms) still
    // fits within the opener's wait (3000 ms); raising the first above the second would let the
    // start give up during an attempt. Limits not set here keep their defaults.
    RealtimeOptions o;
    o.runtime = &runtime;
    o.timings.connect_limit = 2000ms;
    o.timings.startup_limit = 3000ms;
    o.timings.retry_delay = 150ms;
    o.timings.final_grace = 1500ms;
    return o;
  }

  RealtimeHooks hooks() {
    return RealtimeHooks{
        .emit =
            [this](std::string_view name, ordered_json payload) {
              // Protocol events also come through this hook; dropping them lets tests index
              // `segments` by transcript message.
              if (name != "transcription-segment") return;
              std::lock_guard lock(mutex);
              segments.push_back(std::move(payload));
              changed.notify_all();
            },
        .token = [] { return std::optional<std::string>("tok-rt"); },
        .current_session_id = [this] { return meeting_session; },
        .save_segment = [this](std::span<const float> samples, const std::string& text, const std::string& source,
                               std::optional<std::int64_t> session_id) -> std::expected<SavedSegment, std::string> {
          // The save happens off the test thread, so the list changes under the lock and the
          // notify wakes wait_saves. The duration is divided as a double: 24000 samples give 1.5
          // s, where integers would give 1.
          std::lock_guard lock(mutex);
          saves.push_back({{samples.begin(), samples.end()}, text, source, session_id});
          changed.notify_all();
          return SavedSegment{session_id, "vellacor-meeting-1.wav", samples.size(),
                              static_cast<double>(samples.size()) / kRate};
        }};
  }

  std::expected<std::unique_ptr<RealtimeSttSession>, std::string> start(const std::string& url,
                                                                          const RealtimeOptions& o) {
    RemoteSttSettings s;
    s.selected_language = "en";
    return start_realtime_stt_session(hooks(), url, s, "user", o);
  }

  // Frames of 480, as the stream thread sends them.
  static void send(RealtimeSttSession& session, const std::vector<float>& samples) {
    // The last block takes what is left: 16000 samples make 33 blocks of 480 and one of 160. A
    // failed assertion here returns from this helper, not from the calling test.
    for (std::size_t at = 0; at < samples.size(); at += 480)
      ASSERT_TRUE(session.send_audio(
          std::vector<float>(samples.begin() + at, samples.begin() + std::min(samples.size(), at + 480))));
  }

  bool wait_saves(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    // Waits for at least n saves, so it cannot show that there were no more. Tests that need the
    // exact number compare it after end().
    return changed.wait_for(lock, limit, [&] { return saves.size() >= n; });
  }
  bool wait_log(std::string_view needle, std::chrono::milliseconds limit = 5s) {
    // Polls the captured records for a part of a message, at whatever level it was logged. The
    // deadline keeps a missing message from hanging the test.
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
      for (const auto& r : logs.records())
        if (r.message.find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  bool wait_count(std::string_view needle, std::size_t n) {
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
      // Needed where one occurrence proves nothing: a reconnect shows as the second "connected"
      // message, the first being from the start.
      if (logs.count(log::Level::info, needle) >= n) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // Releases the handle and waits for the task's end.
  static bool end(std::unique_ptr<RealtimeSttSession> session) {
    // The future and the limit have to be taken before the reset, since the handle is gone
    // afterwards. The reset runs the destructor, which sends the end mark; the shared future stays
    // valid without the handle.
    auto ended = session->ended();
    auto limit = session->end_limit();
    session.reset();
    return ended.wait_for(limit) == std::future_status::ready;
  }
};

// Each row fills a fresh window with samples whose value is their own index, optionally claims a
// first part to move the base, then makes the claim under test. The saved samples therefore tell
// exactly where they came from.
TEST(SampleWindowTest, ClaimsByChunkTimes) {
  struct Case {
    std::string name;
    std::size_t sent;  // samples appended, values 0, 1, 2, ...
    std::size_t first_claim_end;  // a claim [0, this) first, in samples; 0 for none
    std::optional<double> start, end;
    Claim::Kind kind;
    std::pair<std::size_t, std::size_t> saved;  // as indices of what was sent
    std::size_t remaining;
    std::uint64_t base_after;
  };
  const double s = 1.0 / kRate;
  // In the first row the opening claim takes 32000 of 52000 samples. Then 2.5 s is index 40000, or
  // 8000 in the window, and 3.0 s is 48000, or 16000 in the window. The 8000 samples before the
  // range are discarded, 4000 stay and the base becomes 48000. In the row before the base, 100 to
  // 900 lies below base 1000, clamps to nothing and moves nothing.
  const std::vector<Case> cases{
      // Base 32000, a final from 2.5 s to 3.0 s over 20000 buffered samples.
      {"aligned", 52000, 32000, 2.5, 3.0, Claim::Kind::aligned, {40000, 48000}, 4000, 48000},
      {"end beyond the window is cut", 1000, 0, 200 * s, 5.0, Claim::Kind::aligned, {200, 1000}, 0, 1000},
      {"no times: the whole window", 1000, 0, std::nullopt, 1.0, Claim::Kind::whole_no_timing, {0, 1000}, 0, 1000},
      {"end before start: the whole window", 1000, 0, 0.05, 0.01, Claim::Kind::whole_bad_timing, {0, 1000}, 0, 1000},
      // An empty range saves nothing and leaves the audio for later speech.
      {"start equals end", 1000, 0, 300 * s, 300 * s, Claim::Kind::empty_range, {0, 0}, 1000, 0},
      {"wholly before the base", 2000, 1000, 100 * s, 900 * s, Claim::Kind::empty_range, {0, 0}, 1000, 1000},
      {"empty window", 0, 0, 0.5, 1.0, Claim::Kind::empty_range, {0, 0}, 0, 0},
      {"negative and NaN times count as 0", 1000, 0, -3.0, 100 * s, Claim::Kind::aligned, {0, 100}, 900, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Larger than the longest input, 52000, so the base moves through claims alone and not through
    // eviction.
    SampleWindow w(100000);
    std::vector<float> sent(c.sent);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<float>(i);
    w.append(sent);
    if (c.first_claim_end) (void)w.claim(0.0, static_cast<double>(c.first_claim_end) * s);
    auto claim = w.claim(c.start, c.end);
    EXPECT_EQ(claim.kind, c.kind);
    EXPECT_EQ(claim.samples, std::vector<float>(sent.begin() + static_cast<std::ptrdiff_t>(c.saved.first),
                                                sent.begin() + static_cast<std::ptrdiff_t>(c.saved.second)));
    // In each row the remaining size and the base add up to the samples sent, for example 4000 +
    // 48000 = 52000: a sample is either still held or counted in the base.
    EXPECT_EQ(w.size(), c.remaining);
    EXPECT_EQ(w.base(), c.base_after);
  }
}

TEST(SampleWindowTest, CapacityDropsTheOldestAndMovesTheBase) {
  SampleWindow w(1000);
  std::vector<float> sent(2500);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<float>(i);
  // Five blocks of 480 and a last one of 100, so the capacity is passed in the middle of a block.
  for (std::size_t at = 0; at < sent.size(); at += 480)
    w.append(std::span<const float>(sent).subspan(at, std::min<std::size_t>(480, sent.size() - at)));
  EXPECT_EQ(w.size(), 1000u);
  EXPECT_EQ(w.base(), 1500u);
  // Equal to the base here because no claim has been made yet; a claim moves the base too, but its
  // samples are not dropped to the capacity.
  EXPECT_EQ(w.evicted(), 1500u);
  // Times still find their samples after the base moved.
  auto c = w.claim(1600.0 / kRate, 1700.0 / kRate);
  EXPECT_EQ(c.samples, std::vector<float>(sent.begin() + 1600, sent.begin() + 1700));
  // With base 1500 the range 1600 to 1700 is 100 to 200 in the window. The claim discards up to
  // its end, which becomes the new base.
  EXPECT_EQ(w.base(), 1700u);
  // 16000 / 32000 is exactly 0.5, the smallest positive time that reaches index 1.
  EXPECT_EQ(seconds_to_sample(1.0 / 32000.0), 1u) << "a half rounds away from zero";
  // Converting a double beyond the integer's range is undefined in C++, so the limit must be
  // applied before the conversion.
  EXPECT_EQ(seconds_to_sample(1e300), std::numeric_limits<std::uint64_t>::max());
}

TEST_F(RealtimeSessionTest, PartialsAndFinalsSaveExactlyTheRangeOfEachFinal) {
  WsTestServer server({[](Conn& c) {
    c.accept();
    c.send_text(kStarted);
    // The chunks go out only after all 4 seconds have arrived, so the window already holds every
    // range they name.
    if (!read_audio(c, 4 * kRate * 2)) return;
    c.send_text(chunk("one", false, 1.0, 1.5));
    c.send_text(chunk("one two", false, 1.0, 2.0));
    c.send_text(chunk("one two", true, 1.0, 2.5, 0));
    c.send_text(chunk("three", true, 2.5, 3.0, 1));
    // A final of white space still reaches the pages as an event, but it must not produce a save.
    c.send_text(chunk("  ", true, 3.0, 3.5, 2));
    // The session sends this text when its audio has ended; closing earlier would look like a
    // broken connection and bring a reconnect.
    c.read_until_text("close");
    c.close(std::nullopt);
  }});
  auto session = start(server.url(), options());
  ASSERT_TRUE(session) << session.error();
  const auto audio = signal(0, 4 * kRate);
  send(**session, audio);
  ASSERT_TRUE(wait_saves(2));
  ASSERT_TRUE(end(std::move(*session)));

  // The exact count means something only after end(): by then a save for the blank third final
  // would have been made.
  ASSERT_EQ(saves.size(), 2u) << "a final with only white space is not saved";
  // 1.0 s to 2.5 s is samples 16000 to 40000. The next final starts at 40000, right where this
  // claim left the base.
  EXPECT_EQ(saves[0].samples, signal(kRate, kRate * 5 / 2));
  EXPECT_EQ(saves[0].text, "one two");
  EXPECT_EQ(saves[0].source, "user");
  EXPECT_EQ(saves[0].session_id, 42);
  EXPECT_EQ(saves[1].samples, signal(kRate * 5 / 2, 3 * kRate));

  ASSERT_EQ(segments.size(), 5u);
  // The first number is not fixed, so the others are checked relative to it. Partials and their
  // final share one "sessionId" while "messageId" counts up from 1; the message after a final gets
  // the next "sessionId" and starts again at 1.
  const auto sid = segments[0]["sessionId"].get<std::uint64_t>();
  const std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t, bool>> expected{
      {"one", sid, 1, false}, {"one two", sid, 2, false}, {"one two", sid, 3, true},
      {"three", sid + 1, 1, true}, {"  ", sid + 2, 1, true}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& [text, session_id, message_id, is_final] = expected[i];
    EXPECT_EQ(segments[i]["text"], text);
    EXPECT_EQ(segments[i]["sessionId"], session_id);
    EXPECT_EQ(segments[i]["messageId"], message_id);
    EXPECT_EQ(segments[i]["isFinal"], is_final);
    EXPECT_EQ(segments[i]["source"], "user");
  }
  // The payload is an ordered_json, which keeps its keys in the order of insertion, so the order
  // can be checked.
  EXPECT_EQ(segments[0].begin().key(), "text");

  auto rec = server.wait_done(0);
  EXPECT_EQ(rec.script_error, "");
  EXPECT_THAT(rec.target, StartsWith("/api/ws/audio?mode=realtime&language=en&postprocess_enabled=true"));
  EXPECT_EQ(rec.authorization, "Bearer tok-rt");
  // The binary messages are joined before comparing, so the check does not depend on how the audio
  // was split into frames.
  std::string pcm;
  for (const auto& m : rec.received)
    if (m.kind == Kind::binary) pcm += m.data;
  auto bytes = samples_to_pcm16(audio);
  EXPECT_EQ(pcm, std::string(bytes.begin(), bytes.end())) << "every frame, in order";
}

TEST_F(RealtimeSessionTest, RefusedFirstHandshakeFailsTheStartWithoutRetrying) {
  WsTestServer server({[](Conn& c) { c.reject(403); }});
  auto session = start(server.url(), options());
  ASSERT_FALSE(session);
  EXPECT_THAT(session.error(), StartsWith("Failed to connect remote STT realtime session: "));
  // Three retry delays, 450 ms, leave time for an unwanted second attempt to reach the server and
  // be counted.
  std::this_thread::sleep_for(options().timings.retry_delay * 3);
  EXPECT_EQ(server.connection_count(), 1u);

  // A URL of nothing but spaces counts as empty and is refused with its own message.
  auto empty = start("   ", options());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Remote STT WebSocket URL is empty");
}

// The audio of the outage is sent first on the new connection, whose chunk
// times then find it in the window.
TEST_F(RealtimeSessionTest, ReconnectsAfterADroppedConnectionAndSendsTheOutageFirst) {
  WsTestServer server({[](Conn& c) {
                         c.accept();
                         (void)read_audio(c, 1);
                         c.drop(true);
                       },
                       [](Conn& c) {
                         c.accept();
                         if (!read_audio(c, 2 * kRate * 2)) return;
                         c.send_text(chunk("said while away", true, 0.0, 2.0));
                         c.read_until_text("close");
                         c.close(std::nullopt);
                       }});
  auto session = start(server.url(), options());
  ASSERT_TRUE(session) << session.error();
  // One block is enough to let the first script pass its read and drop the connection.
  ASSERT_TRUE((*session)->send_audio(signal(0, 480)));
  // The loss must have been noticed before more is sent; blocks sent earlier could go to the dying
  // connection and be missing from the outage audio.
  ASSERT_TRUE(wait_log("Realtime STT WS"));  // closed by server, or the reset as an error
  // Starts at second 1, so its values are 0.02 and 0.03. The block sent before the drop holds 0.01
  // and would show up if it were carried over.
  const auto away = signal(kRate, 3 * kRate);
  send(**session, away);
  ASSERT_TRUE(wait_saves(1));
  ASSERT_TRUE(end(std::move(*session)));

  // The chunk's times, 0.0 to 2.0 s, count from the start of the second connection, so they match
  // only if the window was reset and the outage audio went first.
  EXPECT_EQ(saves[0].samples, away);
  EXPECT_TRUE(wait_log("samples (2.00s) received while disconnected ahead of the live audio"));
  EXPECT_TRUE(wait_count("Remote STT realtime session connected (source=user)", 2));
  EXPECT_EQ(server.wait_done(1).script_error, "");
}

TEST_F(RealtimeSessionTest, AnOutageLongerThanTheBacklogSendsOnlyItsLastPart) {
  // Carries the audio from the second script to the test. It is declared before the server because
  // the script refers to it.
  std::promise<std::string> resent;
  auto resent_audio = resent.get_future();
  WsTestServer server({[](Conn& c) {
                         c.accept();
                         (void)read_audio(c, 1);
                         c.drop(true);
                       },
                       [&resent](Conn& c) {
                         c.accept();
                         std::string audio;
                         for (;;) {
                           auto m = c.read();
                           if (m.kind == Kind::binary) audio += m.data;
                           else if (m.kind != Kind::text || m.data == "close") break;
                         }
                         resent.set_value(std::move(audio));
                         c.close(std::nullopt);
                       }});
  auto o = options();
  o.timings.backlog_capacity = kRate;  // one second
  o.timings.retry_delay = 500ms;       // the whole outage is queued before the retry
  auto session = start(server.url(), o);
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE((*session)->send_audio(signal(0, 480)));
  ASSERT_TRUE(wait_log("Realtime STT WS"));
  // 48000 samples with the values 0.02, 0.03 and 0.04, against a backlog of 16000.
  send(**session, signal(kRate, 4 * kRate));  // three seconds while away
  ASSERT_TRUE(wait_count("Remote STT realtime session connected (source=user)", 2));
  ASSERT_TRUE(end(std::move(*session)));

  ASSERT_EQ(resent_audio.wait_for(5s), std::future_status::ready);
  const std::string audio = resent_audio.get();
  const std::size_t samples = audio.size() / 2;
  EXPECT_LE(samples, kRate) << "more than the backlog's capacity was sent after the outage";
  // Up to one block less than the capacity is accepted: 33 whole blocks of 480 are 15840 samples,
  // and a 34th would exceed 16000.
  EXPECT_GT(samples, kRate - 480) << "the last second was not sent";
  // Only the third second of the outage (0.04 in the signal) is left.
  for (std::size_t i = 0; i < samples; ++i) {
    // The low byte comes first. Going through an unsigned byte keeps a value such as 0x9F from
    // being sign-extended over the high byte. 0.04 is about 1311 of 32768, so rounding stays far
    // below the tolerance, while neighbouring seconds differ by 0.01.
    const auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(audio[2 * i]) |
                                             (static_cast<std::uint8_t>(audio[2 * i + 1]) << 8));
    ASSERT_NEAR(v / 32768.0, 0.04, 0.001) << "sample " << i << " is not from the last second";
  }
  EXPECT_TRUE(wait_log("Realtime STT dropped "));
  EXPECT_EQ(server.wait_done(1).script_error, "");
}

// Each case makes one limit short and leaves the other long, so the short one has to end the first
// connection. The second script then behaves normally.
TEST_F(RealtimeSessionTest, HeldConnectionsTimeOutAndReconnect) {
  struct Case {
    std::string name;
    std::chrono::milliseconds idle, write;
    // The large block, 64000 samples or 128000 bytes, serves to fill the socket's buffers; a write
    // stalls only once they are full.
    std::size_t block;  // samples per block sent while the server holds
    std::vector<std::string> warnings;  // any one of them
  };
  const std::vector<Case> cases{
      // The time-out closes the socket: the pending read or the pending write sees it first.
      {"nothing answers the pings", 400ms, 10s, 480,
       {"Realtime STT WS error (source=user)", "Realtime STT send error (source=user)"}},
      {"nothing reads the audio", 60s, 300ms, 4 * kRate,
       {"Realtime STT send error (source=user): no progress within 300ms"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    // The behaviour is chosen by the start of the case's name, so renaming a case can change what
    // it tests.
    WsTestServer server({[released, hold = c.name.starts_with("nothing answers")](Conn& conn) {
                           conn.accept();
                           if (hold) return conn.hold();
                           (void)released.wait_for(20s);  // reads nothing meanwhile
                           conn.drain();
                         },
                         [](Conn& conn) {
                           conn.accept();
                           conn.read_until_text("close");
                           conn.close(std::nullopt);
                         }});
    auto o = options();
    o.timings.idle_limit = c.idle;
    o.timings.write_limit = c.write;
    o.timings.window_capacity = kRate;
    auto session = start(server.url(), o);
    ASSERT_TRUE(session) << session.error();
    const auto block = signal(0, c.block);
    // Keeps audio flowing until the second connection appears, for 400 rounds of 10 ms or about 4
    // s at most. A stalled write needs this steady supply.
    for (int i = 0; i < 400 && server.connection_count() < 2; ++i) {
      (void)(*session)->send_audio(block);
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(wait_log("Retrying remote STT realtime session after disconnect (source=user)"));
    EXPECT_TRUE(std::ranges::any_of(c.warnings, [&](const std::string& l) { return logs.count(log::Level::warn, l) > 0; }))
        << "no time-out";
    EXPECT_TRUE(wait_count("Remote STT realtime session connected (source=user)", 2)) << "no reconnect";
    // Lets the script that reads nothing finish now instead of after its 20 s limit.
    release->set_value();
    ASSERT_TRUE(end(std::move(*session)));
    // With the short write limit a loaded machine may break the second
    // connection too; what counts here is that the first one was given up.
    EXPECT_GE(server.connection_count(), 2u);
  }
}

TEST_F(RealtimeSessionTest, FinalSentAfterTheEndIsSavedWithTheMeetingSession) {
  WsTestServer server({[](Conn& c) {
    c.accept();
    // The last utterance is only finished once the client says it is done.
    c.read_until_text("close");
    c.send_text(chunk("last words", true, 0.5, 1.0));
    c.close(std::nullopt);
  }});
  auto session = start(server.url(), options());
  ASSERT_TRUE(session) << session.error();
  send(**session, signal(0, kRate));
  // No save is awaited first: the server sends the final only after the end mark, so the save has
  // to happen while the task is ending.
  ASSERT_TRUE(end(std::move(*session)));
  ASSERT_EQ(saves.size(), 1u) << "the final of the grace period was lost";
  EXPECT_EQ(saves[0].text, "last words");
  EXPECT_EQ(saves[0].session_id, 42);
  // 0.5 s to 1.0 s is samples 8000 to 16000, still in the window although no more audio is being
  // sent.
  EXPECT_EQ(saves[0].samples, signal(kRate / 2, kRate));
}

TEST_F(RealtimeSessionTest, EndWaitsNoLongerThanTheGraceForAServiceThatStaysSilent) {
  WsTestServer server({[](Conn& c) {
    c.accept();
    c.drain();
  }});
  auto o = options();
  o.timings.final_grace = 300ms;
  auto session = start(server.url(), o);
  ASSERT_TRUE(session) << session.error();
  send(**session, signal(0, kRate));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(end(std::move(*session)));
  // Looser than the 300 ms grace to allow for a slow machine; the log message below shows that the
  // grace itself ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(wait_log("Realtime STT stopped waiting for final chunks after 300ms (source=user)"));
  auto rec = server.wait_done(0);
  ASSERT_FALSE(rec.received.empty());
  // The service must be told that the audio is over even if it never answers.
  EXPECT_TRUE(std::any_of(rec.received.begin(), rec.received.end(),
                          [](const Message& m) { return m == Message{Kind::text, "close"}; }));
  EXPECT_TRUE(saves.empty());
}

TEST_F(RealtimeSessionTest, WindowCapHoldsAndTimesStillFindTheirAudio) {
  WsTestServer server({[](Conn& c) {
    c.accept();
    if (!read_audio(c, 3 * kRate * 2)) return;
    // After 48000 samples the window holds 32000 to 48000. This range, 8000 to 16000, lies wholly
    // before it and gives no samples, but it leaves the window untouched, so the next final finds
    // its full second.
    c.send_text(chunk("evicted", true, 0.5, 1.0));
    c.send_text(chunk("kept", true, 2.0, 3.0));
    c.read_until_text("close");
    c.close(std::nullopt);
  }});
  auto o = options();
  o.timings.window_capacity = kRate;  // one second
  auto session = start(server.url(), o);
  ASSERT_TRUE(session) << session.error();
  send(**session, signal(0, 3 * kRate));
  // The final without audio counts as a save too, since its text is kept; hence two.
  ASSERT_TRUE(wait_saves(2));
  ASSERT_TRUE(end(std::move(*session)));
  EXPECT_TRUE(saves[0].samples.empty()) << "audio past the cap is gone; nothing else stands in for it";
  EXPECT_EQ(saves[1].samples, signal(2 * kRate, 3 * kRate));
  EXPECT_TRUE(wait_log("Realtime STT audio window full"));
}

}  // namespace
}  // namespace vellacor::remote_stt
