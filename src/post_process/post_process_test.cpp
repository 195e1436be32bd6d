// The rewrite of a dictated text against a real loopback provider that
// records every request byte for byte.
#include "post_process/post_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>

#include "core/log.hpp"
#include "utils/network/testing/loopback_http_server.hpp"

using namespace vellacor;
using namespace vellacor::post_process;
using network::test_support::CapturedRequest;
using network::test_support::LoopbackHttpServer;
using network::test_support::ScriptedReply;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Four invisible characters of three UTF-8 bytes each. Tests weave them into model replies and
// expect results without them.
constexpr std::string_view kZeroWidth = "\u200b\u200c\u200d\ufeff";

// A provider that answers each request with the next scripted reply (the
// last one repeats).
class FakeProvider {
 public:
  // The handler captures this, so the object must stay at its address while the server runs. Each
  // request takes the lock, picks a reply and moves next_ on by one.
  explicit FakeProvider(std::vector<ScriptedReply> replies = {})
      : replies_(std::move(replies)), server_([this](const CapturedRequest&) {
          std::lock_guard lock(mutex_);
          // Reached only when no script was given. It also keeps size() - 1 below from wrapping
          // round to a huge index.
          if (replies_.empty()) return ScriptedReply::json(500, "{}");
          // The index is clamped to the last reply: with two replies, the third request finds
          // next_ at 2, and min(2, 1) picks the second reply again. A single scripted reply
          // therefore answers a fallback request too.
          auto r = replies_[std::min(next_, replies_.size() - 1)];
          ++next_;
          return r;
        }) {}

  std::string url() const { return server_.url(); }
  std::vector<CapturedRequest> requests() const { return server_.requests(); }
  LoopbackHttpServer& server() { return server_; }

 private:
  // Guards next_, which the handler changes for each request; replies_ is only read once the
  // server exists.
  std::mutex mutex_;
  std::vector<ScriptedReply> replies_;
  std::size_t next_ = 0;
  // Declared last on purpose: members are built in order and destroyed in reverse, so the mutex,
  // replies and counter exist before the handler can run and outlive the server.
  LoopbackHttpServer server_;
};

// A chat completion whose first choice carries `content` (a text or null).
ScriptedReply completion(json content) {
  // The explicit json::array keeps the single choice a list. Passing nullptr as content gives a
  // JSON null, which is how the tests script a reply without text.
  json reply = {{"id", "c1"}, {"choices", json::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}})}};
  return ScriptedReply::json(200, reply.dump());
}

// Valid settings that a test then spoils or adjusts in one place. The selected provider and the
// selected prompt both sit at index 1 behind an unselected entry, so code that simply took the
// first entry would be noticed, and tests can reach them by that index.
settings::AppSettings settings_for(const std::string& base_url, std::string provider_id = "custom",
                                   bool structured = true) {
  settings::AppSettings s;
  s.post_process_enabled = false;  // the binding decides, not this setting
  s.post_process_provider_id = provider_id;
  // All three base addresses lead to the loopback server under different paths, so a request to
  // the wrong provider is still recorded. The chosen one ends in a slash, while the tests expect
  // the target /v1/chat/completions without a doubled slash.
  s.post_process_providers = {
      {"openai", "OpenAI", base_url + "/openai/", false, std::nullopt, true},
      {provider_id, "Test", base_url + "/v1/", true, std::nullopt, structured},
      {std::string(kOnDeviceProviderId), "Apple Intelligence", base_url + "/on-device", false, std::nullopt, true},
  };
  // The on-device entry holds a name rather than a number, which the on-device tests expect to
  // mean no word limit.
  s.post_process_models = {{provider_id, "test-model"}, {std::string(kOnDeviceProviderId), "Apple Intelligence"}};
  s.post_process_api_keys = {{provider_id, "sk-test"}};
  // The selected prompt has white space at both ends and around the placeholder. As a system
  // message it is expected to shrink to "Clean up this text:".
  s.post_process_prompts = {{"other", "Other", "Unused ${output}"},
                            {"clean", "Clean", "  Clean up this text:\n${output}\n"}};
  s.post_process_selected_prompt_id = "clean";
  return s;
}

// Limits that keep a stuck request from blocking the test run for long. The on-device module stays
// the default one unless a test replaces it.
Backends loopback_backends() {
  Backends b;
  b.request.connect_timeout = 5s;
  b.request.total_timeout = 20s;
  return b;
}

// Goes through the overload that takes backends, so the short time-outs apply. Without a token the
// request cannot be cancelled by the test.
std::optional<std::string> run(const settings::AppSettings& s, std::string_view text,
                               std::shared_ptr<network::CancelToken> cancel = nullptr) {
  return post_process_transcript(s, text, std::move(cancel), loopback_backends());
}

// The messages this module logged, as "LEVEL message".
std::vector<std::string> our_lines(const log::Capture& cap) {
  std::vector<std::string> out;
  // Records from other targets, such as those of the network layer, are dropped, so a test can
  // compare the complete list of lines exactly.
  for (const auto& r : cap.records())
    if (r.target == kLogTarget) out.push_back(std::string(log::level_name(r.level)) + " " + r.message);
  return out;
}

// Compares the whole line including its level, so the right message at the wrong level does not
// count.
bool has_line(const log::Capture& cap, const std::string& line) {
  auto lines = our_lines(cap);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Unlike our_lines this keeps every target, because a key must not appear in the log of any module
// involved in the request.
std::string all_log_text(const log::Capture& cap) {
  std::string out;
  for (const auto& r : cap.records()) out += r.target + " " + r.message + "\n";
  return out;
}

// The parser throws on a body that is not JSON, which fails the test that asked for it.
json body_of(const CapturedRequest& r) { return json::parse(r.body); }

}  // namespace

// Every case removes or blanks one piece of otherwise valid settings. The provider would answer
// with a usable text, so a check that let the case through would show both in the result and in
// the recorded requests.
TEST(PostProcessSelection, EachMissingPieceEndsWithoutARequest) {
  FakeProvider provider({completion("rewritten")});
  struct Case {
    std::string name;
    std::function<void(settings::AppSettings&)> change;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"selected id has no entry", [](auto& s) { s.post_process_provider_id = "missing"; },
       "DEBUG Post-processing enabled but no provider is selected"},
      {"custom selected but absent",
       [](auto& s) {
         s.post_process_provider_id = "custom";
         // Erases the entry that settings_for put at index 1, leaving the selected id pointing at
         // nothing.
         s.post_process_providers.erase(s.post_process_providers.begin() + 1);
       },
       "DEBUG Post-processing enabled but no provider is selected"},
      {"id compared exactly", [](auto& s) { s.post_process_provider_id = "Custom"; },
       "DEBUG Post-processing enabled but no provider is selected"},
      {"no model entry", [](auto& s) { s.post_process_models.erase("custom"); },
       "DEBUG Post-processing skipped because provider 'custom' has no model configured"},
      {"model of spaces", [](auto& s) { s.post_process_models["custom"] = " \t "; },
       "DEBUG Post-processing skipped because provider 'custom' has no model configured"},
      {"no prompt selected", [](auto& s) { s.post_process_selected_prompt_id.reset(); },
       "DEBUG Post-processing skipped because no prompt is selected"},
      {"selected prompt gone", [](auto& s) { s.post_process_selected_prompt_id = "gone"; },
       "DEBUG Post-processing skipped because prompt 'gone' was not found"},
      {"prompt of white space", [](auto& s) { s.post_process_prompts[1].prompt = " \n\t "; },
       "DEBUG Post-processing skipped because the selected prompt is empty"},
  };
  for (const auto& c : cases) {
    // Built afresh for every case, since the change edits the settings in place and must not leak
    // into the next case.
    auto s = settings_for(provider.url());
    c.change(s);
    log::Capture cap;
    EXPECT_EQ(run(s, "hello"), std::nullopt) << c.name;
    // The full list is compared, not just its last line: the refusal has to come before the
    // "Starting LLM post-processing" line is written.
    EXPECT_EQ(our_lines(cap), std::vector<std::string>{c.line}) << c.name;
  }
  // One provider serves the whole loop, so this single check covers all cases together.
  EXPECT_TRUE(provider.requests().empty());
}

TEST(PostProcessStructured, SendsThePromptAsSystemMessageAndTheTextAsUserMessage) {
  FakeProvider provider({completion(R"({"transcription":"Hello, world."})")});
  auto s = settings_for(provider.url());
  s.post_process_models["custom"] = " test-model ";  // trimmed only for the check
  log::Capture cap;
  EXPECT_EQ(run(s, "um hello world"), "Hello, world.");

  auto reqs = provider.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk-test");
  auto body = body_of(reqs[0]);
  // The model name travels with its surrounding spaces; only the test for a blank name ignores
  // them.
  EXPECT_EQ(body["model"], " test-model ");
  // The placeholder is taken out of the prompt and the rest trimmed, because in this form the
  // dictated text goes separately as the user message.
  EXPECT_EQ(body["messages"], json::parse(R"([{"role":"system","content":"Clean up this text:"},
                                               {"role":"user","content":"um hello world"}])"));
  EXPECT_EQ(body["response_format"]["type"], "json_schema");
  EXPECT_EQ(body["response_format"]["json_schema"]["name"], "transcription_output");
  EXPECT_EQ(body["response_format"]["json_schema"]["schema"]["required"], json::array({"transcription"}));

  // The two spaces after "model:" come from the untrimmed name. The length 13 is that of "Hello,
  // world.", the extracted field, not of the JSON around it.
  EXPECT_EQ(our_lines(cap), (std::vector<std::string>{
                                "DEBUG Starting LLM post-processing with provider 'custom' (model:  test-model )",
                                "DEBUG Using structured outputs for provider 'custom'",
                                "DEBUG Structured output post-processing succeeded for provider 'custom'. Output "
                                "length: 13 chars",
                            }));
}

// A reply that arrives but cannot be used is still an answer. Depending on what is wrong, the raw
// content is returned or nothing at all, but the plain prompt is not tried.
TEST(PostProcessStructured, RepliesAreReadWithoutFallingBack) {
  struct Case {
    std::string name;
    ScriptedReply reply;
    std::optional<std::string> expected;
    std::string line;  // the closing log line
  };
  const std::string zw(kZeroWidth);
  // Held once because the reply and the expected result are the same text: a field that is not a
  // string makes the whole content come back.
  const std::string number_reply = R"({"transcription": 42})";
  // Lengths in the log count UTF-8 bytes after cleaning: the umlaut case keeps six characters, two
  // of them two bytes long, hence 8. A blank field differs from a missing or null one: it yields
  // no result, while the others yield the raw JSON.
  const std::vector<Case> cases = {
      {"transcription field", completion(R"({"transcription":"Fine.","extra":1})"), "Fine.",
       "DEBUG Structured output post-processing succeeded for provider 'custom'. Output length: 5 chars"},
      {"zero-width characters in the field",
       completion(json({{"transcription", "G" + zw + "r\u00fc" + zw + "\u00dfe\u200b!"}}).dump()), "Gr\u00fc\u00dfe!",
       "DEBUG Structured output post-processing succeeded for provider 'custom'. Output length: 8 chars"},
      {"numeric field gives the raw reply", completion(number_reply), number_reply,
       "ERROR Structured output response missing 'transcription' field"},
      {"null field", completion(R"({"transcription":null})"), R"({"transcription":null})",
       "ERROR Structured output response missing 'transcription' field"},
      {"field missing", completion("{\"text\":\"a\u200db\"}"), "{\"text\":\"ab\"}",
       "ERROR Structured output response missing 'transcription' field"},
      {"JSON that is not an object", completion(R"(["transcription"])"), R"(["transcription"])",
       "ERROR Structured output response missing 'transcription' field"},
      {"no content", completion(nullptr), std::nullopt, "ERROR LLM API response has no content"},
      {"blank field keeps the transcription", completion(json({{"transcription", " \n" + zw}}).dump()), std::nullopt,
       "WARN LLM post-processing returned an empty text; keeping the original transcription"},
      {"no choices", ScriptedReply::json(200, R"({"choices":[]})"), std::nullopt,
       "ERROR LLM API response has no content"},
  };
  for (const auto& c : cases) {
    // A new provider per case keeps the request count per case. Its one reply repeats, so a
    // mistaken fallback would be answered and counted rather than fail unseen.
    FakeProvider provider({c.reply});
    log::Capture cap;
    EXPECT_EQ(run(settings_for(provider.url()), "text"), c.expected) << c.name;
    EXPECT_EQ(provider.requests().size(), 1u) << c.name << ": only a failed request falls back";
    auto lines = our_lines(cap);
    // Stops the test before back() is called on an empty vector, which would be undefined
    // behaviour.
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines.back(), c.line) << c.name;
  }
}

TEST(PostProcessStructured, MalformedJsonComesBackRawWithoutZeroWidthCharacters) {
  FakeProvider provider({completion("Sure\u200b! Here\ufeff is: clean text")});
  log::Capture cap;
  EXPECT_EQ(run(settings_for(provider.url()), "text"), "Sure! Here is: clean text");
  auto lines = our_lines(cap);
  ASSERT_FALSE(lines.empty());
  // Only the start and the end are compared, since the text between them is the JSON parser's own
  // wording.
  EXPECT_TRUE(lines.back().starts_with("ERROR Failed to parse structured output JSON: ")) << lines.back();
  EXPECT_TRUE(lines.back().ends_with(". Returning raw content.")) << lines.back();
  EXPECT_EQ(provider.requests().size(), 1u);
}

TEST(PostProcessFallback, FailedStructuredRequestSendsThePlainPrompt) {
  FakeProvider provider({ScriptedReply::json(400, R"({"error":"response_format unsupported"})"),
                         completion("Fixed\u200c text.")});
  auto s = settings_for(provider.url());
  // Two complete placeholders and one cut off before its closing brace: the first two are
  // replaced, the fragment must stay as it is.
  s.post_process_prompts[1].prompt = "Fix: ${output}. Again: ${output}${outpu";
  log::Capture cap;
  // The dictated text holds a dollar sign and quotes, so it also shows that the insertion is
  // literal and that the JSON escaping happens afterwards.
  EXPECT_EQ(run(s, "um $ hello \"x\""), "Fixed text.");

  auto reqs = provider.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(body_of(reqs[0]).contains("response_format"));
  EXPECT_EQ(reqs[1].target, "/v1/chat/completions");
  // Compared as bytes, not as parsed JSON, which fixes the key order and shows that
  // response_format is gone. The whole prompt with the text inside it becomes one user message.
  EXPECT_EQ(reqs[1].body,
            R"({"model":"test-model","messages":[{"role":"user","content":)"
            R"("Fix: um $ hello \"x\". Again: um $ hello \"x\"${outpu"}]})");
  // Five bytes for "Fix: ", twice 14 for the text, nine for ". Again: " and seven for the fragment
  // make 49, the length the log must report.
  const std::string processed = R"(Fix: um $ hello "x". Again: um $ hello "x"${outpu)";
  // The provider's own error body does not appear; the log carries the general message for a
  // rejected request. That message ends in a full stop and the line adds another.
  EXPECT_EQ(our_lines(cap),
            (std::vector<std::string>{
                "DEBUG Starting LLM post-processing with provider 'custom' (model: test-model)",
                "DEBUG Using structured outputs for provider 'custom'",
                "WARN Structured output failed for provider 'custom': The request was rejected while contacting the "
                "language model service. Please review your settings and try again.. Falling back to legacy mode.",
                "DEBUG Processed prompt length: " + std::to_string(processed.size()) + " chars",
                "DEBUG LLM post-processing succeeded for provider 'custom'. Output length: 11 chars",
            }));
}

TEST(PostProcessFallback, BothRequestsFailingGiveNothing) {
  // The single reply repeats, so the structured request and the plain one both meet a 503.
  FakeProvider provider({ScriptedReply::json(503, "{}", "Service Unavailable")});
  log::Capture cap;
  EXPECT_EQ(run(settings_for(provider.url()), "text"), std::nullopt);
  EXPECT_EQ(provider.requests().size(), 2u);
  // The closing line names the plain request's failure; the structured failure has been logged as
  // a warning before it.
  EXPECT_EQ(our_lines(cap).back(),
            "ERROR LLM post-processing failed for provider 'custom': The server is temporarily unavailable while "
            "contacting the language model service. Please try again.. Falling back to original transcription.");
}

// With structured output switched off for the provider there is one attempt only, so a refusal
// ends the rewrite at once instead of leading to a second request.
TEST(PostProcessLegacy, ProviderWithoutStructuredOutputSendsOnlyThePlainPrompt) {
  struct Case {
    std::string name;
    std::string prompt;
    ScriptedReply reply;
    std::string expected_user_content;
    std::optional<std::string> expected;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"placeholder replaced, reply cleaned", "Rewrite: ${output}", completion("\ufeffDone\u200d."),
       "Rewrite: hi there", "Done.",
       "DEBUG LLM post-processing succeeded for provider 'plain'. Output length: 5 chars"},
      {"prompt without placeholder sent unchanged", "Say something nice.", completion("Nice."),
       "Say something nice.", "Nice.",
       "DEBUG LLM post-processing succeeded for provider 'plain'. Output length: 5 chars"},
      {"no content", "${output}", completion(nullptr), "hi there", std::nullopt,
       "ERROR LLM API response has no content"},
      {"empty reply keeps the transcription", "${output}", completion(""), "hi there", std::nullopt,
       "WARN LLM post-processing returned an empty text; keeping the original transcription"},
      {"authentication refused", "${output}", ScriptedReply::json(401, R"({"error":"bad key"})", "Unauthorized"),
       "hi there", std::nullopt,
       "ERROR LLM post-processing failed for provider 'plain': Authentication failed while contacting the language "
       "model service. Please sign in again.. Falling back to original transcription."},
  };
  for (const auto& c : cases) {
    FakeProvider provider({c.reply});
    auto s = settings_for(provider.url(), "plain", /*structured=*/false);
    // Index 1 is the selected prompt. A prompt of just "${output}" makes the user message equal to
    // the dictated text, "hi there"; one without the placeholder goes out without the text.
    s.post_process_prompts[1].prompt = c.prompt;
    log::Capture cap;
    EXPECT_EQ(run(s, "hi there"), c.expected) << c.name;
    auto reqs = provider.requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    auto body = body_of(reqs[0]);
    // Checks the request itself, while the log check further down covers the announcement, so
    // neither can drift from the other.
    EXPECT_FALSE(body.contains("response_format")) << c.name;
    EXPECT_EQ(body["messages"], json::array({{{"role", "user"}, {"content", c.expected_user_content}}})) << c.name;
    EXPECT_FALSE(has_line(cap, "DEBUG Using structured outputs for provider 'plain'")) << c.name;
    EXPECT_EQ(our_lines(cap).back(), c.line) << c.name;
  }
}

TEST(PostProcessKeys, EmptyKeyStillSendsAndNoKeyReachesTheLog) {
  {
    FakeProvider provider({completion("ok")});
    auto s = settings_for(provider.url());
    s.post_process_api_keys.clear();
    // "ok" is not JSON, so it comes back by the raw-content path of the structured request, which
    // is why one request is enough.
    EXPECT_EQ(run(s, "text"), "ok");
    ASSERT_EQ(provider.requests().size(), 1u);
    // No header at all is expected, not a "Bearer" with nothing after it.
    EXPECT_EQ(provider.requests()[0].header_count("Authorization"), 0u);
  }
  {
    // The provider echoes the key in its refusal; neither request's log may carry it.
    const std::string key = "sk-live-7f3a9c";
    FakeProvider provider({ScriptedReply::json(401, R"({"error":"invalid key sk-live-7f3a9c"})")});
    auto s = settings_for(provider.url());
    s.post_process_api_keys["custom"] = key;
    log::Capture cap;
    EXPECT_EQ(run(s, "text"), std::nullopt);
    EXPECT_EQ(provider.requests().size(), 2u);
    // The fallback request must carry the key as well, not only the first one.
    EXPECT_EQ(provider.requests()[1].header("Authorization"), "Bearer " + key);
    EXPECT_EQ(all_log_text(cap).find(key), std::string::npos) << all_log_text(cap);
  }
}

// A line break in a header value would begin a new header on the wire. The key is therefore
// refused locally, for the structured attempt and again for the plain one.
TEST(PostProcessKeys, KeyWithLineBreakIsRefusedBeforeAnythingIsSent) {
  struct Case {
    std::string provider_id;
    std::string error;
  };
  const Case cases[] = {
      {"custom", "Invalid authorization header value: failed to parse header value"},
      {"anthropic", "Invalid API key header value: failed to parse header value"},
  };
  for (const auto& c : cases) {
    FakeProvider provider({completion("should not be asked")});
    // The provider id decides which of the two error texts appears, so both ways of building the
    // key header are covered.
    auto s = settings_for(provider.url(), c.provider_id);
    s.post_process_api_keys[c.provider_id] = "sk-abc\r\nX-Injected: yes";
    log::Capture cap;
    EXPECT_EQ(run(s, "text"), std::nullopt) << c.provider_id;
    // The fallback is tried although the key is bad, as the warning below shows, but it stops at
    // the same check before sending.
    EXPECT_TRUE(provider.requests().empty()) << c.provider_id;
    EXPECT_TRUE(has_line(cap, "WARN Structured output failed for provider '" + c.provider_id + "': " + c.error +
                                  ". Falling back to legacy mode."))
        << all_log_text(cap);
    EXPECT_EQ(our_lines(cap).back(), "ERROR LLM post-processing failed for provider '" + c.provider_id + "': " +
                                         c.error + ". Falling back to original transcription.");
    // The parts before and after the line break are searched separately, because a log that
    // printed only one of them would escape a search for the whole key.
    EXPECT_EQ(all_log_text(cap).find("X-Injected"), std::string::npos) << all_log_text(cap);
    EXPECT_EQ(all_log_text(cap).find("sk-abc"), std::string::npos) << all_log_text(cap);
  }
}

TEST(PostProcessCancel, CancelAbortsTheRunningRequestAndSendsNoFallback) {
  // The reply never comes, so the request is certain to be still running when the token is
  // cancelled.
  FakeProvider provider({ScriptedReply::hang()});
  auto s = settings_for(provider.url());
  auto token = std::make_shared<network::CancelToken>();
  // Without the cancel the request would end by its time-out instead, which
  // the log tells apart.
  auto backends = loopback_backends();
  // Far longer than the cancel needs, so that a time-out cannot end the request first.
  backends.request.total_timeout = 60s;
  log::Capture cap;
  // Runs on its own thread so that this one can cancel. The lambda holds references to locals,
  // which is sound because the future is declared last and its destructor waits for the task, even
  // when the assertion below leaves early.
  auto pending = std::async(std::launch::async, [&] { return post_process_transcript(s, "text", token, backends); });
  // Waits until the request has reached the server; a cancel before that would test the case of a
  // token cancelled before the start instead.
  ASSERT_TRUE(provider.server().wait_for_requests(1));
  token->cancel();
  EXPECT_EQ(pending.get(), std::nullopt);
  // The client has to close its connection, not merely stop waiting for the answer.
  EXPECT_TRUE(provider.server().wait_for_client_gone());
  EXPECT_EQ(provider.requests().size(), 1u) << "a cancelled dictation sends no fallback request";
  // Searches the whole capture rather than our_lines, and the wording separates a cancel from a
  // time-out.
  EXPECT_TRUE(cap.contains(log::Level::error, "Chat completion request failed: request cancelled"));
}

TEST(PostProcessCancel, CancelledBeforeTheStartSendsNothing) {
  FakeProvider provider({completion("ok")});
  auto token = std::make_shared<network::CancelToken>();
  // The token is cancelled before the call, so neither the structured nor the plain request may
  // leave.
  token->cancel();
  EXPECT_EQ(run(settings_for(provider.url()), "text", token), std::nullopt);
  EXPECT_TRUE(provider.requests().empty());
}

TEST(PostProcessOnDevice, UnavailableOnThisSystemGivesNothingAndNoRequest) {
  FakeProvider provider({completion("ok")});
  auto s = settings_for(provider.url());
  // Only the selection changes. The on-device entry still has a loopback address, so a fallback
  // over the network would be recorded.
  s.post_process_provider_id = std::string(kOnDeviceProviderId);
  log::Capture cap;
  // The contract's own entry point: the linked module, which has no model on Linux.
  EXPECT_EQ(post_process_transcript(s, "text"), std::nullopt);
  // The on-device provider is marked as structured, which is why that line comes before the
  // availability check gives up.
  EXPECT_EQ(our_lines(cap),
            (std::vector<std::string>{
                "DEBUG Starting LLM post-processing with provider 'apple_intelligence' (model: Apple Intelligence)",
                "DEBUG Using structured outputs for provider 'apple_intelligence'",
                "DEBUG Apple Intelligence selected but not currently available on this device",
            }));
  EXPECT_TRUE(provider.requests().empty()) << "no fallback to a network request";
}

namespace {

// A stand-in for the system-model module behind its C interface.
struct OnDeviceScript {
  // The first three members are what the module is to answer; the rest records what it was asked.
  // The script is global because the module is a set of plain function pointers, which cannot
  // carry state of their own.
  std::int32_t available = 1;
  const char* response = nullptr;
  const char* error = nullptr;
  int calls = 0;
  std::string system_prompt, user_content;
  // Starts at -1 because 0 is a real value here, the one for no limit.
  std::int32_t limit = -1;
} g_on_device;

// A heap copy with room for the closing zero byte. The response is later handed to a release
// function, which must not be given the string literals of the script.
char* dup_or_null(const char* s) {
  if (!s) return nullptr;
  auto* out = static_cast<char*>(std::malloc(std::strlen(s) + 1));
  std::strcpy(out, s);
  return out;
}

std::int32_t script_available() { return g_on_device.available; }
// The arguments are copied into strings, so they can be checked after the caller's buffers are
// gone.
AppleLLMResponse* script_process(const char* s, const char* u, std::int32_t limit) {
  ++g_on_device.calls;
  g_on_device.system_prompt = s;
  g_on_device.user_content = u;
  g_on_device.limit = limit;
  // Zeroed memory leaves no field of the response undefined, including those not set below.
  auto* r = static_cast<AppleLLMResponse*>(std::calloc(1, sizeof(AppleLLMResponse)));
  r->response = dup_or_null(g_on_device.response);
  r->error_message = dup_or_null(g_on_device.error);
  // Success follows from the script alone: a set error message means failure, even if a response
  // were set too.
  r->success = g_on_device.error ? 0 : 1;
  return r;
}
void script_free(AppleLLMResponse* r) { free_apple_llm_response(r); }

// The order of the pointers must match the member order of the module: availability, processing,
// release.
const llm_client::AppleLlmModule kScriptedModule{&script_available, &script_process, &script_free};

}  // namespace

// For this provider the model setting doubles as the word limit: "120" and " 120 " both give 120,
// and text that is not a number gives 0.
TEST(PostProcessOnDevice, ModelRunsWithThePromptAndTheWordLimit) {
  struct Case {
    std::string name;
    std::string model;
    std::int32_t available;
    const char* response;
    const char* error;
    std::int32_t expected_limit;  // -1: the module is not asked
    std::optional<std::string> expected;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"word limit from digits", "120", 1, "Short \u200btext.", nullptr, 120, "Short text.",
       "DEBUG Apple Intelligence post-processing succeeded. Output length: 11 chars"},
      {"word limit with spaces around", " 120 ", 1, "Fine", nullptr, 120, "Fine",
       "DEBUG Apple Intelligence post-processing succeeded. Output length: 4 chars"},
      {"model name means no limit", "Apple Intelligence", 1, "Fine", nullptr, 0, "Fine",
       "DEBUG Apple Intelligence post-processing succeeded. Output length: 4 chars"},
      {"blank answer", "Apple Intelligence", 1, " \n ", nullptr, 0, std::nullopt,
       "DEBUG Apple Intelligence returned an empty response"},
      {"module error", "Apple Intelligence", 1, nullptr, "Model busy", 0, std::nullopt,
       "ERROR Apple Intelligence post-processing failed: Model busy"},
      {"not available", "Apple Intelligence", 0, "unused", nullptr, -1, std::nullopt,
       "DEBUG Apple Intelligence selected but not currently available on this device"},
  };
  FakeProvider provider({completion("network")});
  for (const auto& c : cases) {
    // Assigning a whole new script also resets the call count and the recorded arguments, so
    // nothing carries over from the previous case.
    g_on_device = OnDeviceScript{.available = c.available, .response = c.response, .error = c.error};
    auto s = settings_for(provider.url());
    s.post_process_provider_id = std::string(kOnDeviceProviderId);
    s.post_process_models[std::string(kOnDeviceProviderId)] = c.model;
    auto backends = loopback_backends();
    // Replaces the system module for this call only; the time-outs from loopback_backends remain.
    backends.on_device = &kScriptedModule;
    log::Capture cap;
    EXPECT_EQ(post_process_transcript(s, "the dictated text", nullptr, backends), c.expected) << c.name;
    EXPECT_EQ(our_lines(cap).back(), c.line) << c.name;
    if (c.expected_limit < 0) {
      EXPECT_EQ(g_on_device.calls, 0) << c.name;
      // The module was never asked, so there are no recorded arguments to compare.
      continue;
    }
    EXPECT_EQ(g_on_device.calls, 1) << c.name;
    EXPECT_EQ(g_on_device.limit, c.expected_limit) << c.name;
    // The module receives the same split as a structured network request: the trimmed prompt
    // without its placeholder, and the dictated text on its own.
    EXPECT_EQ(g_on_device.system_prompt, "Clean up this text:") << c.name;
    EXPECT_EQ(g_on_device.user_content, "the dictated text") << c.name;
  }
  // The provider would have answered "network", so a fallback after the blank answer, the module
  // error or the missing model would show here and in the result.
  EXPECT_TRUE(provider.requests().empty()) << "the on-device outcome is final";
}
