/*
 * Builds the service URLs from a host setting, looks up the registered copy in the application,
 * and bundles the application's event channel with a token source into the context a session runs
 * on.
 */
#include "remote_stt/config.hpp"

#include <fmt/format.h>

#include "remote_stt/protocol.hpp"

namespace vellacor::remote_stt {

RemoteServiceConfig remote_service_config_for_host(std::string_view host) {
  auto h = trim_whitespace(host);
  if (h.empty()) return {};
  // A service on this machine (a development or test server) speaks plain
  // WebSocket; anything else only through TLS.
  auto name = h.starts_with('[') ? h.substr(0, h.find(']') + 1) : h.substr(0, h.find(':'));
  bool numeric = name.find_first_not_of("0123456789.") == std::string_view::npos;
  bool loopback = name == "localhost" || name == "[::1]" || (numeric && name.starts_with("127."));
  if (loopback) return {fmt::format("ws://{}/api/ws/audio", h), fmt::format("http://{}", h)};
  return {fmt::format("wss://{}/api/ws/audio", h), fmt::format("https://{}", h)};
}

std::optional<RemoteServiceConfig> remote_service_config(const desktop::App& app) {
  auto cfg = app.try_state<RemoteServiceConfig>();
  if (!cfg) return std::nullopt;
  return *cfg;
}

RemoteSttContext context_for_app(desktop::App app, TokenSource token) {
  RemoteSttContext ctx;
  ctx.emit = [app = std::move(app)](std::string_view event, nlohmann::ordered_json payload) {
    app.emit(event, desktop::Json(std::move(payload)));
  };
  ctx.token = std::move(token);
  return ctx;
}

}  // namespace vellacor::remote_stt
