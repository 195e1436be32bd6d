#pragma once
// The language-model rewrite of a dictated text: provider, model and prompt
// from the settings record the dictation took, the on-device model or an
// OpenAI-compatible provider, structured output first where the provider
// offers it and the plain prompt when that request fails.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "llm_client/apple_llm.hpp"
#include "settings/app_settings.hpp"
#include "utils/network/http_client.hpp"

namespace vellacor::post_process {

inline constexpr std::string_view kLogTarget = "vellacor_app_lib::post_process";
inline constexpr std::string_view kOnDeviceProviderId = "apple_intelligence";

// Never fails the dictation: every problem ends without a result.
std::optional<std::string> post_process_transcript(const settings::AppSettings& settings,
                                                   std::string_view transcription,
                                                   std::shared_ptr<network::CancelToken> cancel = nullptr);

// What the rewrite talks to. Tests put a loopback provider's time-outs and a
// module of their own for the on-device model here.
struct Backends {
  // Time-outs of each provider request; its cancel token is replaced by the
  // one given to post_process_transcript.
  network::RequestOptions request{};
  const llm_client::AppleLlmModule* on_device = &llm_client::system_apple_llm_module();
};

std::optional<std::string> post_process_transcript(const settings::AppSettings& settings,
                                                   std::string_view transcription,
                                                   std::shared_ptr<network::CancelToken> cancel,
                                                   const Backends& backends);

}  // namespace vellacor::post_process
