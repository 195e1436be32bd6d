/*
 * Tests the prompt run, the word limit and the UTF-8 repair without a real model. FakeModel hands
 * out queued replies and writes each session opening and request to one log, so a test can check
 * both the record a caller gets and the order of calls that led to it. Record frees its C record
 * when the scope ends. One test goes through the extern "C" functions and relies on the platform
 * having no model.
 */
#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "apple_intelligence/apple_intelligence.h"
#include "apple_intelligence/system_model.hpp"

using namespace vellacor::apple_intelligence;

namespace {

// A scripted model: each request takes the next scripted reply.
struct FakeModel : SystemModel {
  bool available = true;
  std::deque<ModelReply> structured;
  std::deque<ModelReply> plain;
  bool throw_on_open = false;
  std::vector<std::string> log;  // what reached the model, in order

  bool is_available() override { return available; }
  std::unique_ptr<SystemModelSession> open_session(std::string_view instructions) override {
    log.push_back("open:" + std::string(instructions));
    if (throw_on_open) throw std::runtime_error("session refused");
    return std::make_unique<Session>(*this);
  }

  struct Session : SystemModelSession {
    explicit Session(FakeModel& m) : m(m) {}
    // Sessions share the model's queues and log, so the model must outlive them; run_system_model
    // drops its session before it returns.
    FakeModel& m;
    ModelReply respond_structured(std::string_view prompt) override {
      m.log.push_back("structured:" + std::string(prompt));
      return take(m.structured);
    }
    ModelReply respond_plain(std::string_view prompt) override {
      m.log.push_back("plain:" + std::string(prompt));
      return take(m.plain);
    }
    // An empty queue answers with an error rather than reading from an empty deque, so a request
    // the test did not expect shows up as a failed reply.
    static ModelReply take(std::deque<ModelReply>& q) {
      if (q.empty()) return std::unexpected(std::optional<std::string>("unscripted request"));
      auto r = std::move(q.front());
      q.pop_front();
      return r;
    }
  };
};

// Owns one C record and releases it through the module's own function, even when an ASSERT leaves
// the test early.
struct Record {
  explicit Record(AppleLLMResponse* r) : r(r) {}
  ~Record() { free_apple_llm_response(r); }
  AppleLLMResponse* r;
};

ModelReply fail(std::optional<std::string> why) { return std::unexpected(std::move(why)); }

}  // namespace

// A text with no more words than the limit must come back byte for byte: the sample has six words,
// so a limit of 5 rebuilds it with single spaces and 6 keeps the double one.
TEST(WordLimit, CutsToTheFirstWordsOnlyWhenThereAreMore) {
  struct Case {
    std::string text;
    std::int32_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {"one two  three four five six", 5, "one two three four five"},
      {"one two  three four five six", 6, "one two  three four five six"},
      {"one two  three four five six", 0, "one two  three four five six"},
      {"one two  three four five six", -3, "one two  three four five six"},
      {"  lead\n\nline\tbreaks\u00a0and\u3000wide  ", 3, "lead line breaks"},
      {"  two words  ", 2, "  two words  "},
      {"", 4, ""},
      {"caf\u00e9 na\u00efve r\u00e9sum\u00e9", 2, "caf\u00e9 na\u00efve"},
      // A zero-width space is no white space: it stays inside its word.
      {"a\u200bb c", 1, "a\u200bb"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_word_limit(c.text, c.limit), c.expected) << c.text << " / " << c.limit;
}

TEST(SystemModelRun, StructuredAnswerWithInstructionsAndLimit) {
  FakeModel model;
  model.structured.push_back(ModelReply("one two  three four five six"));
  Record rec(run_system_model(&model, "Clean it up", "um hello", 5));
  ASSERT_NE(rec.r, nullptr);
  EXPECT_EQ(rec.r->success, 1);
  EXPECT_STREQ(rec.r->response, "one two three four five");
  EXPECT_EQ(rec.r->error_message, nullptr);
  // Exactly one request: a structured answer that succeeds must not be followed by a plain one.
  EXPECT_EQ(model.log, (std::vector<std::string>{"open:Clean it up", "structured:um hello"}));
}

TEST(SystemModelRun, RefusedStructuredRequestFallsBackToPlainTextSilently) {
  FakeModel model;
  model.structured.push_back(fail("guardrail"));
  model.plain.push_back(ModelReply("plain one two three"));
  Record rec(run_system_model(&model, "sys", "text", 2));
  EXPECT_EQ(rec.r->success, 1);
  EXPECT_STREQ(rec.r->response, "plain one");
  EXPECT_EQ(rec.r->error_message, nullptr);
  // Both requests follow a single open, so the retry reuses the session, and the first refusal's
  // text is dropped.
  EXPECT_EQ(model.log, (std::vector<std::string>{"open:sys", "structured:text", "plain:text"}));
}

TEST(SystemModelRun, FailuresBecomeErrorRecords) {
  struct Case {
    const char* name;
    std::optional<std::string> plain_error;
    bool throw_on_open;
    bool available;
    std::string expected;
  };
  // The nullopt row is a refusal without text, which must turn into kUnknownError. The "unused"
  // rows stop before any request, so their queued replies are not taken.
  const Case cases[] = {
      {"plain request fails too", "The model is busy.", false, true, "The model is busy."},
      {"failure without a description", std::nullopt, false, true, "Unknown error"},
      {"session cannot open", "unused", true, true, "session refused"},
      {"model not available", "unused", false, false, std::string(kNotAvailable)},
  };
  for (const auto& c : cases) {
    FakeModel model;
    model.available = c.available;
    model.throw_on_open = c.throw_on_open;
    // Queued in every row so that the plain request's outcome decides the message; "structured
    // refused" must never reach the record.
    model.structured.push_back(fail("structured refused"));
    model.plain.push_back(fail(c.plain_error));
    Record rec(run_system_model(&model, "s", "u", 0));
    ASSERT_NE(rec.r, nullptr) << c.name;
    EXPECT_EQ(rec.r->success, 0) << c.name;
    EXPECT_EQ(rec.r->response, nullptr) << c.name;
    ASSERT_NE(rec.r->error_message, nullptr) << c.name;
    EXPECT_EQ(std::string(rec.r->error_message), c.expected) << c.name;
    if (!c.available) {
      EXPECT_TRUE(model.log.empty()) << "an unavailable model is not asked";
    }
  }
}

TEST(SystemModelRun, EmptyAnswerIsASuccessAndInputsAreRepaired) {
  FakeModel model;
  model.structured.push_back(ModelReply(""));
  Record rec(run_system_model(&model, "bad \xff byte", nullptr, 3));
  EXPECT_EQ(rec.r->success, 1);
  EXPECT_STREQ(rec.r->response, "");
  // The lone byte FF became the three bytes of U+FFFD before the session opened, and the null user
  // text arrived as an empty prompt.
  EXPECT_EQ(model.log, (std::vector<std::string>{"open:bad \xef\xbf\xbd byte", "structured:"}));
}

TEST(SystemModelModule, OnLinuxThereIsNoSystemModel) {
  EXPECT_EQ(platform_system_model(), nullptr);
  EXPECT_EQ(is_apple_intelligence_available(), 0);
  Record rec(process_text_with_system_prompt_apple("system", "user", 10));
  ASSERT_NE(rec.r, nullptr);
  EXPECT_EQ(rec.r->success, 0);
  EXPECT_EQ(rec.r->response, nullptr);
  EXPECT_STREQ(rec.r->error_message, "Apple Intelligence is not currently available on this device.");
  free_apple_llm_response(nullptr);  // does nothing
}

// Valid sequences of two and four bytes must pass through unchanged, while a bad byte between good
// ones is replaced alone.
TEST(Utf8Repair, InvalidSequencesBecomeReplacementCharacters) {
  EXPECT_EQ(repair_utf8("plain \xc3\xa9"), "plain \xc3\xa9");
  EXPECT_EQ(repair_utf8("a\xffz"), "a\xef\xbf\xbdz");
  // A truncated sequence is one replacement; a surrogate's bytes are three.
  EXPECT_EQ(repair_utf8("x\xe2\x82"), "x\xef\xbf\xbd");
  EXPECT_EQ(repair_utf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(repair_utf8("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
}
