/*
 * Sends a finished transcription through the chosen language model and returns the rewritten text,
 * or nothing when the caller should keep the text as heard. The settings are checked first, in the
 * order provider, model, prompt; a gap in one ends the run with a debug line. A provider with
 * structured output is asked for JSON first, and only a failed request leads on to the plain
 * prompt, which other providers get directly. The on-device provider takes a path of its own,
 * without a network request.
 */
#include "post_process/post_process.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/log.hpp"
#include "llm_client/llm_client.hpp"
#include "llm_client/text.hpp"

namespace vellacor::post_process {

namespace {

using llm_client::strip_zero_width_characters;
using llm_client::trim_whitespace;

// An absent entry and an empty one look the same to the caller, so one blank check covers both.
std::string entry_or_empty(const std::map<std::string, std::string>& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

std::optional<std::string> run_on_device(const llm_client::AppleLlmModule& module, std::string_view model,
                                         std::string_view prompt, std::string_view transcription) {
  if (!llm_client::apple_intelligence_available(module)) {
    log::debug(kLogTarget, "Apple Intelligence selected but not currently available on this device");
    return std::nullopt;
  }
  // On this path the model text is only the source of a word limit; it is not passed on as a model
  // name.
  const auto word_limit = llm_client::word_limit_from_model_text(model);
  auto reply = llm_client::process_text_with_apple_llm(llm_client::prompt_without_placeholder(prompt), transcription,
                                                       word_limit, module);
  if (!reply) {
    log::error(kLogTarget, "Apple Intelligence post-processing failed: {}", reply.error());
    return std::nullopt;
  }
  // This path does not go through keep_unless_blank, so a reply of nothing but whitespace is
  // turned into no result here.
  if (trim_whitespace(*reply).empty()) {
    log::debug(kLogTarget, "Apple Intelligence returned an empty response");
    return std::nullopt;
  }
  auto text = strip_zero_width_characters(*reply);
  log::debug(kLogTarget, "Apple Intelligence post-processing succeeded. Output length: {} chars", text.size());
  return text;
}

// Only the request failing sends the caller on to the plain prompt: a reply
// without content or with malformed JSON is final.
struct StructuredOutcome {
  // When true, `text` is empty and the caller makes a second attempt with the plain prompt.
  bool request_failed = false;
  // Empty while request_failed is false means the provider answered without content: no second
  // attempt, and the transcription is kept.
  std::optional<std::string> text;
};

// Keeps instructions and dictation apart: the prompt without its placeholder goes as the system
// prompt, the transcription as the message, and the schema asks for a JSON object with a
// "transcription" field.
StructuredOutcome run_structured(const llm_client::Provider& provider, const std::string& api_key,
                                 const std::string& model, std::string_view prompt, std::string_view transcription,
                                 const network::RequestOptions& options) {
  const auto system_prompt = llm_client::prompt_without_placeholder(prompt);
  auto reply = llm_client::send_chat_completion(provider, api_key, model, transcription, system_prompt,
                                                llm_client::transcription_output_schema(), options);
  if (!reply) {
    log::warn(kLogTarget, "Structured output failed for provider '{}': {}. Falling back to legacy mode.", provider.id,
              reply.error());
    return {.request_failed = true};
  }
  // Two layers: the outer one tells whether the request worked, the inner one whether the reply
  // carried any content.
  if (!*reply) {
    log::error(kLogTarget, "LLM API response has no content");
    return {};
  }
  const std::string& content = **reply;
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(content);
  } catch (const nlohmann::json::exception& e) {
    log::error(kLogTarget, "Failed to parse structured output JSON: {}. Returning raw content.", e.what());
    // A provider that answers in plain text despite the schema still gives a result: its reply is
    // used as it came, less the zero-width characters.
    return {.text = strip_zero_width_characters(content)};
  }
  // Valid JSON need not be an object; an array or a bare string is handled like a missing field.
  // {"transcription": "Hi"} gives Hi, while {"text": "Hi"} comes back whole, braces included.
  const auto field = parsed.is_object() ? parsed.find("transcription") : parsed.end();
  if (!parsed.is_object() || field == parsed.end() || !field->is_string()) {
    log::error(kLogTarget, "Structured output response missing 'transcription' field");
    return {.text = strip_zero_width_characters(content)};
  }
  auto text = strip_zero_width_characters(field->get_ref<const std::string&>());
  log::debug(kLogTarget, "Structured output post-processing succeeded for provider '{}'. Output length: {} chars",
             provider.id, text.size());
  return {.text = std::move(text)};
}

// Puts the transcription into the prompt in place of its placeholder and sends the result as one
// message, with no system prompt and no schema, so the reply is taken as the finished text.
std::optional<std::string> run_legacy(const llm_client::Provider& provider, const std::string& api_key,
                                      const std::string& model, std::string_view prompt,
                                      std::string_view transcription, const network::RequestOptions& options) {
  const auto processed = llm_client::replace_output_placeholder(prompt, transcription);
  log::debug(kLogTarget, "Processed prompt length: {} chars", processed.size());
  auto reply = llm_client::send_chat_completion(provider, api_key, model, processed, std::nullopt, std::nullopt,
                                                options);
  if (!reply) {
    log::error(kLogTarget, "LLM post-processing failed for provider '{}': {}. Falling back to original transcription.",
               provider.id, reply.error());
    return std::nullopt;
  }
  if (!*reply) {
    log::error(kLogTarget, "LLM API response has no content");
    return std::nullopt;
  }
  auto text = strip_zero_width_characters(**reply);
  log::debug(kLogTarget, "LLM post-processing succeeded for provider '{}'. Output length: {} chars", provider.id,
             text.size());
  return text;
}

// A blank rewrite would paste nothing and lose the dictation; the text as
// heard is kept instead.
std::optional<std::string> keep_unless_blank(std::optional<std::string> text) {
  // Nothing is the signal to keep the original, so a blank text becomes nothing; a text with
  // content passes unchanged, outer whitespace included.
  if (text && trim_whitespace(*text).empty()) {
    log::warn(kLogTarget, "LLM post-processing returned an empty text; keeping the original transcription");
    return std::nullopt;
  }
  return text;
}

}  // namespace

std::optional<std::string> post_process_transcript(const settings::AppSettings& settings,
                                                   std::string_view transcription,
                                                   std::shared_ptr<network::CancelToken> cancel) {
  // Default backends name no on-device module, so the system's own is used, and the request
  // options keep their defaults.
  return post_process_transcript(settings, transcription, std::move(cancel), Backends{});
}

std::optional<std::string> post_process_transcript(const settings::AppSettings& settings,
                                                   std::string_view transcription,
                                                   std::shared_ptr<network::CancelToken> cancel,
                                                   const Backends& backends) {
  const auto& providers = settings.post_process_providers;
  auto provider = std::find_if(providers.begin(), providers.end(), [&](const settings::PostProcessProvider& p) {
    return p.id == settings.post_process_provider_id;
  });
  if (provider == providers.end()) {
    log::debug(kLogTarget, "Post-processing enabled but no provider is selected");
    return std::nullopt;
  }

  const auto model = entry_or_empty(settings.post_process_models, provider->id);
  // Covers a provider without an entry as well as one whose model is only whitespace.
  if (trim_whitespace(model).empty()) {
    log::debug(kLogTarget, "Post-processing skipped because provider '{}' has no model configured", provider->id);
    return std::nullopt;
  }

  if (!settings.post_process_selected_prompt_id) {
    log::debug(kLogTarget, "Post-processing skipped because no prompt is selected");
    return std::nullopt;
  }
  const auto& prompt_id = *settings.post_process_selected_prompt_id;
  const auto& prompts = settings.post_process_prompts;
  auto prompt = std::find_if(prompts.begin(), prompts.end(),
                             [&](const settings::LLMPrompt& p) { return p.id == prompt_id; });
  // The selected id can name a prompt that is not in the list; that ends the run instead of
  // picking another prompt.
  if (prompt == prompts.end()) {
    log::debug(kLogTarget, "Post-processing skipped because prompt '{}' was not found", prompt_id);
    return std::nullopt;
  }
  if (trim_whitespace(prompt->prompt).empty()) {
    log::debug(kLogTarget, "Post-processing skipped because the selected prompt is empty");
    return std::nullopt;
  }

  log::debug(kLogTarget, "Starting LLM post-processing with provider '{}' (model: {})", provider->id, model);

  // The key is handed to the client only: no line here may carry it.
  const auto api_key = entry_or_empty(settings.post_process_api_keys, provider->id);
  // A provider without a stored key is still called: the client then gets an empty key.
  const llm_client::Provider target{provider->id, provider->label, provider->base_url};
  auto options = backends.request;
  // Set on a copy, so the caller's backends stay unchanged. The structured and the plain request
  // share these options, so one token covers both.
  options.cancel = std::move(cancel);

  if (provider->supports_structured_output) {
    log::debug(kLogTarget, "Using structured outputs for provider '{}'", provider->id);
    // Tested inside this branch, so the on-device path is taken only when the provider is also
    // marked as supporting structured output. It needs no key and no request options.
    if (provider->id == kOnDeviceProviderId) {
      const auto& module = backends.on_device ? *backends.on_device : llm_client::system_apple_llm_module();
      return run_on_device(module, model, prompt->prompt, transcription);
    }
    auto structured = run_structured(target, api_key, model, prompt->prompt, transcription, options);
    // Ends the run for every outcome but a failed request, even when the reply had no content;
    // only a failure falls through to the plain prompt below.
    if (!structured.request_failed) return keep_unless_blank(std::move(structured.text));
  }
  return keep_unless_blank(run_legacy(target, api_key, model, prompt->prompt, transcription, options));
}

}  // namespace vellacor::post_process
