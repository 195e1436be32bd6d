#pragma once
// Which models a language-model provider serves, from its OpenAI-compatible
// "/models" endpoint, with the same headers as a chat completion.
#include <nlohmann/json.hpp>

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm_client/llm_client.hpp"

namespace vellacor::llm_client {

inline constexpr std::string_view kModelListAction = "loading available models";
inline constexpr std::string_view kAppleIntelligenceProviderId = "apple_intelligence";

// The body of the `fetch_post_process_models` command once the settings are
// read: `providers` are the settings' post-processing providers, `api_key`
// the stored key of `provider_id` (empty when it has none). Blocks until the
// provider answers or `options` end the wait.
std::expected<std::vector<std::string>, std::string> fetch_post_process_models(std::span<const Provider> providers,
                                                                              std::string_view provider_id,
                                                                              std::string_view api_key,
                                                                              const RequestOptions& options = {});

// The identifiers of a models answer: {"data": [...]} with "id" or else
// "name" texts, or a top-level array of texts; any other shape gives none.
std::vector<std::string> extract_model_ids(const nlohmann::json& answer);

}  // namespace vellacor::llm_client
