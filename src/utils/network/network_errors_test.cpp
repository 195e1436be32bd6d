/*
 * Pins the exact wording of the user-facing sentences and of the log status line. Tables of cases
 * drive the two describing functions that choose between sentences, and single checks cover the
 * fixed pattern and the rule that technical detail stays out. Expected texts are written out in
 * full instead of being built by the code under test, so a change of wording must be made in both
 * places.
 */
#include "utils/network/network_errors.hpp"

#include <gtest/gtest.h>

using namespace vellacor::network;

namespace {

// Two different action phrases show that the sentence follows its argument. A sentence with one
// phrase built in would fail the rows that use the other.
constexpr std::string_view kUpload = "uploading the file";
constexpr std::string_view kLlm = "contacting the language model service";

}  // namespace

TEST(HttpStatusSentences, EveryRowOfTheTable) {
  struct Case {
    std::uint16_t status;
    std::string_view action;
    std::string expected;
  };
  // The four sentences below are shared by several rows, since a whole group of codes must give
  // identical text.
  const std::string unavailable = "The server is temporarily unavailable while uploading the file. Please try again.";
  const std::string failed = "The server failed while uploading the file. Please try again.";
  const std::string rejected =
      "The request was rejected while uploading the file. Please review your settings and try again.";
  const std::string other = "The request failed while uploading the file. Please try again.";
  // The rows sit on both sides of each range edge: 399 and 400, 499 and 500, 599 and 600. The
  // values 0 and 65535 are the ends of the 16-bit type. Both 413 rows expect the same text,
  // because that sentence leaves the action out.
  const Case cases[] = {
      {401, kUpload, "Authentication failed while uploading the file. Please sign in again."},
      {401, kLlm, "Authentication failed while contacting the language model service. Please sign in again."},
      {403, kUpload, "You do not have permission to do this while uploading the file."},
      {404, kLlm, "The server resource was not found while contacting the language model service."},
      {404, "loading available models", "The server resource was not found while loading available models."},
      // The action opens the sentence, uncapitalised.
      {408, kUpload, "uploading the file timed out. Please try again."},
      {413, kUpload, "The selected file is too large for the server to process."},
      {413, kLlm, "The selected file is too large for the server to process."},
      {429, kLlm, "Too many requests while contacting the language model service. Please wait and try again."},
      {502, kUpload, unavailable},
      {503, kUpload, unavailable},
      {504, kUpload, unavailable},
      {503, kLlm, "The server is temporarily unavailable while contacting the language model service. Please try again."},
      {500, kUpload, failed},
      {501, kUpload, failed},
      {505, kUpload, failed},
      {599, kUpload, failed},
      {400, kUpload, rejected},
      {418, kUpload, rejected},
      {451, kUpload, rejected},
      {499, kUpload, rejected},
      {0, kUpload, other},
      {200, kUpload, other},
      {302, kUpload, other},
      {399, kUpload, other},
      {600, kUpload, other},
      {65535, kUpload, other},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed status tells which row
  // failed.
  for (const auto& c : cases)
    EXPECT_EQ(describe_http_status_error(c.action, c.status), c.expected) << "status " << c.status;
}

TEST(RequestErrorSentences, FirstMatchingClassWins) {
  struct Case {
    // Printed on failure, since the flags alone would not show which row broke.
    const char* name;
    RequestError error;
    std::string expected;
  };
  const std::string timeout = "contacting the language model service timed out. Please try again.";
  const std::string connect =
      "Could not reach the server while contacting the language model service. Check your connection and server "
      "settings.";
  const std::string sending = "Could not start the network request while contacting the language model service. "
                              "Please try again.";
  const std::string other = "A network error occurred while contacting the language model service. Please try again.";
  // Flags not named in a row keep their default of false. The rows with two flags fix the order of
  // the tests: time-out before connection failure, and connection failure before sending.
  const Case cases[] = {
      {"time-out", {.timed_out = true}, timeout},
      {"connect time-out", {.timed_out = true, .connect_failed = true}, timeout},
      {"time-out while sending", {.timed_out = true, .while_sending = true}, timeout},
      {"refused", {.connect_failed = true}, connect},
      {"connect failure wins over sending", {.connect_failed = true, .while_sending = true}, connect},
      {"sending", {.while_sending = true}, sending},
      {"could not build", {}, other},
      {"cancelled", {.cancelled = true}, other},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_request_error(kLlm, c.error), c.expected) << c.name;
  // The 408 sentence and the time-out sentence are one.
  EXPECT_EQ(describe_http_status_error(kLlm, 408), timeout);
}

TEST(RequestErrorSentences, DetailNeverReachesTheSentence) {
  // The address appears only in detail, while connect_failed selects a sentence that is otherwise
  // fixed. Finding the address in the result would mean that detail had leaked into it.
  RequestError e{.detail = "Failed to connect to 127.0.0.1 port 1: Connection refused", .connect_failed = true};
  EXPECT_EQ(describe_request_error("loading available models", e).find("127.0.0.1"), std::string::npos);
}

TEST(UnexpectedResponseSentence, NamesTheAction) {
  EXPECT_EQ(describe_unexpected_response("loading available models"),
            "The server returned an unexpected response while loading available models. Please try again.");
}

TEST(StatusLineText, CodeAndReasonForTheLog) {
  // The first four codes are in the library's table and must carry its phrase. 299 and 0 are not,
  // so they check the placeholder while the number itself is still printed.
  const std::pair<std::uint16_t, const char*> cases[] = {
      {401, "401 Unauthorized"},
      {503, "503 Service Unavailable"},
      // The status line, not the sentence the user sees for the same code.
      {413, "413 Payload Too Large"},
      {416, "416 Range Not Satisfiable"},
      {299, "299 <unknown status code>"},
      {0, "0 <unknown status code>"},
  };
  // The result is a std::string, so this compares characters and not pointers.
  for (const auto& [status, text] : cases) EXPECT_EQ(status_line_text(status), text);
}
