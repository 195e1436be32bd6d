#pragma once
// The wire protocol of the remote speech service, shared by every session
// kind: the session URL and its query, the bearer header, PCM audio frames and
// the meaning of each server message. Everything here is stateless.
#include <boost/beast/http/fields.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "remote_stt/config.hpp"

namespace vellacor::remote_stt {

// Trims ASCII and Unicode white space (UTF-8) from both ends.
std::string_view trim_whitespace(std::string_view text);

// --- session URL -------------------------------------------------------------

// The value of the `language` pair, or nothing when the pair is left out.
std::optional<std::string> normalize_remote_language(std::string_view setting);

// application/x-www-form-urlencoded serialisation of one name or value.
std::string form_urlencode(std::string_view text);

// The full session URL; an empty base gives an empty text. The base is parsed
// as an absolute URI and given the normalisations browsers apply to the
// ws/wss/http/https schemes (lower-case scheme and host, default port dropped,
// empty path made "/").
std::expected<std::string, std::string> build_remote_stt_url(
    std::string_view base_url, std::string_view mode, std::string_view language_setting,
    bool postprocess_enabled, std::string_view prompt, const std::vector<std::string>& custom_words);

// What the WebSocket client connects to, made from a session URL.
struct WsEndpoint {
  bool tls = false;
  std::string host;         // without brackets; what name resolution and TLS see
  std::string port;         // decimal
  std::string host_header;  // the Host header value
  std::string target;       // path and query
  bool operator==(const WsEndpoint&) const = default;
};

// Fails with a description when the URL cannot carry a WebSocket session.
// Plain ws:// is accepted only for loopback hosts, so that the bearer token
// never crosses a network in the clear.
std::expected<WsEndpoint, std::string> ws_endpoint_from_url(std::string_view url);

// --- authorization -------------------------------------------------------------

enum class BearerOutcome { added, missing_token, refused };

// Sets "Authorization: Bearer <token>" on the opening request. No token: a
// warning and no header. A value with a control character (tab allowed): no
// header and no log line. The token is never logged.
BearerOutcome add_bearer_authorization(const TokenSource& token, boost::beast::http::fields& headers);

// --- audio -------------------------------------------------------------------

// One binary audio frame: 16-bit signed little-endian PCM, full scale 32767.
std::vector<std::uint8_t> samples_to_pcm16(std::vector<float> samples);

// --- server messages -----------------------------------------------------------

struct SessionStartedEvent {
  std::string session_id;
  std::string mode;
  std::optional<std::string> language;
  bool postprocess_enabled = false;
  std::string postprocess_format;
  std::optional<std::string> custom_prompt;
  std::vector<std::string> custom_words;
  std::uint32_t sample_rate = 0;
  std::string format;
  std::string type;
  bool operator==(const SessionStartedEvent&) const = default;
};

struct TranscriptChunkEvent {
  std::optional<std::string> session_id;
  std::optional<std::uint64_t> chunk_index;
  std::optional<double> start_time_sec;
  std::optional<double> end_time_sec;
  std::string text;
  bool is_final = false;
  std::optional<std::string> created_at;
  std::optional<std::string> source;
  bool operator==(const TranscriptChunkEvent&) const = default;
};

nlohmann::ordered_json to_json(const SessionStartedEvent& event);
nlohmann::ordered_json to_json(const TranscriptChunkEvent& chunk);

namespace event {
struct SessionStarted {
  SessionStartedEvent event;
  bool operator==(const SessionStarted&) const = default;
};
struct Partial {
  TranscriptChunkEvent chunk;
  bool operator==(const Partial&) const = default;
};
struct Final {
  TranscriptChunkEvent chunk;
  bool operator==(const Final&) const = default;
};
struct Ignore {
  bool operator==(const Ignore&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
}  // namespace event

// What one incoming WebSocket message means to a session.
using RemoteSttEvent =
    std::variant<event::SessionStarted, event::Partial, event::Final, event::Ignore, event::Error>;

// Lenient extraction for messages outside the strict chunk form.
TranscriptChunkEvent read_transcript_chunk(const nlohmann::json& object, bool is_final);

// Interprets one text message; emits "remote-stt-session-started" and
// "remote-stt-raw-event" through the sink.
RemoteSttEvent parse_remote_stt_message(const EventSink& emit, std::string_view text);

namespace frame {
struct Text {
  std::string text;
};
struct Binary {};
struct Control {};  // ping, pong or a raw frame
struct Close {
  std::optional<std::string> reason;  // nothing: the close frame had no payload
};
}  // namespace frame
using IncomingFrame = std::variant<frame::Text, frame::Binary, frame::Control, frame::Close>;

RemoteSttEvent handle_remote_stt_frame(const EventSink& emit, const IncomingFrame& frame);

}  // namespace vellacor::remote_stt
