/*
 * Tests the model listing at two levels: extract_model_ids on parsed JSON alone, and
 * fetch_post_process_models against a loopback server that records what was sent. The fetch tests
 * check the request's target and headers, the refusals that must happen before any request, and
 * the pairing of a user sentence with a log line on failure. Expected results are compared as
 * whole std::expected values where both success and error occur in one table.
 */
#include "llm_client/model_listing.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "utils/network/testing/loopback_http_server.hpp"

using namespace vellacor;
using namespace vellacor::llm_client;
using network::test_support::CapturedRequest;
using network::test_support::LoopbackHttpServer;
using network::test_support::RefusingPort;
using network::test_support::ScriptedReply;
using namespace std::chrono_literals;
using Ids = std::vector<std::string>;

namespace {

RequestOptions quick() {
  RequestOptions o;
  o.connect_timeout = 5s;
  o.total_timeout = 20s;
  return o;
}

// The first base URL ends in a slash to exercise the stripping. The last one is not an HTTP
// address, so a listing that succeeds for it cannot have come from a request.
std::vector<Provider> providers_at(const std::string& url) {
  return {{"openai", "OpenAI", url + "/v1/"},
          {"anthropic", "Anthropic", url + "/anthropic"},
          {"custom", "Custom", url + "/v1"},
          {"apple_intelligence", "Apple Intelligence", "apple-intelligence://local"}};
}

}  // namespace

TEST(ModelIds, BothAcceptedShapesAndNothingElse) {
  struct Case {
    std::string body;
    Ids expected;
  };
  // In the second case the numeric "id" falls back to "name", the bare "s" is skipped because
  // entries under "data" must be objects, and "z" appears twice because duplicates stay. In a
  // top-level array it is the other way round: texts count and the object is skipped. The
  // remaining shapes give an empty list rather than an error.
  const Case cases[] = {
      {R"({"data":[{"id":"a"},{"name":"b"},{"x":1}]})", {"a", "b"}},
      {R"({"object":"list","data":[{"id":"z","name":"ignored"},{"id":7,"name":"by-name"},"s",{"id":"a"},{"id":"z"}]})",
       {"z", "by-name", "a", "z"}},
      {R"(["x","y",1,null,{"id":"no"}])", {"x", "y"}},
      {R"({"models":[]})", {}},
      {R"({"data":[]})", {}},
      {R"({"data":{"id":"a"}})", {}},
      {R"("text")", {}},
      {"42", {}},
      {"null", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_model_ids(nlohmann::json::parse(c.body)), c.expected) << c.body;
}

TEST(ModelListing, ListsWithTheChatHeadersFromSlashStrippedUrl) {
  // The handler ignores the target, so the checks on the recorded requests are what prove the URL.
  LoopbackHttpServer server([](const CapturedRequest&) {
    return ScriptedReply::json(200, R"({"data":[{"id":"gpt-4o"},{"name":"o3"},{"x":1}]})");
  });
  auto providers = providers_at(server.url());
  log::Capture cap;
  auto r = fetch_post_process_models(providers, "openai", "sk-1", quick());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Ids{"gpt-4o", "o3"}));
  auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/v1/models");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("X-Title"), "Vellacor");
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-1");
  EXPECT_TRUE(cap.contains(log::Level::debug, "Fetching models from: " + server.url() + "/v1/models"));

  // Same server and provider list, so this request is the second one recorded. "anthropic" swaps
  // the Authorization header for its own pair.
  auto anthropic = fetch_post_process_models(providers, "anthropic", "ak", quick());
  ASSERT_TRUE(anthropic) << anthropic.error();
  req = server.requests().at(1);
  EXPECT_EQ(req.target, "/anthropic/models");
  EXPECT_EQ(req.header("x-api-key"), "ak");
  EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(req.header_count("Authorization"), 0u);
}

// "custom" is exempt from the key check, and with an empty key no key header goes out at all. The
// number in the array is dropped.
TEST(ModelListing, ArrayAnswerAndCustomProviderWithoutKey) {
  LoopbackHttpServer server([](const CapturedRequest&) { return ScriptedReply::json(200, R"(["llama3","qwen2",3])"); });
  auto r = fetch_post_process_models(providers_at(server.url()), "custom", "", quick());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Ids{"llama3", "qwen2"}));
  auto req = server.requests().at(0);
  EXPECT_EQ(req.header_count("Authorization"), 0u);
  EXPECT_EQ(req.header_count("x-api-key"), 0u);
}

TEST(ModelListing, RefusalsBeforeAnyRequest) {
  // The reply would give a successful empty list, so a request sent by mistake would also show up
  // as a wrong result.
  LoopbackHttpServer server([](const CapturedRequest&) { return ScriptedReply::json(200, "[]"); });
  auto providers = providers_at(server.url());
  struct Case {
    std::string id, key;
    std::expected<Ids, std::string> expected;
  };
  const Case cases[] = {
      {"apple_intelligence", "", Ids{"Apple Intelligence"}},
      {"missing", "sk", std::unexpected("Provider 'missing' not found")},
      {"OpenAI", "sk", std::unexpected("Provider 'OpenAI' not found")},
      {"openai", "", std::unexpected("API key is required for OpenAI. Please add an API key to list available models.")},
      {"openai", "  \t\u00a0", std::unexpected("API key is required for OpenAI. Please add an API key to list available models.")},
      {"anthropic", " ", std::unexpected("API key is required for Anthropic. Please add an API key to list available models.")},
      {"openai", "sk\nX: y", std::unexpected("Invalid authorization header value: failed to parse header value")},
  };
  for (const auto& c : cases) EXPECT_EQ(fetch_post_process_models(providers, c.id, c.key, quick()), c.expected) << c.id;
  EXPECT_TRUE(server.requests().empty());
}

TEST(ModelListing, FailuresBecomeSentencesForTheModelAction) {
  // The target decides the failure: "/missing/models" gets a 404 with a body that is not JSON,
  // which must be logged as it is and not parsed; anything else gets a 200 that cannot be parsed.
  LoopbackHttpServer server([](const CapturedRequest& req) {
    if (req.target == "/missing/models") return ScriptedReply::json(404, "no such route");
    return ScriptedReply::json(200, "this is not json");
  });
  // Gives the third provider an address where the connection is refused, so that failure has no
  // status or body.
  RefusingPort refusing;
  std::vector<Provider> providers = {{"a", "A", server.url() + "/missing"},
                                     {"b", "B", server.url() + "/garbled"},
                                     {"c", "C", refusing.url()}};
  log::Capture cap;
  EXPECT_EQ(fetch_post_process_models(providers, "a", "k", quick()),
            std::unexpected(std::string("The server resource was not found while loading available models.")));
  EXPECT_TRUE(cap.contains(log::Level::error, "Model list request failed with status 404 Not Found: no such route"));
  EXPECT_EQ(fetch_post_process_models(providers, "b", "k", quick()),
            std::unexpected(std::string(
                "The server returned an unexpected response while loading available models. Please try again.")));
  EXPECT_TRUE(cap.contains(log::Level::error, "Failed to parse model list response: "));
  EXPECT_EQ(fetch_post_process_models(providers, "c", "k", quick()),
            std::unexpected(std::string("Could not reach the server while loading available models. Check your "
                                        "connection and server settings.")));
  EXPECT_TRUE(cap.contains(log::Level::error, "Model list request failed: "));
}

TEST(ModelListing, KeyIsSentUntrimmed) {
  LoopbackHttpServer server([](const CapturedRequest&) { return ScriptedReply::json(200, "[]"); });
  ASSERT_TRUE(fetch_post_process_models(providers_at(server.url()), "openai", " sk-2\t", quick()));
  // Searches the raw request so that white space around the value counts. Of the two spaces after
  // "Bearer" one is the separator and the other belongs to the key, as does the tab before the
  // line end.
  EXPECT_NE(server.requests().at(0).raw.find("\r\nAuthorization: Bearer  sk-2\t\r\n"), std::string::npos)
      << server.requests().at(0).raw;
}
