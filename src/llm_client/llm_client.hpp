#pragma once
// The client for OpenAI-compatible chat completions: the provider's headers,
// one request, the first choice's text. Every failure is one sentence for the
// user; the causes go to the log, with the API key masked.
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "utils/network/http_client.hpp"

namespace vellacor::llm_client {

inline constexpr std::string_view kLogTarget = "vellacor_app_lib::llm_client";
inline constexpr std::string_view kProductTitle = "Vellacor";
inline constexpr std::string_view kChatAction = "contacting the language model service";

using network::CancelToken;
using network::RequestOptions;

// The fields of a post-processing provider that requests read.
struct Provider {
  std::string id;        // "anthropic" chooses its own key headers; matched exactly
  std::string label;     // named in the missing-key text of the model listing
  std::string base_url;  // root of "/chat/completions" and "/models"
};

struct LlmHttpClient {
  network::HttpClient http;
  std::string api_key;  // kept only to mask it in texts meant for the log

  // `text` with every occurrence of the API key masked.
  std::string redact(std::string_view text) const;
};

// Headers, in order: "Content-Type", "X-Title", then with a non-empty key
// "x-api-key" and "anthropic-version" for "anthropic", else "Authorization".
// A key with a control character other than tab is refused: it could smuggle
// a header of its own.
std::expected<LlmHttpClient, std::string> build_llm_http_client(std::string_view provider_id,
                                                                std::string_view api_key);

// `base_url` without its trailing slashes, then `path` ("/models").
std::string endpoint_url(std::string_view base_url, std::string_view path);

// The JSON Schema of structured post-processing: one string "transcription".
nlohmann::ordered_json transcription_output_schema();

// The compact request body: "model", "messages" (system message first when
// given, then the user message), "response_format" only with a schema.
std::string build_chat_completion_body(std::string_view model, std::string_view user_content,
                                       std::optional<std::string_view> system_prompt,
                                       const std::optional<nlohmann::ordered_json>& response_schema);

// The first choice's content (none when there are no choices or it is
// absent or null), or the parser's complaint for the log.
std::expected<std::optional<std::string>, std::string> parse_chat_completion_response(std::string_view body);

using ChatCompletionResult = std::expected<std::optional<std::string>, std::string>;

// Blocks the calling thread (call it from a task of the runtime's blocking
// pool) until the provider answers, a time-out of `options` passes or its
// cancel token fires. Success without text is not an error.
ChatCompletionResult send_chat_completion(const Provider& provider, std::string_view api_key, std::string_view model,
                                          std::string_view user_content,
                                          std::optional<std::string_view> system_prompt,
                                          const std::optional<nlohmann::ordered_json>& response_schema,
                                          const RequestOptions& options = {});

}  // namespace vellacor::llm_client
