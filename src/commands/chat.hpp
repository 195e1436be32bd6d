#pragma once
// The chat panel's commands: the panel, the selected text, voice input and
// questions to the remote service.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"

namespace vellacor::commands {

// Limits of a chat question. Register as managed state to change them
// (tests); absent, the defaults hold.
struct ChatQuestionLimits {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{60'000};
  // A longer reply is not read on: the panel shows at most the first 100,000
  // characters of an answer, and a reply of hundreds of megabytes cost the
  // back end and the web process gigabytes.
  std::size_t max_reply_bytes = 8u << 20;
};

// The prompt sent for a question: the kept selection in front when there is one.
std::string chat_question_prompt(const std::optional<std::string>& selection, const std::string& question);
// The answer text of a successful reply body: "answer", else "text", else
// "content", else the body itself.
std::string chat_answer_from_body(const std::string& body);

void register_chat_commands(CommandTable& table);

}  // namespace vellacor::commands
