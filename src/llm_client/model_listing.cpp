/*
 * Asks a provider's "/models" endpoint what it serves and reduces the answer to a list of names.
 * Cases that need no network are settled first: an unknown provider, the provider with a fixed
 * entry and a missing key. Then the client is built, the GET is sent and the parsed body goes to
 * extract_model_ids. A failed request, status or parse is logged with the key masked and returned
 * as a sentence for the user. Valid JSON of an unexpected shape is not a failure but an empty
 * list.
 */
#include "llm_client/model_listing.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "llm_client/text.hpp"

namespace vellacor::llm_client {

std::vector<std::string> extract_model_ids(const nlohmann::json& answer) {
  std::vector<std::string> ids;
  if (answer.is_object()) {
    auto data = answer.find("data");
    if (data == answer.end() || !data->is_array()) return ids;
    for (const auto& entry : *data) {
      if (!entry.is_object()) continue;
      // A text "id" wins, and an "id" of another type falls back to "name":
      // {"id":7,"name":"by-name"} gives "by-name". Entries with neither are skipped; order and
      // duplicates are kept.
      auto id = entry.find("id");
      if (id != entry.end() && id->is_string()) {
        ids.push_back(id->get<std::string>());
        continue;
      }
      auto name = entry.find("name");
      if (name != entry.end() && name->is_string()) ids.push_back(name->get<std::string>());
    }
  } else if (answer.is_array()) {
    for (const auto& entry : answer)
      if (entry.is_string()) ids.push_back(entry.get<std::string>());
  }
  return ids;
}

std::expected<std::vector<std::string>, std::string> fetch_post_process_models(std::span<const Provider> providers,
                                                                              std::string_view provider_id,
                                                                              std::string_view api_key,
                                                                              const RequestOptions& options) {
  auto provider = std::find_if(providers.begin(), providers.end(), [&](const Provider& p) { return p.id == provider_id; });
  if (provider == providers.end()) return std::unexpected("Provider '" + std::string(provider_id) + "' not found");

  // Must come before the key check, as this provider is listed without a key or a request.
  if (provider->id == kAppleIntelligenceProviderId) return std::vector<std::string>{"Apple Intelligence"};

  // Trimming serves only this test; the key is sent as it was given. "custom" may go without one.
  if (trim_whitespace(api_key).empty() && provider->id != "custom")
    return std::unexpected("API key is required for " + provider->label +
                           ". Please add an API key to list available models.");

  const auto url = endpoint_url(provider->base_url, "/models");
  log::debug(kLogTarget, "Fetching models from: {}", url);

  auto client = build_llm_http_client(provider->id, api_key);
  if (!client) return std::unexpected(client.error());

  auto response = client->http.get(url, options);
  if (!response) {
    log::error(kLogTarget, "Model list request failed: {}", client->redact(response.error().detail));
    return std::unexpected(network::describe_request_error(kModelListAction, response.error()));
  }
  if (response->status < 200 || response->status > 299) {
    log::error(kLogTarget, "Model list request failed with status {}: {}", network::status_line_text(response->status),
               client->redact(to_valid_utf8(response->body)));
    return std::unexpected(network::describe_http_status_error(kModelListAction, response->status));
  }
  nlohmann::json answer;
  try {
    // The parser throws on invalid UTF-8, so broken bytes are replaced first and do not cost the
    // whole list.
    answer = nlohmann::json::parse(to_valid_utf8(response->body));
  } catch (const nlohmann::json::exception& e) {
    log::error(kLogTarget, "Failed to parse model list response: {}", client->redact(e.what()));
    return std::unexpected(network::describe_unexpected_response(kModelListAction));
  }
  return extract_model_ids(answer);
}

}  // namespace vellacor::llm_client
