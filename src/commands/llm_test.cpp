// The provider model listing as a page calls it: through the command table,
// with the providers and keys of a private settings store, against a real
// loopback provider.
#include "commands/llm.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "commands/table.hpp"
#include "desktop/testing.hpp"
#include "settings/settings.hpp"
#include "settings/testing.hpp"
#include "utils/network/testing/loopback_http_server.hpp"

using namespace vellacor;
using commands::Json;
using desktop::test_support::HeadlessApp;
using network::test_support::CapturedRequest;
using network::test_support::LoopbackHttpServer;
using network::test_support::ScriptedReply;

namespace {

// Member order carries the fixture: server_ comes after the promises, the mutex and the reply that
// its handler reads, and app_ comes last because its handler dispatches into table_. Members are
// destroyed in reverse, so the application and the server go before what their handlers use.
class LlmCommandsTest : public ::testing::Test {
 protected:
  // The body runs once all members are built, so the server's address is known and the private
  // store is in place. One base URL ends in a slash and the other does not; the tests expect
  // "/v1/models" and "/openai/models", so joining must neither double nor drop the slash.
  LlmCommandsTest() {
    settings::update_settings([&](settings::AppSettings& s) {
      for (auto& p : s.post_process_providers) {
        if (p.id == "custom") p.base_url = server_.url() + "/v1/";
        if (p.id == "openai") p.base_url = server_.url() + "/openai";
      }
      // Both keys are blank, yet the outcomes differ: openai is refused for want of a key, while
      // custom goes to the server without one.
      s.post_process_api_keys["openai"] = "  ";
      s.post_process_api_keys["custom"] = "";
    });
  }

  // Runs before the members are destroyed, so a handler still waiting on released_ can finish
  // before server_ goes.
  ~LlmCommandsTest() override { release(); }

  // Setting a promise twice throws, so the exchange lets only the first call through; a test and
  // the destructor may both call this.
  void release() {
    if (!released_flag_.exchange(true)) release_.set_value();
  }
  void set_reply(ScriptedReply r) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(r);
  }

  std::future<std::pair<bool, Json>> call(Json args) {
    return app_.backend().call("main", "fetch_post_process_models", std::move(args));
  }

  // Answers as the test says; a request can be held until the test lets it go.
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<bool> released_flag_{false};
  std::atomic<bool> hold_{false};  // holds one request
  std::promise<void> arrived_;
  std::mutex mutex_;
  // The third entry has neither "id" nor "name" and is left out of the expected list.
  ScriptedReply reply_ = ScriptedReply::json(200, R"({"data":[{"id":"llama3"},{"name":"qwen"},{"x":1}]})");
  LoopbackHttpServer server_{[this](const CapturedRequest&) {
    // arrived_ can be set only once, so hold_ must be cleared before a second request comes in.
    if (hold_) {
      arrived_.set_value();
      released_.wait();
    }
    // Locked only after the wait, so a held request does not block set_reply and gets the reply in
    // force at its release.
    std::lock_guard lock(mutex_);
    return reply_;
  }};
  settings::test_support::ScopedSettingsStore settings_;
  commands::CommandTable table_ = commands::build_command_table();
  HeadlessApp app_{[this](desktop::AppBuilder& b) {
    b.invoke_handler([this](desktop::CommandRequest& r) { return table_.dispatch(r); });
  }};
};

}  // namespace

TEST_F(LlmCommandsTest, AnswersFromTheStoredProvidersAndKeys) {
  struct Case {
    std::string name;
    Json args;
    bool ok;
    Json value;  // the list, or the exact error text
    // Counted since the start of the test, not per case: it stays at 1 because only the first case
    // reaches the server.
    std::size_t requests_after;
  };
  const std::vector<Case> cases = {
      {"custom without key asks the server", {{"providerId", "custom"}}, true, Json::array({"llama3", "qwen"}), 1},
      {"on-device model needs no request", {{"providerId", "apple_intelligence"}}, true,
       Json::array({"Apple Intelligence"}), 1},
      {"a key of spaces is no key", {{"providerId", "openai"}}, false,
       "API key is required for OpenAI. Please add an API key to list available models.", 1},
      {"unknown provider", {{"providerId", "nope"}}, false, "Provider 'nope' not found", 1},
      {"the argument key is camelCase", {{"provider_id", "custom"}}, false,
       "invalid args `providerId` for command `fetch_post_process_models`: command fetch_post_process_models missing "
       "required key providerId",
       1},
  };
  for (const auto& c : cases) {
    auto [ok, value] = call(c.args).get();
    EXPECT_EQ(ok, c.ok) << c.name << ": " << value.dump();
    EXPECT_EQ(value, c.value) << c.name;
    EXPECT_EQ(server_.requests().size(), c.requests_after) << c.name;
  }
  auto req = server_.requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/v1/models");
  // An empty key sends no header at all, not an empty bearer value.
  EXPECT_EQ(req.header_count("Authorization"), 0u);
  EXPECT_EQ(req.header("X-Title"), "Vellacor");
}

TEST_F(LlmCommandsTest, StoredKeyAndServerRefusal) {
  settings::update_settings([](settings::AppSettings& s) { s.post_process_api_keys["openai"] = "sk-stored"; });
  set_reply(ScriptedReply::json(404, R"({"error":"no such route"})", "Not Found"));
  auto [ok, value] = call({{"providerId", "openai"}}).get();
  EXPECT_FALSE(ok);
  // The page gets a text chosen by the status; the server's own "no such route" is not in it.
  EXPECT_EQ(value, "The server resource was not found while loading available models.");
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/openai/models");
  EXPECT_EQ(server_.requests()[0].header("Authorization"), "Bearer sk-stored");
}

TEST_F(LlmCommandsTest, OtherCallsAreAnsweredWhileTheListIsPending) {
  hold_ = true;
  auto arrived = arrived_.get_future();
  auto pending = call({{"providerId", "custom"}});
  // hold_ may be cleared only after the request has arrived; cleared sooner, the request could
  // pass without being held.
  arrived.wait();
  hold_ = false;
  // The provider has not answered yet; another command still gets its answer.
  auto [ok, value] = call({{"providerId", "apple_intelligence"}}).get();
  EXPECT_TRUE(ok);
  EXPECT_EQ(value, Json::array({"Apple Intelligence"}));
  // Must come before pending.get(), which would otherwise wait for a reply that is itself waiting
  // for the release.
  release();
  auto [list_ok, list] = pending.get();
  EXPECT_TRUE(list_ok) << list.dump();
  EXPECT_EQ(list, Json::array({"llama3", "qwen"}));
}
