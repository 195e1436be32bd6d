#include "commands/llm.hpp"

#include <vector>

#include "llm_client/model_listing.hpp"
#include "settings/settings.hpp"

namespace vellacor::commands {

namespace {

CommandResult fetch_post_process_models(const desktop::App&, const Args& args) {
  auto provider_id = args.get<std::string>("provider_id");
  if (!provider_id) return std::unexpected(provider_id.error());

  const auto s = settings::get_settings();
  std::vector<llm_client::Provider> providers;
  providers.reserve(s.post_process_providers.size());
  for (const auto& p : s.post_process_providers) providers.push_back({p.id, p.label, p.base_url});
  const auto key = s.post_process_api_keys.find(*provider_id);
  const std::string api_key = key == s.post_process_api_keys.end() ? std::string() : key->second;

  // The client's connect and total time-outs bound the wait; the page's other
  // calls are answered meanwhile, this one runs as a task.
  auto ids = llm_client::fetch_post_process_models(providers, *provider_id, api_key);
  if (!ids) return std::unexpected(std::move(ids.error()));
  return Json(std::move(*ids));
}

}  // namespace

void register_llm_commands(CommandTable& table) {
  table.add("fetch_post_process_models", Mode::async, fetch_post_process_models);
}

}  // namespace vellacor::commands
