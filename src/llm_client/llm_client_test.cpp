/*
 * Drives send_chat_completion end to end against a loopback HTTP server that records requests and
 * plays back scripted replies, so the bytes on the wire, the returned value and the log can all be
 * compared. The request tests pin body, headers and target. The error and reply tests script a
 * status or body, then check the sentence handed back and the detail left in the log. The
 * transport tests cover a refused connection, a time-out, an unusable URL and cancellation. A
 * log::Capture has to exist before the call whose log lines it is asked about.
 */
#include "llm_client/llm_client.hpp"

#include <gtest/gtest.h>

#include <future>

#include "core/log.hpp"
#include "utils/network/testing/loopback_http_server.hpp"

using namespace vellacor;
using namespace vellacor::llm_client;
using network::test_support::CapturedRequest;
using network::test_support::LoopbackHttpServer;
using network::test_support::RefusingPort;
using network::test_support::ScriptedReply;
using namespace std::chrono_literals;

namespace {

// A reply with more members than the client needs ("id", "index", "role"), so a passing test also
// shows that extra fields are tolerated. The reply tests append to it to tell trailing white space
// from trailing garbage.
const std::string kOkReply = R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"Done."}}]})";

// Limits the connection phase and the whole request, so a stuck exchange fails a test instead of
// blocking it. Only the total is adjustable: the time-out test shortens it and the cancel test
// lengthens it.
RequestOptions quick(std::chrono::milliseconds total = 20s) {
  RequestOptions o;
  o.connect_timeout = 5s;
  o.total_timeout = total;
  return o;
}

// The headers this client sets, in the order they went out.
std::vector<std::pair<std::string, std::string>> our_headers(const CapturedRequest& req) {
  std::vector<std::pair<std::string, std::string>> out;
  // Headers added by the HTTP layer are dropped so that the result can be compared as a whole
  // list. Names are matched in exact case, so a header sent as "content-type" would go missing
  // here and fail the comparison.
  for (const auto& [name, value] : req.headers)
    if (name == "Content-Type" || name == "X-Title" || name == "Authorization" || name == "x-api-key" ||
        name == "anthropic-version")
      out.emplace_back(name, value);
  return out;
}

// Answers every request with the same reply, whatever the target. The handler holds its own copy
// of the reply, because it runs long after the constructor's parameter is gone.
struct ChatServer {
  explicit ChatServer(ScriptedReply reply = ScriptedReply::json(200, kOkReply))
      : server([reply](const CapturedRequest&) { return reply; }) {}
  // The suffix is appended to the server's root unchanged, which lets a test choose the path and
  // the number of trailing slashes.
  Provider provider(std::string id = "openai", std::string suffix = "/v1") const {
    return {std::move(id), "Label", server.url() + suffix};
  }
  LoopbackHttpServer server;
};

}  // namespace

// The body is compared as text rather than as parsed JSON, so member order and the absence of
// white space count too. The schema is an ordered_json, which keeps insertion order: adding its
// members in another order would break this test even though the JSON means the same.
TEST(ChatCompletionRequest, StructuredBodyIsExactAndCompact) {
  ChatServer s;
  auto r = send_chat_completion(s.provider(), "sk-1", "gpt-4o-mini", "um hello there", "Clean up the text.",
                                transcription_output_schema(), quick());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Done.");
  auto req = s.server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/chat/completions");
  EXPECT_EQ(req.body,
            R"({"model":"gpt-4o-mini","messages":[{"role":"system","content":"Clean up the text."},)"
            R"({"role":"user","content":"um hello there"}],"response_format":{"type":"json_schema","json_schema":)"
            R"({"name":"transcription_output","strict":true,"schema":{"additionalProperties":false,"properties":)"
            R"({"transcription":{"description":"The cleaned and processed transcription text","type":"string"}},)"
            R"("required":["transcription"],"type":"object"}}}})");
}

TEST(ChatCompletionRequest, LegacyBodyHasOnlyTheUserMessage) {
  ChatServer s;
  // An ordinary literal, so these are real newline, tab, 0x01 and 0xff bytes. The space after \xff
  // is needed: a hex escape takes all the hex digits that follow, so "\xffend" would swallow the
  // "e".
  const std::string content = "Fix \"this\"\n\ttab é \x01 \xff end";
  auto r = send_chat_completion(s.provider(), "", "llama3", content, std::nullopt, std::nullopt, quick());
  ASSERT_TRUE(r) << r.error();
  // Control characters are escaped, UTF-8 is kept, a broken byte becomes U+FFFD.
  EXPECT_EQ(s.server.requests().at(0).body,
            "{\"model\":\"llama3\",\"messages\":[{\"role\":\"user\",\"content\":"
            "\"Fix \\\"this\\\"\\n\\ttab é \\u0001 \xef\xbf\xbd end\"}]}");
}

// Checks the exact list of headers, so a missing, extra or reordered one fails.
TEST(ChatCompletionRequest, HeadersPerProvider) {
  struct Case {
    std::string provider_id, key;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  const std::pair<std::string, std::string> ct{"Content-Type", "application/json"}, title{"X-Title", "Vellacor"};
  // The key of the second case contains a tab, the one control character that is let through, and
  // it arrives unchanged. An empty key leaves out "anthropic-version" as well as the key header,
  // as the last case shows.
  const Case cases[] = {
      {"openai", "sk-abc", {ct, title, {"Authorization", "Bearer sk-abc"}}},
      {"openrouter", "or-1\t2", {ct, title, {"Authorization", "Bearer or-1\t2"}}},
      {"anthropic", "ant-key", {ct, title, {"x-api-key", "ant-key"}, {"anthropic-version", "2023-06-01"}}},
      {"Anthropic", "ant-key", {ct, title, {"Authorization", "Bearer ant-key"}}},  // the match is exact
      {"custom", "", {ct, title}},
      {"anthropic", "", {ct, title}},
  };
  for (const auto& c : cases) {
    ChatServer s;
    auto r = send_chat_completion(s.provider(c.provider_id), c.key, "m", "hi", std::nullopt, std::nullopt, quick());
    ASSERT_TRUE(r) << c.provider_id << ": " << r.error();
    auto req = s.server.requests().at(0);
    EXPECT_EQ(our_headers(req), c.expected) << c.provider_id << " '" << c.key << "'";
    // With a key exactly one of the two key headers goes out, and without one neither does.
    EXPECT_EQ(req.header_count("Authorization") + req.header_count("x-api-key"), c.key.empty() ? 0u : 1u);
  }
}

TEST(ChatCompletionRequest, TrailingSlashesOfTheBaseUrlGo) {
  // Only the first element names std::pair; the list's type is deduced from it and the other
  // braces convert to that type. "/v1///" loses all three slashes before the path is added, and
  // "/" ends up the same as an empty suffix, without a double slash.
  for (auto [suffix, target] : {std::pair{"/v1", "/v1/chat/completions"}, {"/v1///", "/v1/chat/completions"},
                                {"/", "/chat/completions"}, {"", "/chat/completions"}}) {
    ChatServer s;
    log::Capture cap;
    ASSERT_TRUE(send_chat_completion(s.provider("openai", suffix), "", "m", "x", std::nullopt, std::nullopt, quick()));
    EXPECT_EQ(s.server.requests().at(0).target, target) << suffix;
    EXPECT_TRUE(cap.contains(log::Level::debug, "Sending chat completion request to: " + s.server.url() + target));
  }
}

// One server is shared by all the cases, so the single check at the end proves that none of them
// sent anything.
TEST(ChatCompletionRequest, KeysThatCouldInjectHeadersAreRefusedBeforeSending) {
  struct Case {
    std::string provider_id, key, error;
  };
  // The wording depends on which header would have carried the key, hence the different text for
  // "anthropic". The explicit length in std::string("k\0k", 3) is needed: without it the string
  // would end at the NUL and become the acceptable key "k". The last case is DEL (0x7f), a control
  // character outside the range below 0x20.
  const Case cases[] = {
      {"openai", "sk-1\r\nX-Injected: yes", "Invalid authorization header value: failed to parse header value"},
      {"openai", "sk-1\n", "Invalid authorization header value: failed to parse header value"},
      {"anthropic", "k\rk", "Invalid API key header value: failed to parse header value"},
      {"groq", std::string("k\0k", 3), "Invalid authorization header value: failed to parse header value"},
      {"groq", "k\x7f", "Invalid authorization header value: failed to parse header value"},
  };
  ChatServer s;
  for (const auto& c : cases) {
    auto r = send_chat_completion(s.provider(c.provider_id), c.key, "m", "x", std::nullopt, std::nullopt, quick());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(s.server.requests().empty());
}

// A failed status produces two texts: a sentence for the user that contains nothing of the
// server's reply, and a log line with status, reason and body.
TEST(ChatCompletionErrors, StatusesBecomeSentencesAndTheDetailGoesToTheLog) {
  struct Case {
    std::uint16_t status;
    std::string reason_in_log, sentence;
  };
  const Case cases[] = {
      {401, "401 Unauthorized",
       "Authentication failed while contacting the language model service. Please sign in again."},
      {404, "404 Not Found", "The server resource was not found while contacting the language model service."},
      {429, "429 Too Many Requests",
       "Too many requests while contacting the language model service. Please wait and try again."},
      {503, "503 Service Unavailable",
       "The server is temporarily unavailable while contacting the language model service. Please try again."},
  };
  for (const auto& c : cases) {
    ChatServer s(ScriptedReply::json(c.status, R"({"error":{"message":"nope"}})"));
    log::Capture cap;
    auto r = send_chat_completion(s.provider(), "sk-1", "m", "x", std::nullopt, std::nullopt, quick());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.sentence);
    // The body appears in the log unchanged because the key "sk-1" does not occur in it, so there
    // is nothing to mask.
    EXPECT_TRUE(cap.contains(log::Level::error, "Chat completion request failed with status " + c.reason_in_log +
                                                    R"(: {"error":{"message":"nope"}})"))
        << c.status;
  }
}

// Takes the two paths on which a reply can influence the log: a failed status, and a successful
// status whose body is not a completion.
TEST(ChatCompletionErrors, TheKeyNeverReachesALogLineOrAnErrorText) {
  const std::string key = "sk-live-5ecret-Key";
  // The handler refers to `key` by reference, so `key` must be declared before the server in order
  // to outlive it.
  LoopbackHttpServer server([&](const CapturedRequest& req) {
    // A provider that echoes the key it was given.
    auto body = R"({"error":"Incorrect API key provided: )" + key + R"("})";
    // Only the first provider's target matches. The second one asks for "/other/chat/completions"
    // and gets the same body with status 200.
    return req.target == "/v1/chat/completions" ? ScriptedReply::json(401, body) : ScriptedReply::json(200, body);
  });
  log::Capture cap;
  Provider p{"openai", "OpenAI", server.url() + "/v1"};
  auto a = send_chat_completion(p, key, "m", "x", std::nullopt, std::nullopt, quick());
  Provider bad{"openai", "OpenAI", server.url() + "/other"};
  auto b = send_chat_completion(bad, key, "m", "x", std::nullopt, std::nullopt, quick());  // 200, not a completion
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.error().find(key), std::string::npos);
  EXPECT_EQ(b.error().find(key), std::string::npos);
  // Shows that the body was logged, with the mask in place of the key. Without this check the loop
  // below would also pass if nothing had been logged.
  EXPECT_TRUE(cap.contains(log::Level::error, "Incorrect API key provided: [redacted]"));
  for (const auto& rec : cap.records()) EXPECT_EQ(rec.message.find(key), std::string::npos) << rec.message;
}

TEST(ChatCompletionReplies, FirstChoiceContentOrNothing) {
  struct Case {
    std::string name, body;
    // Three outcomes fit in here: an outer none is an error, an inner none is success without
    // text, and an inner string is the text, which may be empty.
    std::optional<std::optional<std::string>> expected;  // outer none: the unexpected-response error
  };
  using Opt = std::optional<std::string>;
  // Opt() is written out because it fills the outer optional with an empty inner one, whereas {}
  // or std::nullopt would mean an error. Null or absent content is success without text, but
  // content of another type is an error. All choices must be well formed although only the first
  // is used: {"message":7} in second place fails the whole reply. White space after the JSON is
  // accepted, while a single "x" is not.
  const Case cases[] = {
      {"content", kOkReply, Opt("Done.")},
      {"no choices", R"({"choices":[]})", Opt()},
      {"null content wins over a later choice",
       R"({"choices":[{"message":{"content":null}},{"message":{"content":"later"}}]})", Opt()},
      {"absent content", R"({"choices":[{"message":{"role":"assistant"}}]})", Opt()},
      {"structured reply comes back as text", R"({"choices":[{"message":{"content":"{\"transcription\":\"Hi.\"}"}}]})",
       Opt(R"({"transcription":"Hi."})")},
      {"trailing white space", kOkReply + " \r\n\t", Opt("Done.")},
      {"empty text", R"({"choices":[{"message":{"content":""}}]})", Opt("")},
      {"not JSON", "<html>Bad gateway</html>", std::nullopt},
      {"empty body", "", std::nullopt},
      {"trailing garbage", kOkReply + "x", std::nullopt},
      {"no choices member", R"({"id":"x"})", std::nullopt},
      {"choices not an array", R"({"choices":{}})", std::nullopt},
      {"choice without message", R"({"choices":[{"text":"legacy"}]})", std::nullopt},
      {"numeric content", R"({"choices":[{"message":{"content":42}}]})", std::nullopt},
      {"a later choice is malformed", R"({"choices":[{"message":{"content":"a"}},{"message":7}]})", std::nullopt},
      {"top-level array", R"([{"message":{"content":"a"}}])", std::nullopt},
  };
  for (const auto& c : cases) {
    ChatServer s(ScriptedReply::json(200, c.body));
    log::Capture cap;
    auto r = send_chat_completion(s.provider(), "", "m", "x", std::nullopt, std::nullopt, quick());
    if (c.expected) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      // `*r` is itself an optional, so this comparison keeps "no text" and "empty text" apart.
      EXPECT_EQ(*r, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(),
                "The server returned an unexpected response while contacting the language model service. Please try "
                "again.")
          << c.name;
      // Only the fixed beginning is checked, since the rest of the line depends on the parser's
      // complaint.
      EXPECT_TRUE(cap.contains(log::Level::error, "Failed to parse chat completion response: ")) << c.name;
    }
  }
}

TEST(ChatCompletionTransport, RefusedTimedOutMalformedAndCancelled) {
  RefusingPort refusing;
  log::Capture cap;
  auto r = send_chat_completion({"openai", "OpenAI", refusing.url() + "/v1"}, "sk", "m", "x", std::nullopt,
                                std::nullopt, quick());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Could not reach the server while contacting the language model service. Check your connection and server "
            "settings.");
  EXPECT_TRUE(cap.contains(log::Level::error, "Chat completion request failed: "));

  // The server accepts the request but does not answer, so the total limit of 250ms ends the call,
  // well before the 5s connection limit could matter.
  ChatServer hanging(ScriptedReply::hang());
  r = send_chat_completion(hanging.provider(), "sk", "m", "x", std::nullopt, std::nullopt, quick(250ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "contacting the language model service timed out. Please try again.");

  r = send_chat_completion({"openai", "OpenAI", "localhost:1234/v1"}, "sk", "m", "x", std::nullopt, std::nullopt,
                           quick());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "A network error occurred while contacting the language model service. Please try again.");
}

TEST(ChatCompletionTransport, ADictationCancelAbortsTheRequest) {
  ChatServer s(ScriptedReply::hang());
  // The total limit is deliberately longer than the 20s wait below: a call that ends within that
  // wait was ended by the cancel, not by its time-out.
  auto options = quick(60s);
  options.cancel = std::make_shared<CancelToken>();
  // The call blocks, so it needs a thread of its own. std::launch::async guarantees one; a
  // deferred task would not start until get(), and the server would wait for a request in vain.
  // The lambda uses `s` and `options` by reference, which holds because the future is declared
  // after them and its destructor waits for the task.
  auto pending = std::async(std::launch::async, [&] {
    return send_chat_completion(s.provider(), "sk", "m", "x", std::nullopt, std::nullopt, options);
  });
  // Cancelling only after the request has arrived makes sure that a request in flight is aborted,
  // not one that has yet to start.
  ASSERT_TRUE(s.server.wait_for_requests(1));
  options.cancel->cancel();
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "A network error occurred while contacting the language model service. Please try again.");
  // A fallback request with the same token is not sent at all.
  auto again = send_chat_completion(s.provider(), "sk", "m", "x", std::nullopt, std::nullopt, options);
  ASSERT_FALSE(again);
  EXPECT_EQ(s.server.requests().size(), 1u);
}
