#pragma once
// Where the remote speech service lives and what a session needs from the
// application: its event sink, its access token and the speech settings.
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app.hpp"

namespace vellacor::remote_stt {

inline constexpr std::string_view kLogTarget = "vellacor_app_lib::remote_stt";

// Registered once at start-up and never changed afterwards.
struct RemoteServiceConfig {
  std::string ws_url;        // wss://<host>/api/ws/audio
  std::string api_base_url;  // https://<host>
  bool operator==(const RemoteServiceConfig&) const = default;
};

// The service host is deployment configuration. The start-up step will call
// this with the host setting once the settings record carries it; until then
// the caller passes the host it has. Surrounding white space is ignored; an
// empty host gives empty URLs, which the sessions refuse as "not configured".
// A loopback host (localhost, 127.x.x.x, [::1], with or without a port) gets
// ws:// and http://, every other host wss:// and https://.
RemoteServiceConfig remote_service_config_for_host(std::string_view host);

// The registered configuration, or nothing when start-up has not registered one.
std::optional<RemoteServiceConfig> remote_service_config(const desktop::App& app);

// Receives the front-end events of the protocol and the sessions. Payloads are
// ordered: their key order is part of the event contract.
using EventSink = std::function<void(std::string_view event, nlohmann::ordered_json payload)>;

// Reads the access token of the remote service (a copy, or nothing when none
// is stored). The shell's AuthTokenState provides it; an empty function counts
// as "no token".
using TokenSource = std::function<std::optional<std::string>()>;

struct RemoteSttContext {
  EventSink emit;     // may be empty: events are then dropped
  TokenSource token;  // may be empty: no token
};

// Events go to every window of the application. The key order of a payload
// survives only as far as the desktop layer's JSON type keeps it.
RemoteSttContext context_for_app(desktop::App app, TokenSource token);

// The speech settings a session reads, copied by the caller from AppSettings
// (selected_language, stt_ws_post_process_enabled, stt_ws_post_process_prompt,
// custom_words) when it opens a session.
struct RemoteSttSettings {
  std::string selected_language = "auto";
  bool post_process_enabled = true;
  std::string post_process_prompt;
  std::vector<std::string> custom_words;
};

}  // namespace vellacor::remote_stt
