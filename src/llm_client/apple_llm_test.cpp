/*
 * Tests the wrapper with a scripted module, then the linked one, then the word limit parser. The
 * scripted functions are plain C function pointers and cannot carry state, so they share the
 * global g: a test sets g.make, calls the wrapper, and reads back the arguments and counts that
 * the functions left there. The fixture resets g before each of its tests.
 */
#include "llm_client/apple_llm.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>

using namespace vellacor::llm_client;

namespace {

// A module of our own behind the C interface: it answers what the test
// scripts and counts every record it hands out and gets back.
struct Script {
  // Has to be set before test_process runs, which calls it without a check.
  AppleLLMResponse* (*make)() = nullptr;
  int calls = 0;
  int frees = 0;
  std::string system_prompt, user_content;
  // Starts at a value no test passes, so a limit that was not handed on would show.
  std::int32_t limit = -99;
  std::int32_t available = 1;
} g;

// Allocated with malloc because the copy ends up in a record that the linked module's C free
// function releases.
char* dup(const char* s) {
  auto* out = static_cast<char*>(std::malloc(std::strlen(s) + 1));
  std::strcpy(out, s);
  return out;
}

// The record takes over both strings; either may be null.
AppleLLMResponse* record(char* response, std::int32_t success, char* error) {
  auto* r = static_cast<AppleLLMResponse*>(std::calloc(1, sizeof(AppleLLMResponse)));
  r->response = response;
  r->success = success;
  r->error_message = error;
  return r;
}

std::int32_t test_available() { return g.available; }
AppleLLMResponse* test_process(const char* s, const char* u, std::int32_t limit) {
  ++g.calls;
  g.system_prompt = s;
  g.user_content = u;
  g.limit = limit;
  return g.make();
}
void test_free(AppleLLMResponse* r) {
  if (r) ++g.frees;
  free_apple_llm_response(r);
}

const AppleLlmModule kTestModule{&test_available, &test_process, &test_free};

class AppleLlmWrapper : public ::testing::Test {
 protected:
  void SetUp() override { g = Script{}; }
};

}  // namespace

TEST_F(AppleLlmWrapper, PassesTextsAndLimitAndFreesTheAnswer) {
  g.make = [] { return record(dup("Cleaned text."), 1, nullptr); };
  auto r = process_text_with_apple_llm("Be brief", "uh cleaned text", 42, kTestModule);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Cleaned text.");
  EXPECT_EQ(g.system_prompt, "Be brief");
  EXPECT_EQ(g.user_content, "uh cleaned text");
  EXPECT_EQ(g.limit, 42);
  EXPECT_EQ(g.frees, 1);
}

TEST_F(AppleLlmWrapper, ReadsEveryKindOfRecord) {
  struct Case {
    const char* name;
    AppleLLMResponse* (*make)();
    // An empty string here still means success: a record with flag 1 and no text gives an empty
    // answer, not an error.
    std::optional<std::string> text;  // else the error below
    std::string error;
    int frees;
  };
  const Case cases[] = {
      {"success without text", [] { return record(nullptr, 1, nullptr); }, "", "", 1},
      {"invalid UTF-8 answer", [] { return record(dup("caf\xe9!"), 1, nullptr); }, "caf\xef\xbf\xbd!", "", 1},
      {"failure with message", [] { return record(nullptr, 0, dup("Model busy")); }, std::nullopt, "Model busy", 1},
      {"failure without message", [] { return record(nullptr, 0, nullptr); }, std::nullopt, "Unknown error", 1},
      {"invalid UTF-8 message", [] { return record(nullptr, 0, dup("bad \xff")); }, std::nullopt,
       "bad \xef\xbf\xbd", 1},
      // Only 1 counts as success, whatever else the record holds.
      {"success flag 2", [] { return record(dup("ignored"), 2, dup("odd flag")); }, std::nullopt, "odd flag", 1},
      {"null record", [] { return static_cast<AppleLLMResponse*>(nullptr); }, std::nullopt,
       "Null response from Apple LLM", 0},
  };
  for (const auto& c : cases) {
    // Reset for each case, so that frees counts this case's record alone: 1 for a real record, 0
    // for the null one.
    g = Script{};
    g.make = c.make;
    auto r = process_text_with_apple_llm("s", "u", 0, kTestModule);
    if (c.text) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, *c.text) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
    EXPECT_EQ(g.frees, c.frees) << c.name;
  }
}

TEST_F(AppleLlmWrapper, NulInATextStopsBeforeTheModule) {
  g.make = [] { return record(dup("x"), 1, nullptr); };
  // The explicit length keeps the NUL and the 'c' in the string; built from the bare literal it
  // would end after "ab". The NUL sits at index 2, as the error says.
  auto r = process_text_with_apple_llm(std::string("ab\0c", 4), "user", 0, kTestModule);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "nul byte found in provided data at position: 2");
  r = process_text_with_apple_llm("system", std::string("\0", 1), 0, kTestModule);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "nul byte found in provided data at position: 0");
  // Covers both calls: a NUL in either text is found before the module is reached.
  EXPECT_EQ(g.calls, 0);
}

TEST_F(AppleLlmWrapper, AvailabilityIsExactlyOne) {
  // Other non-zero answers, 2 and -1, must not count as true the way they would in a plain C
  // condition.
  for (auto [answer, expected] : {std::pair{1, true}, {0, false}, {2, false}, {-1, false}}) {
    g.available = answer;
    EXPECT_EQ(apple_intelligence_available(kTestModule), expected) << answer;
  }
}

TEST(AppleLlmLinkedModule, ReportsNoModelOnLinux) {
  // No module is given, so the default argument picks the linked one.
  EXPECT_FALSE(apple_intelligence_available());
  auto r = process_text_with_apple_llm("Clean up", "text", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Apple Intelligence is not currently available on this device.");
}

TEST(WordLimitFromModelText, SignedDecimalOrZero) {
  struct Case {
    std::string text;
    std::int32_t expected;
  };
  // Holds both ends of the 32-bit range and the first value past each. The smallest is written as
  // -2147483647 - 1 because 2147483648 does not fit a 32-bit int. The last row shows that trimming
  // also takes the no-break and the ideographic space.
  const Case cases[] = {
      {"120", 120},          {"  120 ", 120},        {"\t120\n", 120},      {"+7", 7},
      {"-5", -5},            {"0", 0},               {"-0", 0},             {"Apple Intelligence", 0},
      {"", 0},               {"  ", 0},              {"+", 0},              {"-", 0},
      {"+-5", 0},            {"++5", 0},             {"--5", 0},            {"12a", 0},
      {"1 2", 0},            {"0x10", 0},            {"1.5", 0},            {"2147483647", 2147483647},
      {"2147483648", 0},     {"-2147483648", -2147483647 - 1},            {"-2147483649", 0},
      {"\u00a0120\u3000", 120},
  };
  for (const auto& c : cases) EXPECT_EQ(word_limit_from_model_text(c.text), c.expected) << "'" << c.text << "'";
}
