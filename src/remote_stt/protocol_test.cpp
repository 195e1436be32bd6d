/*
 * Checks the stateless protocol functions, the final-wait limit and the service configuration
 * against tables of inputs and exact expected results. Most tests loop over a local case struct,
 * with SCOPED_TRACE naming the failing row. Message tests hand the parser a recording sink and
 * compare two outputs: the returned variant, flattened to a short text by a helper, and the events
 * sent on the way, kept as dumped JSON so that field order counts. The last test sends a message
 * through a headless application to show that the same events arrive at a real listener.
 */
#include "remote_stt/protocol.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/log.hpp"
#include "desktop/testing.hpp"
#include "remote_stt/session.hpp"

namespace vellacor::remote_stt {
namespace {

using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// --- session URL -------------------------------------------------------------

struct UrlCase {
  // Cases use designated initialisers, so a row names just what it changes. The defaults stand for
  // a manual session with automatic language, which adds no language pair, and with neither prompt
  // nor words.
  std::string base;
  std::string mode = "manual";
  std::string language = "auto";
  bool postprocess = true;
  std::string prompt;
  std::vector<std::string> words;
  std::string expected;  // the URL, or the start of the error text after "!"
};

// The pairs come out as mode, language, postprocess_enabled, postprocess_format, custom_prompt,
// custom_words. An existing query stays in front of them and a fragment stays behind: "?a=1#frag"
// becomes "?a=1&mode=manual&...#frag". A bare "?" must not leave a stray "&".
TEST(BuildRemoteSttUrl, QueryPairsInOrderAndFormEncoded) {
  const std::string base = "wss://speech.example.com/api/ws/audio";
  const std::string tail = "postprocess_enabled=true&postprocess_format=custom";
  // Words are trimmed, blank ones dropped, and the rest joined with commas before encoding, so "
  // alpha ", "", "   ", "beta" gives alpha%2Cbeta. The bytes E3 80 80 and C2 A0 are the
  // ideographic and the no-break space, which must be trimmed too; a list of blanks leaves the
  // whole pair out.
  std::vector<UrlCase> cases = {
      {.base = base, .expected = base + "?mode=manual&" + tail},
      {.base = base, .mode = "realtime", .expected = base + "?mode=realtime&" + tail},
      {.base = base + "?a=1", .expected = base + "?a=1&mode=manual&" + tail},
      {.base = base + "?", .expected = base + "?mode=manual&" + tail},
      {.base = base + "?a=1#frag", .expected = base + "?a=1&mode=manual&" + tail + "#frag"},
      {.base = base, .language = " zh-Hans ", .expected = base + "?mode=manual&language=zh&" + tail},
      {.base = base, .language = "zh-Hant", .expected = base + "?mode=manual&language=zh&" + tail},
      {.base = base, .language = "ZH-HANS", .expected = base + "?mode=manual&language=ZH-HANS&" + tail},
      {.base = base, .language = "en", .expected = base + "?mode=manual&language=en&" + tail},
      {.base = base, .language = "", .expected = base + "?mode=manual&" + tail},
      {.base = base, .language = "   ", .expected = base + "?mode=manual&" + tail},
      {.base = base,
       .postprocess = false,
       .expected = base + "?mode=manual&postprocess_enabled=false&postprocess_format=custom"},
      {.base = base, .prompt = "two words", .expected = base + "?mode=manual&" + tail + "&custom_prompt=two+words"},
      {.base = base,
       .prompt = "a&b=c/\xC3\xA9*-._~",
       .expected = base + "?mode=manual&" + tail + "&custom_prompt=a%26b%3Dc%2F%C3%A9*-._%7E"},
      {.base = base,
       .words = {"  alpha ", "", "   ", "beta"},
       .expected = base + "?mode=manual&" + tail + "&custom_words=alpha%2Cbeta"},
      {.base = base, .words = {"", "  ", "\xE3\x80\x80"}, .expected = base + "?mode=manual&" + tail},
      {.base = base,
       .words = {"\xE3\x80\x80gamma\xC2\xA0", "delta epsilon"},
       .expected = base + "?mode=manual&" + tail + "&custom_words=gamma%2Cdelta+epsilon"},
      // What browsers do with the special schemes: lower case, default port gone, "/" path.
      {.base = "WSS://Speech.Example.COM:443", .expected = "wss://speech.example.com/?mode=manual&" + tail},
      {.base = "ws://127.0.0.1:8080/api/ws/audio",
       .expected = "ws://127.0.0.1:8080/api/ws/audio?mode=manual&" + tail},
      {.base = "", .expected = ""},
      {.base = "not a url", .expected = "!Invalid remote STT websocket URL: "},
      {.base = "speech.example.com/api/ws/audio", .expected = "!Invalid remote STT websocket URL: "},
      {.base = "wss://exa mple.com/", .expected = "!Invalid remote STT websocket URL: "},
  };
  for (const auto& c : cases) {
    // The trace carries the three inputs that vary most, as rows share the same base and the
    // expected text alone would not identify one.
    SCOPED_TRACE(c.base + " lang=" + c.language + " prompt=" + c.prompt);
    auto url = build_remote_stt_url(c.base, c.mode, c.language, c.postprocess, c.prompt, c.words);
    // The "!" marks an expected failure and is not part of the error text, hence substr(1) below.
    if (c.expected.starts_with("!")) {
      // The streamed *url is evaluated only when the assertion fails, which is just when there is
      // a value to read.
      ASSERT_FALSE(url.has_value()) << *url;
      EXPECT_THAT(url.error(), StartsWith(c.expected.substr(1)));
      // size() - 1 is the length of the prefix without its "!". A strictly longer error proves
      // that some description follows the fixed text.
      EXPECT_GT(url.error().size(), c.expected.size() - 1) << "the parser's description follows";
    } else {
      ASSERT_TRUE(url.has_value()) << url.error();
      EXPECT_EQ(*url, c.expected);
    }
  }
}

// White space is trimmed first, then the setting is matched by exact case: "  zh-Hant\t" becomes
// "zh", while "zh-hans" and "AUTO" pass through as they are. Blank text and "auto" give nothing,
// which leaves the pair out of the URL.
TEST(BuildRemoteSttUrl, LanguageNormalisation) {
  std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"zh-Hans", "zh"}, {"  zh-Hant\t", "zh"}, {"zh-hans", "zh-hans"}, {"ZH-HANS", "ZH-HANS"},
      {"auto", std::nullopt}, {" auto ", std::nullopt}, {"AUTO", "AUTO"}, {"", std::nullopt},
      {" \n ", std::nullopt}, {" en ", "en"}, {"pt-BR", "pt-BR"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_remote_language(in), out) << "'" << in << "'";
}

// Letters, digits and the four marks * - . _ stay as they are, a space becomes "+", and each other
// byte becomes % with two upper-case hex digits. "~" is therefore encoded here, unlike in ordinary
// URI escaping.
TEST(FormUrlencode, EveryByteClass) {
  EXPECT_EQ(form_urlencode("AZaz09*-._"), "AZaz09*-._");
  EXPECT_EQ(form_urlencode(" "), "+");
  EXPECT_EQ(form_urlencode("~!'()+,/:;=?@[]#%&"), "%7E%21%27%28%29%2B%2C%2F%3A%3B%3D%3F%40%5B%5D%23%25%26");
  // The explicit length is needed: built from the bare literal, the string would end at its
  // leading NUL and test nothing.
  EXPECT_EQ(form_urlencode(std::string("\0\n\x7F\xFF", 4)), "%00%0A%7F%FF");
  // Encoding works on bytes, not characters, so one three-byte UTF-8 character gives three
  // escapes.
  EXPECT_EQ(form_urlencode("\xE4\xBD\xA0"), "%E4%BD%A0");
}

// --- WebSocket endpoint ----------------------------------------------------------

TEST(WsEndpointFromUrl, SchemesHostsPortsAndTargets) {
  // Either expected is set and the whole endpoint must match, or it is empty and error_part must
  // occur somewhere in the error.
  struct Case {
    std::string url;
    std::optional<WsEndpoint> expected;
    std::string error_part;
  };
  std::vector<Case> cases = {
      {"wss://speech.example.com/api/ws/audio?mode=manual&x=%2C",
       WsEndpoint{true, "speech.example.com", "443", "speech.example.com", "/api/ws/audio?mode=manual&x=%2C"}, ""},
      {"wss://speech.example.com:8443", WsEndpoint{true, "speech.example.com", "8443", "speech.example.com:8443", "/"},
       ""},
      {"ws://127.0.0.1:9000/a?b", WsEndpoint{false, "127.0.0.1", "9000", "127.0.0.1:9000", "/a?b"}, ""},
      {"ws://127.1.2.3:9000/", WsEndpoint{false, "127.1.2.3", "9000", "127.1.2.3:9000", "/"}, ""},
      {"ws://[::1]:9000/", WsEndpoint{false, "::1", "9000", "[::1]:9000", "/"}, ""},
      {"ws://LocalHost/", WsEndpoint{false, "localhost", "80", "localhost", "/"}, ""},
      {"ws://speech.example.com/api/ws/audio", std::nullopt, "only allowed for loopback"},
      {"ws://10.0.0.1/", std::nullopt, "only allowed for loopback"},
      {"https://speech.example.com/", std::nullopt, "scheme not supported"},
      {"wss:///api/ws/audio", std::nullopt, "no host"},
      {"wss:speech", std::nullopt, "no host"},
      {"wss://speech.example.com:0/", std::nullopt, "invalid port"},
      {"nonsense", std::nullopt, "relative URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto ep = ws_endpoint_from_url(c.url);
    if (c.expected) {
      ASSERT_TRUE(ep.has_value()) << ep.error();
      // The defaulted equality compares all five fields at once, so a wrong port fails even when
      // the Host header looks right.
      EXPECT_EQ(*ep, *c.expected);
    } else {
      ASSERT_FALSE(ep.has_value());
      EXPECT_THAT(ep.error(), HasSubstr(c.error_part));
    }
  }
}

// --- authorization -------------------------------------------------------------

TEST(AddBearerAuthorization, TokensAndControlCharacters) {
  // warned covers the missing token alone; a refused token must leave the log empty, so outcome
  // and logging are checked apart.
  struct Case {
    std::optional<std::string> token;
    BearerOutcome outcome;
    bool warned;
  };
  // Tab is the one control character let through, and bytes above 0x7F pass, as in the UTF-8
  // token. DEL (0x7F) is refused along with those below 0x20. The NUL row gives its length, 8, so
  // that the text after the NUL is kept.
  std::vector<Case> cases = {
      {std::nullopt, BearerOutcome::missing_token, true},
      {"tok-abc.123", BearerOutcome::added, false},
      {"tab\tinside", BearerOutcome::added, false},
      {"\xC3\xBCnicode", BearerOutcome::added, false},
      {"line\nfeed", BearerOutcome::refused, false},
      {"carriage\rreturn", BearerOutcome::refused, false},
      {std::string("nul\0byte", 8), BearerOutcome::refused, false},
      {"bell\x07", BearerOutcome::refused, false},
      {"del\x7F", BearerOutcome::refused, false},
      {"unit\x1F", BearerOutcome::refused, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.token));
    // A new capture for each row keeps the record count below to what that row logged.
    log::Capture logs;
    boost::beast::http::fields headers;
    // A header planted beforehand shows both effects: a good token must replace it, not add a
    // second one behind it, and a missing or refused token must leave it untouched.
    headers.set(boost::beast::http::field::authorization, "Bearer stale");
    TokenSource source = [&] { return c.token; };
    EXPECT_EQ(add_bearer_authorization(source, headers), c.outcome);
    auto header = headers[boost::beast::http::field::authorization];
    // Dereferencing the token is fine here, because the rows that expect added all carry one.
    if (c.outcome == BearerOutcome::added) EXPECT_EQ(std::string(header), "Bearer " + *c.token);
    else EXPECT_EQ(std::string(header), "Bearer stale");
    EXPECT_EQ(logs.contains(log::Level::warn, "Remote STT request is missing auth token"), c.warned);
    EXPECT_EQ(logs.records().size(), c.warned ? 1u : 0u);
    if (c.token) {
      // A row with a token expects no records, so this loop has work only if the count check above
      // has already failed. EXPECT lets the test go on, and the loop then tells whether the
      // unexpected record contained the token.
      for (const auto& r : logs.records()) EXPECT_EQ(r.message.find(*c.token), std::string::npos);
    }
  }
  // An absent token source is the same as no token.
  log::Capture logs;
  boost::beast::http::fields headers;
  EXPECT_EQ(add_bearer_authorization(TokenSource{}, headers), BearerOutcome::missing_token);
  EXPECT_TRUE(logs.contains(log::Level::warn, "Remote STT request is missing auth token"));
  // Counting fields tells an absent header from one with an empty value; operator[] would return
  // empty text for both.
  EXPECT_EQ(headers.count(boost::beast::http::field::authorization), 0u);
}

// --- audio -------------------------------------------------------------------

std::vector<std::int16_t> decode_pcm(const std::vector<std::uint8_t>& bytes) {
  // Inverse of the encoding, kept independent of the code under test. The loop needs a full pair,
  // so an odd trailing byte would be skipped; the caller checks the byte count first for that
  // reason.
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    out.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
  return out;
}

// Samples are clamped to -1..1, scaled by 32767 and cut toward zero: 0.5 gives 16383.5 and so
// 16383, -0.5 gives -16383, 0.25 gives 8191.75 and so 8191. The lower limit is -32767, never
// -32768, and NaN becomes silence.
TEST(SamplesToPcm16, ClampScaleTruncateLittleEndian) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<std::pair<float, std::int16_t>> cases = {
      {1.5f, 32767}, {1.0f, 32767},   {0.5f, 16383},  {-1.0f, -32767}, {-2.0f, -32767}, {nan, 0},
      {0.0f, 0},     {-0.0f, 0},      {-0.5f, -16383}, {1e-5f, 0},     {-1e-5f, 0},     {inf, 32767},
      {-inf, -32767}, {0.25f, 8191}, {-0.999f, -32734},
  };
  std::vector<float> in;
  std::vector<std::int16_t> expected;
  // All values go through in one call, so the test also covers that samples keep their order.
  for (auto [s, v] : cases) {
    in.push_back(s);
    expected.push_back(v);
  }
  auto bytes = samples_to_pcm16(in);
  // Fatal on purpose: with a wrong length the decoded comparison below would only add noise.
  ASSERT_EQ(bytes.size(), in.size() * 2);
  EXPECT_EQ(decode_pcm(bytes), expected);
  // Low byte first.
  auto one = samples_to_pcm16({0.5f, -1.0f});
  // 0.5 is 16383 or 0x3FFF, sent as FF 3F; -1.0 is -32767 or 0x8001, sent as 01 80.
  EXPECT_EQ(one, (std::vector<std::uint8_t>{0xFF, 0x3F, 0x01, 0x80}));
  EXPECT_TRUE(samples_to_pcm16({}).empty());
}

// --- server messages -----------------------------------------------------------

struct Emitted {
  std::string name;
  std::string payload;  // dumped
  bool operator==(const Emitted&) const = default;
};
// GoogleTest finds this overload by argument-dependent lookup and prints failures as name and JSON
// instead of raw bytes.
void PrintTo(const Emitted& e, std::ostream* os) { *os << e.name << " " << e.payload; }

// Records what the parser emits, in order. The payload is dumped at once, and ordered_json keeps
// insertion order, so comparing texts also compares the order of fields.
struct EmitLog {
  std::vector<Emitted> events;
  EventSink sink() {
    // The sink captures this, so the log must stay in place and outlive each use of the sink.
    return [this](std::string_view name, ordered_json payload) {
      events.push_back({std::string(name), payload.dump()});
    };
  }
};

// "Kind:text" for a compact comparison of the variant.
std::string summary(const RemoteSttEvent& ev) {
  // decay_t strips the const reference from the deduced type; without it none of the is_same_v
  // tests would match and each event would read as "Ignore".
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        // The branches must be if constexpr, since each reads a member that the other alternatives
        // lack and would not compile for them.
        if constexpr (std::is_same_v<E, event::SessionStarted>) return "SessionStarted:" + e.event.session_id;
        else if constexpr (std::is_same_v<E, event::Partial>) return "Partial:" + e.chunk.text;
        else if constexpr (std::is_same_v<E, event::Final>) return "Final:" + e.chunk.text;
        else if constexpr (std::is_same_v<E, event::Error>) return "Error:" + e.message;
        else return "Ignore";
      },
      ev);
}

// Covers the order in which a message is tried: session start, strict chunk, known type, then the
// raw fallback. Each row pins the returned event and the emitted names, because two paths can give
// the same event and differ only in what they emit.
TEST(ParseRemoteSttMessage, EveryMessageForm) {
  struct Case {
    std::string text;
    std::string result;               // summary(); an Error ending in "*" is matched as a prefix
    std::vector<std::string> events;  // names in order; a raw event of the text itself is "raw=text"
  };
  // A session start with its optional fields left out. Later rows wrap it in white space or add
  // one trailing character, which alone turns it into invalid JSON.
  const std::string started_min =
      R"({"session_id":"s1","mode":"manual","sample_rate":16000,"format":"pcm_s16le","type":"session_started"})";
  // A strict chunk needs a string text and a boolean is_final, and its is_final decides over type.
  // Null is accepted for an optional field, but chunk_index -1 breaks the strict form and sends
  // the message to the raw fallback. There an empty or non-string type counts as none, so the text
  // becomes a final, while an unknown type such as heartbeat is ignored even when it has text.
  std::vector<Case> cases = {
      {started_min, "SessionStarted:s1", {"remote-stt-session-started"}},
      {R"({"type":"session_started","session_id":"s2","mode":"manual","sample_rate":16000,"format":"f","extra":1})",
       "SessionStarted:s2",
       {"remote-stt-session-started"}},
      {"  \n" + started_min + "\t ", "SessionStarted:s1", {"remote-stt-session-started"}},
      // Not a session start: missing sample_rate, a duplicated key, a wrong type, a null bool.
      {R"({"session_id":"s1","mode":"manual","format":"f","type":"session_started"})", "Ignore", {"raw"}},
      {R"({"session_id":"s1","mode":"manual","mode":"x","sample_rate":1,"format":"f","type":"session_started"})",
       "Ignore",
       {"raw"}},
      {R"({"session_id":"s1","mode":"manual","sample_rate":16000.5,"format":"f","type":"session_started"})",
       "Ignore",
       {"raw"}},
      {R"({"session_id":"s1","mode":"m","sample_rate":1,"format":"f","type":"session_started","postprocess_enabled":null})",
       "Ignore",
       {"raw"}},
      {started_min + "x", "Error:Remote STT server returned invalid JSON message: *", {}},
      // Strict chunks win over `type`.
      {R"({"text":"hel","is_final":false})", "Partial:hel", {"remote-stt-raw-event"}},
      {R"({"text":"done","is_final":true,"chunk_index":0})", "Final:done", {"remote-stt-raw-event"}},
      {R"({"type":"final","text":"hi","is_final":false})", "Partial:hi", {"remote-stt-raw-event"}},
      {R"({"type":"partial","text":"yo","is_final":true,"session_id":null,"start_time_sec":1})", "Final:yo",
       {"remote-stt-raw-event"}},
      // By type, silently.
      {R"({"type":"partial","transcript":"tr"})", "Partial:tr", {}},
      {R"({"type":"final","text":5,"result":"res"})", "Final:res", {}},
      {R"({"type":"final"})", "Final:", {}},
      {R"({"type":"error"})", "Error:Remote STT server returned an error", {}},
      {R"({"type":"error","message":"quota exceeded"})", "Error:quota exceeded", {}},
      {R"({"type":"error","message":42})", "Error:Remote STT server returned an error", {}},
      // Everything else: raw, then a bare text object is a final.
      {R"({"text":"only text"})", "Final:only text", {"raw"}},
      {R"({"type":"","text":"empty type"})", "Final:empty type", {"raw"}},
      {R"({"type":7,"text":"numeric type"})", "Final:numeric type", {"raw"}},
      {R"({"text":"bad index","is_final":false,"chunk_index":-1})", "Final:bad index", {"raw"}},
      {R"({"text":null})", "Final:", {"raw"}},
      {R"({"type":"heartbeat"})", "Ignore", {"raw"}},
      {R"({"type":"heartbeat","text":"x"})", "Ignore", {"raw"}},
      {R"({"other":1})", "Ignore", {"raw"}},
      {"[1,2]", "Ignore", {"raw"}},
      {"42", "Ignore", {"raw"}},
      {"not json", "Error:Remote STT server returned invalid JSON message: *", {}},
      {"", "Error:Remote STT server returned invalid JSON message: *", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EmitLog log;
    auto result = summary(parse_remote_stt_message(log.sink(), c.text));
    if (c.result.ends_with("*")) {
      EXPECT_THAT(result, StartsWith(c.result.substr(0, c.result.size() - 1)));
      // Drops the "*" and compares the rest as a prefix; the line below demands at least one
      // character of parser detail after it.
      EXPECT_GT(result.size(), c.result.size() - 1);
    } else {
      EXPECT_EQ(result, c.result);
    }
    std::vector<std::string> names;
    for (const auto& e : log.events) {
      // The fallback sends the whole message as one JSON string, while a strict chunk sends an
      // object under the same event name. Only an exact match with the quoted input is shortened
      // to "raw", which keeps the two apart in the tables.
      if (e.name == "remote-stt-raw-event" && e.payload == ordered_json(c.text).dump()) names.push_back("raw");
      else names.push_back(e.name);
    }
    // Comparing whole lists also catches an extra, missing or repeated event.
    EXPECT_EQ(names, c.events);
  }
}

// The inputs list their keys in a different order from the expected payloads, so the output order
// can only come from the serialiser, not from the message.
TEST(ParseRemoteSttMessage, EventPayloadsKeepFieldOrder) {
  EmitLog log;
  auto ev = parse_remote_stt_message(
      log.sink(),
      R"({"type":"session_started","format":"pcm_s16le","sample_rate":16000,"custom_words":["a","b"],)"
      R"("custom_prompt":"p","postprocess_format":"custom","postprocess_enabled":true,"language":"en",)"
      R"("mode":"manual","session_id":"abc"})");
  ASSERT_TRUE(std::holds_alternative<event::SessionStarted>(ev));
  ASSERT_EQ(log.events.size(), 1u);
  EXPECT_EQ(log.events[0],
            (Emitted{"remote-stt-session-started",
                     R"({"session_id":"abc","mode":"manual","language":"en","postprocess_enabled":true,)"
                     R"("postprocess_format":"custom","custom_prompt":"p","custom_words":["a","b"],)"
                     R"("sample_rate":16000,"format":"pcm_s16le","type":"session_started"})"}));

  log.events.clear();
  parse_remote_stt_message(
      log.sink(),
      R"({"session_id":"s","mode":"realtime","sample_rate":8000,"format":"f","type":"session_started"})");
  ASSERT_EQ(log.events.size(), 1u);
  // Optional fields that were absent are still written, as null, false, an empty text or an empty
  // list, so a listener finds the same set of keys in each payload.
  EXPECT_EQ(log.events[0].payload,
            R"({"session_id":"s","mode":"realtime","language":null,"postprocess_enabled":false,)"
            R"("postprocess_format":"","custom_prompt":null,"custom_words":[],"sample_rate":8000,"format":"f",)"
            R"("type":"session_started"})");

  log.events.clear();
  ev = parse_remote_stt_message(log.sink(),
                                R"({"source":"mic","created_at":"2025","is_final":true,"text":"t","end_time_sec":2,)"
                                R"("start_time_sec":0.5,"chunk_index":7,"session_id":"s9","unknown":[]})");
  ASSERT_TRUE(std::holds_alternative<event::Final>(ev));
  ASSERT_EQ(log.events.size(), 1u);
  // The integer 2 comes back as 2.0 because times are held as doubles, and the key "unknown" is
  // not passed on.
  EXPECT_EQ(log.events[0],
            (Emitted{"remote-stt-raw-event",
                     R"({"session_id":"s9","chunk_index":7,"start_time_sec":0.5,"end_time_sec":2.0,"text":"t",)"
                     R"("is_final":true,"created_at":"2025","source":"mic"})"}));

  log.events.clear();
  parse_remote_stt_message(log.sink(), R"({"text":"","is_final":false})");
  ASSERT_EQ(log.events.size(), 1u);
  // An empty text still meets the strict form; the missing fields appear as null.
  EXPECT_EQ(log.events[0].payload,
            R"({"session_id":null,"chunk_index":null,"start_time_sec":null,"end_time_sec":null,"text":"",)"
            R"("is_final":false,"created_at":null,"source":null})");
}

// An empty sink is passed, which the parser must tolerate. The log line is checked in three
// pieces, leaving the parts between them free to change.
TEST(ParseRemoteSttMessage, StrictChunkIsLoggedAtDebug) {
  log::Capture logs;
  parse_remote_stt_message({}, R"({"text":"hello","is_final":false,"chunk_index":4})");
  EXPECT_TRUE(logs.contains(log::Level::debug, "Remote STT chunk: session_id="));
  EXPECT_TRUE(logs.contains(log::Level::debug, ", chunk_index=4, "));
  EXPECT_TRUE(logs.contains(log::Level::debug, ", is_final=false, text=hello"));
}

// Each field stands alone here: one of the wrong type is dropped without spoiling the others. The
// text is the first string found among text, transcript and result, in that order.
TEST(ReadTranscriptChunk, LenientExtraction) {
  auto j = nlohmann::json::parse(
      R"({"session_id":5,"chunk_index":5,"start_time_sec":1,"end_time_sec":2.5,"created_at":"c",)"
      R"("source":false,"transcript":"tr","result":"res"})");
  const TranscriptChunkEvent expected{.session_id = std::nullopt,
                                      .chunk_index = 5,
                                      .start_time_sec = 1.0,
                                      .end_time_sec = 2.5,
                                      .text = "tr",
                                      .is_final = true,
                                      .created_at = "c",
                                      .source = std::nullopt};
  // is_final comes from the argument, since the object has no such key.
  EXPECT_EQ(read_transcript_chunk(j, true), expected);

  // A negative index and a time given as text are both dropped. The numeric text is passed over
  // and, with no transcript, result supplies "r".
  auto k = nlohmann::json::parse(R"({"chunk_index":-3,"start_time_sec":"1","text":1,"result":"r"})");
  const TranscriptChunkEvent only_text{.text = "r"};
  EXPECT_EQ(read_transcript_chunk(k, false), only_text);
  EXPECT_EQ(read_transcript_chunk(nlohmann::json::object(), false), TranscriptChunkEvent{});
}

// Only text frames reach the parser; binary and control frames are ignored. A close is an error,
// and a present but empty reason still adds the ": " that an absent one does not.
TEST(HandleRemoteSttFrame, FrameKinds) {
  struct Case {
    IncomingFrame frame;
    std::string result;
  };
  std::vector<Case> cases = {
      {frame::Text{R"({"text":"a","is_final":true})"}, "Final:a"},
      {frame::Binary{}, "Ignore"},
      {frame::Control{}, "Ignore"},
      {frame::Close{}, "Error:Remote STT websocket closed"},
      {frame::Close{"going away"}, "Error:Remote STT websocket closed: going away"},
      {frame::Close{""}, "Error:Remote STT websocket closed: "},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(handle_remote_stt_frame({}, c.frame)), c.result);
}

// --- final wait ----------------------------------------------------------------

TEST(FinalWaitLimit, HalfTheAudioWithinBounds) {
  // The wait is half the audio's length at 16000 samples a second, held between 3 and 30 seconds.
  // 100000 samples are 6.25 s and give 3.125; 96000 and 960000 land exactly on the bounds; the
  // largest count must clamp without overflowing.
  std::vector<std::pair<std::uint64_t, double>> cases = {
      {0, 3.0},        {32000, 3.0},     {96000, 3.0},     {100000, 3.125},  {320000, 10.0},
      {640000, 20.0},  {960000, 30.0},   {1600000, 30.0},  {UINT64_MAX, 30.0},
  };
  for (auto [samples, seconds] : cases) EXPECT_DOUBLE_EQ(final_wait_limit(samples).count(), seconds) << samples;
  // Custom bounds apply the same way: 16000 samples give 0.5 s, while 64000 would give 2 s and are
  // cut to 1.
  FinalWaitBounds short_bounds{Seconds(0.2), Seconds(1.0)};
  EXPECT_DOUBLE_EQ(final_wait_limit(0, short_bounds).count(), 0.2);
  EXPECT_DOUBLE_EQ(final_wait_limit(16000, short_bounds).count(), 0.5);
  EXPECT_DOUBLE_EQ(final_wait_limit(64000, short_bounds).count(), 1.0);
}

// --- configuration ---------------------------------------------------------------

TEST(RemoteServiceConfig, FromHost) {
  EXPECT_EQ(remote_service_config_for_host("speech.example.com"),
            (RemoteServiceConfig{"wss://speech.example.com/api/ws/audio", "https://speech.example.com"}));
  // The host is trimmed and its port is carried into both URLs.
  EXPECT_EQ(remote_service_config_for_host("  speech.example.com:8443\n"),
            (RemoteServiceConfig{"wss://speech.example.com:8443/api/ws/audio", "https://speech.example.com:8443"}));
  // A blank host gives the default, unset configuration rather than URLs without a host.
  EXPECT_EQ(remote_service_config_for_host("  "), RemoteServiceConfig{});
  // Only a service on this machine goes without TLS.
  EXPECT_EQ(remote_service_config_for_host("127.0.0.1:9000"),
            (RemoteServiceConfig{"ws://127.0.0.1:9000/api/ws/audio", "http://127.0.0.1:9000"}));
  EXPECT_EQ(remote_service_config_for_host("[::1]:9000"),
            (RemoteServiceConfig{"ws://[::1]:9000/api/ws/audio", "http://[::1]:9000"}));
  EXPECT_EQ(remote_service_config_for_host("localhost"),
            (RemoteServiceConfig{"ws://localhost/api/ws/audio", "http://localhost"}));
  // This name and the next only begin like a local host. Matching by prefix would send them over
  // an unencrypted connection.
  EXPECT_EQ(remote_service_config_for_host("localhost.example.com"),
            (RemoteServiceConfig{"wss://localhost.example.com/api/ws/audio", "https://localhost.example.com"}));
  EXPECT_EQ(remote_service_config_for_host("127.example.com"),
            (RemoteServiceConfig{"wss://127.example.com/api/ws/audio", "https://127.example.com"}));
}

TEST(RemoteServiceConfig, ReadFromTheApplicationAndEventsReachIt) {
  desktop::test_support::HeadlessApp bare;
  // An application that manages no configuration yields nothing, which differs from a
  // configuration that is present but empty.
  EXPECT_EQ(remote_service_config(bare.app()), std::nullopt);

  auto cfg = std::make_shared<RemoteServiceConfig>(remote_service_config_for_host("speech.example.com"));
  desktop::test_support::HeadlessApp shell([cfg](desktop::AppBuilder& b) { b.manage(cfg); });
  EXPECT_EQ(remote_service_config(shell.app()), *cfg);

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> got;
  // The listener stores the payload under the mutex, so that it may run on another thread than the
  // one waiting below.
  shell.app().listen("remote-stt-raw-event", [&](const desktop::Json& payload) {
    std::lock_guard lock(mutex);
    got.push_back(payload.dump());
    cv.notify_all();
  });
  auto ctx = context_for_app(shell.app(), {});
  parse_remote_stt_message(ctx.emit, R"({"text":"x","is_final":true})");
  std::unique_lock lock(mutex);
  // The predicate is checked before the first wait, so an event delivered earlier is not missed.
  // The time limit turns a lost event into a failure instead of a hang.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !got.empty(); }));
  auto payload = nlohmann::json::parse(got[0]);
  EXPECT_EQ(payload["text"], "x");
  EXPECT_EQ(payload["is_final"], true);
  // The field missing from the message reaches the listener as null, not as an absent key.
  EXPECT_TRUE(payload["chunk_index"].is_null());
}

}  // namespace
}  // namespace vellacor::remote_stt
