/*
 * Sends one chat completion request and reads the answer. send_chat_completion joins the URL,
 * builds a client with the provider's headers, serialises the body, posts it, then checks the
 * transport, the status and the JSON in that order. Each failure has two texts: the detail goes to
 * the log with the API key blanked out, while the caller gets a general description. The client
 * keeps its own copy of the key for that blanking.
 */
#include "llm_client/llm_client.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "llm_client/text.hpp"

namespace vellacor::llm_client {

namespace {

using nlohmann::ordered_json;

// Strings, booleans and numbers are shown with their value, so an error built from this can quote
// the server's answer; other kinds give only the type name.
std::string json_type(const nlohmann::json& v) {
  if (v.is_string()) return fmt::format("string \"{}\"", v.get_ref<const std::string&>());
  if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>());
  if (v.is_number()) return fmt::format("number `{}`", v.dump());
  return v.type_name();
}

}  // namespace

std::string LlmHttpClient::redact(std::string_view text) const {
  std::string out(text);
  // An empty key would be found at every position, so the text is returned as it is.
  if (api_key.empty()) return out;
  // 10 is the length of "[redacted]". Stepping past the inserted text keeps a key such as "act"
  // from being found inside it again, which would never end.
  for (std::size_t pos = 0; (pos = out.find(api_key, pos)) != std::string::npos; pos += 10)
    out.replace(pos, api_key.size(), "[redacted]");
  return out;
}

std::expected<LlmHttpClient, std::string> build_llm_http_client(std::string_view provider_id,
                                                                std::string_view api_key) {
  network::HeaderList headers = {{"Content-Type", "application/json"}, {"X-Title", std::string(kProductTitle)}};
  if (!api_key.empty()) {
    const bool anthropic = provider_id == "anthropic";
    // Checked before the key goes into a header. The error names the kind of header but leaves the
    // key out.
    if (!network::is_valid_header_value(api_key))
      return std::unexpected(std::string(anthropic ? "Invalid API key header value: "
                                                   : "Invalid authorization header value: ") +
                             "failed to parse header value");
    // Anthropic takes the key in a header of its own plus an API version; every other provider id
    // gets a Bearer token. With an empty key neither is sent.
    if (anthropic) {
      headers.push_back({"x-api-key", std::string(api_key)});
      headers.push_back({"anthropic-version", "2023-06-01"});
    } else {
      headers.push_back({"Authorization", "Bearer " + std::string(api_key)});
    }
  }
  auto http = network::HttpClient::create(std::move(headers));
  if (!http) return std::unexpected("Failed to build HTTP client: " + http.error());
  return LlmHttpClient{std::move(*http), std::string(api_key)};
}

// Drops all trailing slashes of the base, so a base ending in "/v1//" and the path
// "/chat/completions" join as "/v1/chat/completions". The path has to bring its own leading slash.
std::string endpoint_url(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + std::string(path);
}

ordered_json transcription_output_schema() {
  ordered_json transcription;
  transcription["description"] = "The cleaned and processed transcription text";
  transcription["type"] = "string";
  ordered_json schema;
  // Strict mode, which the request body asks for, requires closed objects with each property
  // listed as required. A new property therefore has to be added to `required` too.
  schema["additionalProperties"] = false;
  schema["properties"] = ordered_json::object({{"transcription", transcription}});
  schema["required"] = ordered_json::array({"transcription"});
  schema["type"] = "object";
  return schema;
}

// Keys go out in the order they are set here, since ordered_json keeps insertion order. Without a
// system prompt there is no system message, but a prompt that is present and empty is still sent.
std::string build_chat_completion_body(std::string_view model, std::string_view user_content,
                                       std::optional<std::string_view> system_prompt,
                                       const std::optional<ordered_json>& response_schema) {
  auto message = [](std::string_view role, std::string_view content) {
    ordered_json m;
    m["role"] = role;
    m["content"] = content;
    return m;
  };
  ordered_json body;
  body["model"] = model;
  body["messages"] = ordered_json::array();
  if (system_prompt) body["messages"].push_back(message("system", *system_prompt));
  body["messages"].push_back(message("user", user_content));
  if (response_schema) {
    ordered_json json_schema;
    json_schema["name"] = "transcription_output";
    json_schema["strict"] = true;
    json_schema["schema"] = *response_schema;
    ordered_json format;
    format["type"] = "json_schema";
    format["json_schema"] = std::move(json_schema);
    body["response_format"] = std::move(format);
  }
  // A transcript is not guaranteed to be valid UTF-8; a broken sequence is
  // sent as U+FFFD rather than failing the request.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Has three outcomes: an error for a body of the wrong shape, an empty optional when there is no
// choice or its content is absent or null, and otherwise the text, which may be an empty string.
std::expected<std::optional<std::string>, std::string> parse_chat_completion_response(std::string_view body) {
  nlohmann::json doc;
  try {
    // Broken UTF-8 is repaired first, because the parser would reject the whole body for it.
    doc = nlohmann::json::parse(to_valid_utf8(body));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!doc.is_object()) return std::unexpected("invalid type: " + json_type(doc) + ", expected a chat completion");
  auto choices = doc.find("choices");
  if (choices == doc.end()) return std::unexpected(std::string("missing field `choices`"));
  if (!choices->is_array())
    return std::unexpected("invalid type: " + json_type(*choices) + ", expected a sequence of choices");
  // Checks every choice though only the first is used, so a malformed second choice fails the
  // whole answer.
  for (const auto& choice : *choices) {
    if (!choice.is_object()) return std::unexpected("invalid type: " + json_type(choice) + ", expected a choice");
    auto message = choice.find("message");
    if (message == choice.end()) return std::unexpected(std::string("missing field `message`"));
    if (!message->is_object())
      return std::unexpected("invalid type: " + json_type(*message) + ", expected a message");
    auto content = message->find("content");
    if (content != message->end() && !content->is_null() && !content->is_string())
      return std::unexpected("invalid type: " + json_type(*content) + ", expected a string for `content`");
  }
  if (choices->empty()) return std::optional<std::string>();
  // The loop has already shown that each choice is an object with a `message` object, so these
  // lookups cannot miss.
  const auto& first = (*choices)[0]["message"];
  auto content = first.find("content");
  if (content == first.end() || content->is_null()) return std::optional<std::string>();
  return std::optional<std::string>(content->get<std::string>());
}

ChatCompletionResult send_chat_completion(const Provider& provider, std::string_view api_key, std::string_view model,
                                          std::string_view user_content,
                                          std::optional<std::string_view> system_prompt,
                                          const std::optional<ordered_json>& response_schema,
                                          const RequestOptions& options) {
  const auto url = endpoint_url(provider.base_url, "/chat/completions");
  log::debug(kLogTarget, "Sending chat completion request to: {}", url);

  auto client = build_llm_http_client(provider.id, api_key);
  if (!client) return std::unexpected(client.error());

  const auto body = build_chat_completion_body(model, user_content, system_prompt, response_schema);
  auto response = client->http.post(url, body, options);
  if (!response) {
    log::error(kLogTarget, "Chat completion request failed: {}", client->redact(response.error().detail));
    // The caller's text comes from network::describe_request_error.
    return std::unexpected(network::describe_request_error(kChatAction, response.error()));
  }
  if (response->status < 200 || response->status > 299) {
    // The body of a failed answer may echo the key, so it is redacted before logging; the caller
    // learns only the action and the status.
    log::error(kLogTarget, "Chat completion request failed with status {}: {}",
               network::status_line_text(response->status), client->redact(to_valid_utf8(response->body)));
    return std::unexpected(network::describe_http_status_error(kChatAction, response->status));
  }
  auto content = parse_chat_completion_response(response->body);
  if (!content) {
    // Parser messages can quote parts of the answer, hence the redaction here as well.
    log::error(kLogTarget, "Failed to parse chat completion response: {}", client->redact(content.error()));
    return std::unexpected(network::describe_unexpected_response(kChatAction));
  }
  // An empty optional passes through as success, so the caller has to handle an answer without
  // text.
  return std::move(*content);
}

}  // namespace vellacor::llm_client
