#pragma once
// Whether speech may go to the remote service at all. A build (or an
// environment) that names no service host offers none: speech is recognised
// on the device whatever backend the settings store, and the stored choice is
// kept for a build that has the service.
#include "desktop/app.hpp"
#include "remote_stt/config.hpp"
#include "settings/app_settings.hpp"

namespace vellacor::remote_stt {

inline bool remote_service_offered(const desktop::App& app) {
  auto config = app.try_state<RemoteServiceConfig>();
  return config && (!config->ws_url.empty() || !config->api_base_url.empty());
}

// The backend a recognition actually uses.
inline settings::SttBackend effective_stt_backend(const desktop::App& app, settings::SttBackend stored) {
  return stored == settings::SttBackend::remote_ws && !remote_service_offered(app) ? settings::SttBackend::local
                                                                                   : stored;
}

}  // namespace vellacor::remote_stt
