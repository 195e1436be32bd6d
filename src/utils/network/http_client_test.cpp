/*
 * Tests the HTTP client from both ends: a loopback server hands each captured request to a
 * callback that picks a scripted reply, then the test compares what the client returned with what
 * the server recorded. Failures are provoked for real (a refused port, silence, a close, a body
 * cut short), and a separate table feeds curl codes straight to the classifier. The cancel and
 * stop tests depend on order: a request must be under way before the token or flag is set, or a
 * different path would be tested. State that a request borrows, such as a stop flag, is declared
 * before the call so that it outlives it.
 */
#include "utils/network/http_client.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "utils/network/testing/loopback_http_server.hpp"

using namespace vellacor::network;
using test_support::CapturedRequest;
using test_support::LoopbackHttpServer;
using test_support::RefusingPort;
using test_support::ScriptedReply;
using namespace std::chrono_literals;

namespace {

// Lower case and without a full stop, because it is placed in the middle of the sentences expected
// below.
constexpr std::string_view kAction = "loading available models";

// Throws on failure, since ASSERT macros work only in functions returning void; gtest reports the
// exception as a failure of the calling test. The result is moved out because a client holds a
// unique_ptr and cannot be copied.
HttpClient client(HeaderList headers = {{"Content-Type", "application/json"}, {"X-Title", "Vellacor"}}) {
  auto c = HttpClient::create(std::move(headers));
  if (!c) throw std::runtime_error(c.error());
  return std::move(*c);
}

// The default total is only a ceiling that keeps a broken test from hanging. Tests that want a
// time-out pass a much shorter one.
RequestOptions quick(std::chrono::milliseconds total = 20s) {
  RequestOptions o;
  o.connect_timeout = 5s;
  o.total_timeout = total;
  return o;
}

}  // namespace

TEST(HttpClient, SendsDefaultHeadersInOrderAndTheExactBody) {
  LoopbackHttpServer server([](const CapturedRequest&) { return ScriptedReply::json(201, R"({"ok":true})"); });
  // The tab inside the last value is the one control character that header values may hold, so it
  // must arrive unchanged.
  auto c = client({{"Content-Type", "application/json"}, {"X-Title", "Vellacor"}, {"Authorization", "Bearer k\tk"}});
  // The ü takes two bytes in UTF-8, so a length counted in characters would be one short of
  // body.size() in the Content-Length check.
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"ü"}]})";
  auto r = c.post(server.url() + "/v1/chat/completions", body, quick());
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"({"ok":true})");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& req = reqs[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/chat/completions");
  EXPECT_EQ(req.body, body);
  EXPECT_EQ(req.header("Content-Length"), std::to_string(body.size()));
  // Our headers come in the order given, each once, names as written.
  std::vector<std::string> ours;
  // Picks out the headers given above, because libcurl adds some of its own, such as Host and
  // Accept.
  for (const auto& name : req.header_names())
    if (name == "Content-Type" || name == "X-Title" || name == "Authorization") ours.push_back(name);
  EXPECT_EQ(ours, (std::vector<std::string>{"Content-Type", "X-Title", "Authorization"}));
  // libcurl gives a post its own form Content-Type unless one is supplied, so a count of one shows
  // that ours replaced it.
  EXPECT_EQ(req.header_count("Content-Type"), 1u);
  EXPECT_EQ(req.header("Authorization"), "Bearer k\tk");
  // libcurl can add "Expect: 100-continue" to a post by itself and then hold the body back while
  // it waits for an interim answer.
  EXPECT_EQ(req.header_count("Expect"), 0u);
}

TEST(HttpClient, GetCarriesTheSameHeadersAndNoBody) {
  LoopbackHttpServer server([](const CapturedRequest&) { return ScriptedReply::json(200, "[]"); });
  auto c = client();
  auto r = c.get(server.url() + "/models", quick());
  ASSERT_TRUE(r) << r.error().detail;
  auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/models");
  EXPECT_EQ(req.header("X-Title"), "Vellacor");
  // Default headers are not filtered by method, so even a request without a body carries its
  // Content-Type.
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_TRUE(req.body.empty());
}

TEST(HttpClient, ErrorStatusesAndRedirectsComeBackAsResponses) {
  LoopbackHttpServer server([](const CapturedRequest& req) {
    if (req.target == "/moved")
      return ScriptedReply::raw("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n");
    return ScriptedReply::json(503, R"({"error":"busy"})");
  });
  auto c = client();
  auto r = c.get(server.url() + "/x", quick());
  // A 503 is still a value and not a RequestError: the error side is for transfers that failed,
  // and callers must look at the status themselves.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, R"({"error":"busy"})");

  auto moved = client().get(server.url() + "/moved", quick());
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(server.requests().size(), 2u);  // the redirect was not followed
}

TEST(HttpClient, RefusesHeaderValuesThatCouldInjectHeaders) {
  // The NUL case needs its explicit length of 3; built from the literal alone, the string would
  // end at the NUL and be the valid value "k".
  for (std::string bad : {std::string("key\r\nX-Evil: 1"), std::string("key\n"), std::string("ke\ry"),
                          std::string("k\0y", 3), std::string("k\x7f"), std::string("k\x1b")}) {
    auto c = HttpClient::create({{"Authorization", "Bearer " + bad}});
    ASSERT_FALSE(c);
    // The whole text is compared, which also shows that no part of the rejected key is repeated in
    // the message.
    EXPECT_EQ(c.error(), "invalid value for header \"Authorization\"");
  }
  // Bytes from 0x80 up must pass. Where char is signed they are negative, so a plain "less than
  // 0x20" test would wrongly refuse the two bytes of é.
  EXPECT_TRUE(HttpClient::create({{"Authorization", "Bearer a\tb \xc3\xa9"}}));
  EXPECT_FALSE(HttpClient::create({{"Bad Name", "v"}}));
  EXPECT_FALSE(HttpClient::create({{"", "v"}}));
}

TEST(HttpClientFailures, RealTransportFailuresGetTheirSentences) {
  // Any target other than the two named gets the truncated reply: 100 bytes are announced, 8 are
  // sent.
  LoopbackHttpServer server([](const CapturedRequest& req) {
    if (req.target == "/hang") return ScriptedReply::hang();
    if (req.target == "/close") return ScriptedReply::close();
    // A status line, then the body breaks off.
    return ScriptedReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"data\":");
  });
  RefusingPort refusing;
  struct Case {
    std::string name;
    std::string url;
    std::chrono::milliseconds total;
    std::string sentence;
  };
  const std::string timeout = "loading available models timed out. Please try again.";
  const std::string unreachable =
      "Could not reach the server while loading available models. Check your connection and server settings.";
  const std::string not_started = "Could not start the network request while loading available models. Please try again.";
  const std::string other = "A network error occurred while loading available models. Please try again.";
  // The "no scheme" address points at the live server on purpose: libcurl by default guesses http
  // for such an address, and the request would then arrive and raise the count at the end to four.
  const Case cases[] = {
      {"refused connection", refusing.url() + "/models", 20s, unreachable},
      {"no answer in time", server.url() + "/hang", 300ms, timeout},
      {"closed without an answer", server.url() + "/close", 20s, not_started},
      {"body cut short", server.url() + "/truncated", 20s, other},
      {"no scheme", "127.0.0.1:" + std::to_string(server.port()) + "/models", 20s, other},
      {"malformed", "http://[::1/models", 20s, other},
      {"spaces", "not a url/models", 20s, other},
      {"another protocol", "ftp://127.0.0.1:" + std::to_string(server.port()) + "/models", 20s, other},
      {"empty", "", 20s, other},
  };
  for (const auto& c : cases) {
    auto r = client().get(c.url, quick(c.total));
    ASSERT_FALSE(r) << c.name;
    // Goes through the sentence and not the flags, so the classification and its wording are
    // checked together; the detail is printed to show which curl failure lay behind a mismatch.
    EXPECT_EQ(describe_request_error(kAction, r.error()), c.sentence) << c.name << ": " << r.error().detail;
    EXPECT_FALSE(r.error().detail.empty()) << c.name;
  }
  // Only the three that reached the server were sent.
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(HttpClientFailures, TimeOutReleasesTheConnection) {
  LoopbackHttpServer server([](const CapturedRequest&) { return ScriptedReply::hang(); });
  // The temporary client is destroyed at the end of this statement, so nothing on this side holds
  // the connection when the server is asked below.
  auto r = client().post(server.url() + "/chat/completions", "{}", quick(200ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().timed_out);
  EXPECT_FALSE(r.error().connect_failed);  // it had connected
  EXPECT_TRUE(server.wait_for_client_gone());
}

TEST(HttpClientCancel, CancelAbortsARunningRequestAtOnce) {
  LoopbackHttpServer server([](const CapturedRequest&) { return ScriptedReply::hang(); });
  auto token = std::make_shared<CancelToken>();
  auto options = quick(60s);  // a broken cancel would end as a time-out much later
  options.cancel = token;
  // The lambda borrows server and options. pending is declared after both and its destructor waits
  // for the task, so the references stay valid even when an ASSERT leaves the test early.
  auto pending = std::async(std::launch::async, [&] { return client().post(server.url() + "/c", "{}", options); });
  // The cancel must come after the request has arrived; earlier, it could take the path where
  // nothing is sent, which has its own test below.
  ASSERT_TRUE(server.wait_for_requests(1));
  token->cancel();
  // Well under the 60 s total limit, so a result within this wait cannot come from the time-out.
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().cancelled);
  EXPECT_FALSE(r.error().timed_out);
  EXPECT_TRUE(server.wait_for_client_gone());
}

TEST(HttpClientCancel, CancelledTokenSendsNothing) {
  LoopbackHttpServer server([](const CapturedRequest&) { return ScriptedReply::json(200, "{}"); });
  auto token = std::make_shared<CancelToken>();
  token->cancel();
  auto options = quick();
  options.cancel = token;
  // The server would answer 200 at once, so an error here can only come from the token.
  auto r = client().get(server.url() + "/models", options);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().cancelled);
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClientCancel, SubscriptionEndsWithItsHandle) {
  CancelToken token;
  int woken = 0;
  {
    auto sub = token.subscribe([&] { ++woken; });
    // Moving leaves sub without a token, so moved alone holds the registration and ends it at the
    // close of this block.
    auto moved = std::move(sub);
  }
  token.cancel();
  EXPECT_EQ(woken, 0);
  // The handle keeps a plain pointer to the token, so the token has to outlive it; here it does,
  // being declared first.
  auto late = token.subscribe([&] { ++woken; });  // already cancelled: runs at once
  EXPECT_EQ(woken, 1);
}

TEST(CurlClassification, CodesFallIntoTheFourClasses) {
  struct Case {
    CURLcode code;
    // Inputs to the classifier: how far the transfer had got, which changes the class of some
    // codes.
    bool connected, response_started;
    // Expected flags. They are not exclusive: a time-out before any connection sets both timed_out
    // and connect_failed.
    bool timed_out, connect_failed, while_sending, cancelled;
  };
  // CURLE_RECV_ERROR shows why progress matters: before a status line it counts as while_sending,
  // after one it sets no flag. The TLS codes count as connect_failed although the peer was
  // connected. Rows with no flag set are those that get the general network error sentence.
  const Case cases[] = {
      {CURLE_OPERATION_TIMEDOUT, false, false, true, true, false, false},
      {CURLE_OPERATION_TIMEDOUT, true, false, true, false, false, false},
      {CURLE_OPERATION_TIMEDOUT, true, true, true, false, false, false},
      {CURLE_COULDNT_CONNECT, false, false, false, true, false, false},
      {CURLE_COULDNT_RESOLVE_HOST, false, false, false, true, false, false},
      {CURLE_SSL_CONNECT_ERROR, true, false, false, true, false, false},
      {CURLE_PEER_FAILED_VERIFICATION, true, false, false, true, false, false},
      {CURLE_SEND_ERROR, true, false, false, false, true, false},
      {CURLE_GOT_NOTHING, true, false, false, false, true, false},
      {CURLE_RECV_ERROR, true, false, false, false, true, false},
      {CURLE_RECV_ERROR, true, true, false, false, false, false},
      {CURLE_PARTIAL_FILE, true, true, false, false, false, false},
      {CURLE_URL_MALFORMAT, false, false, false, false, false, false},
      {CURLE_UNSUPPORTED_PROTOCOL, false, false, false, false, false, false},
      {CURLE_TOO_MANY_REDIRECTS, true, true, false, false, false, false},
      {CURLE_BAD_CONTENT_ENCODING, true, true, false, false, false, false},
      {CURLE_ABORTED_BY_CALLBACK, true, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    auto e = classify_curl_failure(c.code, c.connected, c.response_started, "d");
    EXPECT_EQ(e.timed_out, c.timed_out) << c.code;
    EXPECT_EQ(e.connect_failed, c.connect_failed) << c.code;
    EXPECT_EQ(e.while_sending, c.while_sending) << c.code;
    EXPECT_EQ(e.cancelled, c.cancelled) << c.code;
    EXPECT_EQ(e.detail, "d");
  }
}

TEST(HttpClientStream, HandsOverTheHeadAndEveryPieceInOrder) {
  // Larger than libcurl's default 16 KB receive buffer, so the body cannot arrive in a single
  // piece and the order of the pieces is really tested.
  const std::string body(70'000, 'x');
  LoopbackHttpServer server([&](const CapturedRequest&) {
    return ScriptedReply::stream([&](const auto& send) {
      // An interim response has a head of its own; on_head must wait for the 206 that follows,
      // hence the check for exactly one head.
      send("HTTP/1.1 100 Continue\r\n\r\n");
      // The numbers agree with each other: bytes 5 to 70004 are 70004 - 5 + 1 = 70000 bytes, and
      // the resource is 70005 long because the first 5 were skipped.
      send("HTTP/1.1 206 Partial Content\r\nContent-Length: 70000\r\nContent-Range: bytes 5-70004/70005\r\n"
           "Connection: close\r\n\r\n");
      for (std::size_t at = 0; at < body.size(); at += 7000) send(std::string_view(body).substr(at, 7000));
    });
  });
  auto c = client({{"X-Title", "Vellacor"}});
  std::vector<StreamHead> heads;
  std::string received;
  StreamHandler handler{[&](const StreamHead& h) {
                          heads.push_back(h);
                          return true;
                        },
                        [&](std::string_view piece) {
                          received.append(piece);
                          return true;
                        }};
  auto r = c.get_stream(server.url() + "/f", {{"Range", "bytes=5-"}}, StreamOptions{}, handler);
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(*r, StreamEnd::complete);
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].status, 206);
  EXPECT_EQ(heads[0].content_length, 70000u);
  EXPECT_EQ(heads[0].range_start, 5u);
  EXPECT_EQ(heads[0].range_end, 70004u);
  EXPECT_EQ(heads[0].complete_length, 70005u);
  EXPECT_EQ(received, body);
  auto req = server.requests().at(0);
  EXPECT_EQ(req.header("Range"), "bytes=5-");
  EXPECT_EQ(req.header("X-Title"), "Vellacor");

  // Refusing the head reads nothing of the body.
  received.clear();
  StreamHandler refuse{[](const StreamHead&) { return false; }, [&](std::string_view p) {
                         received.append(p);
                         return true;
                       }};
  auto dropped = c.get_stream(server.url() + "/f", {}, StreamOptions{}, refuse);
  // A stop asked for by a handler is a normal result, unlike the stop flag, which ends the request
  // with a cancelled error.
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, StreamEnd::stopped);
  EXPECT_TRUE(received.empty());
}

// A server that sends the head and a little of the body, or nothing at
// all, and then goes silent: the stall limit ends the wait as a time-out.
TEST(HttpClientStream, AStallLimitEndsATransferThatStopsReceiving) {
  struct Case {
    const char* name;
    std::string sent;  // before the silence
    std::string body_seen;
  };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n";
  // The list of cases lives until the loop ends, so the server callback may keep a reference to c.
  for (const Case& c : {Case{"after a kilobyte", head + std::string(1024, 'k'), std::string(1024, 'k')},
                        Case{"before the head", "", ""}}) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server([&](const CapturedRequest&) {
      return ScriptedReply::stream([&](const auto& send) {
        if (!c.sent.empty()) send(c.sent);
        // Far longer than the 700 ms limit plus the roughly one second between checks, so the
        // client gives up before the server closes.
        std::this_thread::sleep_for(8s);  // silent; the client leaves first
      });
    });
    auto http = client({});
    StreamOptions options;
    options.stall_timeout = 700ms;
    std::string received;
    // on_head may be left empty; the body is then handed over without asking.
    StreamHandler handler{nullptr, [&](std::string_view p) {
                            received.append(p);
                            return true;
                          }};
    auto r = http.get_stream(server.url(), {}, options, handler);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().timed_out) << r.error().detail;
    // The text gives the configured limit, not the time measured, so it can be compared exactly.
    EXPECT_EQ(r.error().detail, "no data received for 700 ms");
    // Pieces handed over before the stall stay with the caller; the error does not take them back.
    EXPECT_EQ(received, c.body_seen);
  }
}

TEST(HttpClientStream, StopFlagEndsATransferThatReceivesNothing) {
  // The options keep only a pointer to this flag, so it must live until get_stream has returned.
  std::atomic<bool> stop{false};
  LoopbackHttpServer server([](const CapturedRequest&) {
    return ScriptedReply::stream([](const auto& send) {
      // Announces 100 bytes but sends 3, so the transfer stays open waiting for the rest.
      send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nabc");
      std::this_thread::sleep_for(5s);  // stalls; the client leaves first
    });
  });
  auto c = client({});
  StreamOptions options;
  options.stop = &stop;
  std::string received;
  StreamHandler handler{nullptr, [&](std::string_view p) {
                          received.append(p);
                          // The handler sets the flag yet still returns true: returning false
                          // would end the stream as stopped and leave the flag untested. Comparing
                          // the whole text also works if the three bytes arrive in several pieces.
                          if (received == "abc") stop = true;
                          return true;
                        }};
  // Without the flag the transfer would end with the server's close as a
  // broken body, not as cancelled.
  auto r = c.get_stream(server.url(), {}, options, handler);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().cancelled) << r.error().detail;
  EXPECT_EQ(received, "abc");
}
