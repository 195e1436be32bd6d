/*
 * Translates between the session layer and the remote speech protocol. Outgoing, it writes the
 * settings into the session URL's query, splits a URL into the parts a connection needs, adds the
 * bearer header and packs samples as 16-bit PCM. Incoming, a frame goes through
 * handle_remote_stt_frame to parse_remote_stt_message, which tries strict message shapes first and
 * then looser ones, and returns one event for the session. Some messages are also sent to the
 * front end through the event sink on the way. The functions keep no state between calls.
 */
#include "remote_stt/protocol.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "core/log.hpp"
#include "core/utf8.hpp"

namespace vellacor::remote_stt {

using nlohmann::json;
using nlohmann::ordered_json;

// --- white space ---------------------------------------------------------------

std::string_view trim_whitespace(std::string_view text) { return core::trim_unicode_white_space(text); }

// --- session URL -------------------------------------------------------------

std::optional<std::string> normalize_remote_language(std::string_view setting) {
  // Both Chinese script variants are sent as "zh". An empty setting or "auto" gives no value, so
  // the URL carries no language parameter; other values pass through trimmed but otherwise
  // unchanged.
  auto lang = trim_whitespace(setting);
  if (lang == "zh-Hans" || lang == "zh-Hant") return "zh";
  if (lang.empty() || lang == "auto") return std::nullopt;
  return std::string(lang);
}

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Works byte by byte, so a UTF-8 "é" (C3 A9) becomes "%C3%A9" and a space becomes "+". The loop
  // variable is unsigned so that c >> 4 stays a valid index for bytes above 0x7F.
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '*' || c == '-' || c == '.' || c == '_';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

namespace {

bool is_special_scheme(std::string_view scheme) {
  return scheme == "ws" || scheme == "wss" || scheme == "http" || scheme == "https";
}

std::string_view default_port(std::string_view scheme) {
  if (scheme == "ws" || scheme == "http") return "80";
  if (scheme == "wss" || scheme == "https") return "443";
  return {};
}

std::expected<boost::urls::url, std::string> parse_absolute(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    // Say the common case plainly; the parser's own code names are terse.
    if (text.find(':') == std::string_view::npos || text.front() == ':')
      return std::unexpected(std::string("relative URL without a base"));
    return std::unexpected(fmt::format("{} ({})", "malformed URL", parsed.error().message()));
  }
  boost::urls::url u = *parsed;
  u.normalize_scheme();
  if (is_special_scheme(u.scheme())) {
    // Only registered names are normalized; IP address hosts keep the spelling they were given.
    if (u.host_type() == boost::urls::host_type::name) u.normalize_authority();
    if (u.has_port() && (u.port().empty() || u.port() == default_port(u.scheme()))) u.remove_port();
    // set_path_absolute, not set_encoded_path("/"): the latter writes "/./" here.
    if (u.has_authority() && u.encoded_path().empty()) u.set_path_absolute(true);
  }
  return u;
}

}  // namespace

std::expected<std::string, std::string> build_remote_stt_url(
    std::string_view base_url, std::string_view mode, std::string_view language_setting,
    bool postprocess_enabled, std::string_view prompt, const std::vector<std::string>& custom_words) {
  // An empty base is passed on as an empty URL rather than an error, which lets the caller tell
  // "not configured" from "malformed".
  if (base_url.empty()) return std::string();
  auto parsed = parse_absolute(base_url);
  if (!parsed) return std::unexpected("Invalid remote STT websocket URL: " + parsed.error());
  auto& u = *parsed;

  // Names and values are encoded here, so a "&" or "=" inside a prompt cannot split a parameter.
  // The language, prompt and word list are left out when they have nothing to say; the other
  // parameters are sent each time.
  std::string pairs;
  auto add = [&](std::string_view name, std::string_view value) {
    if (!pairs.empty()) pairs.push_back('&');
    pairs += form_urlencode(name);
    pairs.push_back('=');
    pairs += form_urlencode(value);
  };
  add("mode", mode);
  if (auto lang = normalize_remote_language(language_setting)) add("language", *lang);
  add("postprocess_enabled", postprocess_enabled ? "true" : "false");
  add("postprocess_format", "custom");
  if (!prompt.empty()) add("custom_prompt", prompt);
  // Words are trimmed, blank ones skipped and the rest joined by commas before encoding: " a ", ""
  // and "b c" give "a,b c", sent as custom_words=a%2Cb+c. A comma inside a word is not escaped
  // separately, so it reads like a separator.
  std::string words;
  for (const auto& w : custom_words) {
    auto t = trim_whitespace(w);
    if (t.empty()) continue;
    if (!words.empty()) words.push_back(',');
    words += t;
  }
  if (!words.empty()) add("custom_words", words);

  // A query already in the base URL is kept in front: "k=1" becomes "k=1&mode=...". It is already
  // encoded and must not be encoded again.
  std::string query;
  if (u.has_query() && !u.encoded_query().empty()) {
    query = std::string(u.encoded_query());
    query.push_back('&');
  }
  query += pairs;
  u.set_encoded_query(query);
  return std::string(u.buffer());
}

std::expected<WsEndpoint, std::string> ws_endpoint_from_url(std::string_view url) {
  if (url.empty()) return std::unexpected(std::string("empty URL"));
  auto parsed = parse_absolute(url);
  if (!parsed) return std::unexpected(parsed.error());
  const auto& u = *parsed;
  std::string scheme(u.scheme());
  if (scheme != "ws" && scheme != "wss")
    return std::unexpected(fmt::format("URL scheme not supported: {} (use wss)", scheme));
  auto type = u.host_type();
  if (!u.has_authority() || type == boost::urls::host_type::none || u.encoded_host().empty())
    return std::unexpected(std::string("no host name in the URL"));
  if (type == boost::urls::host_type::ipvfuture)
    return std::unexpected(std::string("unsupported host address in the URL"));

  WsEndpoint ep;
  ep.tls = scheme == "wss";
  ep.host = std::string(u.host_address());
  // Without this gate the session's headers and audio would cross the network unencrypted. The
  // test uses the parsed host type, so a name like 127.0.0.1.example.com does not pass as a
  // loopback address.
  if (!ep.tls) {
    std::string lower = ep.host;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    bool loopback = (type == boost::urls::host_type::ipv4 && u.host_ipv4_address().is_loopback()) ||
                    (type == boost::urls::host_type::ipv6 && u.host_ipv6_address().is_loopback()) ||
                    (type == boost::urls::host_type::name && lower == "localhost");
    if (!loopback) return std::unexpected(std::string("plain ws:// is only allowed for loopback hosts"));
  }
  if (u.has_port() && !u.port().empty()) {
    // A port too large for 16 bits also reads as 0 here, so 70000 is refused along with an
    // explicit 0.
    if (u.port_number() == 0) return std::unexpected(fmt::format("invalid port: {}", u.port()));
    ep.port = std::to_string(u.port_number());
  } else {
    ep.port = std::string(default_port(scheme));
  }
  ep.host_header = std::string(u.encoded_host_and_port());
  ep.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) {
    ep.target.push_back('?');
    ep.target += std::string(u.encoded_query());
  }
  return ep;
}

// --- authorization -------------------------------------------------------------

BearerOutcome add_bearer_authorization(const TokenSource& token, boost::beast::http::fields& headers) {
  // An empty function and a function that returns nothing both count as a missing token. The
  // headers are changed only on the path that returns added.
  std::optional<std::string> value = token ? token() : std::nullopt;
  if (!value) {
    log::warn(kLogTarget, "Remote STT request is missing auth token");
    return BearerOutcome::missing_token;
  }
  value->insert(0, "Bearer ");
  // A control character such as CR or LF could end the header line early and start another, so
  // such a token is refused. Tab is let through.
  for (unsigned char c : *value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return BearerOutcome::refused;
  headers.set(boost::beast::http::field::authorization, *value);
  return BearerOutcome::added;
}

// --- audio -------------------------------------------------------------------

std::vector<std::uint8_t> samples_to_pcm16(std::vector<float> samples) {
  std::vector<std::uint8_t> out(samples.size() * 2);
  std::size_t i = 0;
  for (float s : samples) {
    // Clamping comes before scaling so the conversion to integer stays in range. NaN fails both
    // comparisons and gets through, hence the isnan test below, which turns it into silence.
    if (s < -1.0f) s = -1.0f;
    else if (s > 1.0f) s = 1.0f;
    float scaled = s * 32767.0f;
    // The cast truncates toward zero: 0.5 scales to 16383.5 and is stored as 16383, bytes FF 3F.
    // Full scale is symmetric, so -1.0 gives -32767.
    std::int32_t v = std::isnan(scaled) ? 0 : static_cast<std::int32_t>(scaled);
    v = std::clamp<std::int32_t>(v, -32768, 32767);
    auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
    // Low byte first, written explicitly so the output does not depend on the machine's byte
    // order.
    out[i++] = static_cast<std::uint8_t>(u & 0xFF);
    out[i++] = static_cast<std::uint8_t>(u >> 8);
  }
  samples.clear();
  samples.shrink_to_fit();
  return out;
}

// --- server messages -----------------------------------------------------------

ordered_json to_json(const SessionStartedEvent& e) {
  ordered_json j = ordered_json::object();
  j["session_id"] = e.session_id;
  j["mode"] = e.mode;
  // A missing value is written as null instead of being left out, so the payload has the same keys
  // each time. The assignments run in the order the keys will appear.
  j["language"] = e.language ? ordered_json(*e.language) : ordered_json(nullptr);
  j["postprocess_enabled"] = e.postprocess_enabled;
  j["postprocess_format"] = e.postprocess_format;
  j["custom_prompt"] = e.custom_prompt ? ordered_json(*e.custom_prompt) : ordered_json(nullptr);
  j["custom_words"] = e.custom_words;
  j["sample_rate"] = e.sample_rate;
  j["format"] = e.format;
  j["type"] = e.type;
  return j;
}

ordered_json to_json(const TranscriptChunkEvent& c) {
  auto opt = [](const auto& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
  ordered_json j = ordered_json::object();
  j["session_id"] = opt(c.session_id);
  j["chunk_index"] = opt(c.chunk_index);
  j["start_time_sec"] = opt(c.start_time_sec);
  j["end_time_sec"] = opt(c.end_time_sec);
  j["text"] = c.text;
  j["is_final"] = c.is_final;
  j["created_at"] = opt(c.created_at);
  j["source"] = opt(c.source);
  return j;
}

namespace {

bool is_non_negative_integer(const json& v) {
  // Fractional notation does not count: 16000.0 is stored as a floating-point number and is
  // refused.
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// Top-level keys with how often each occurred in the text.
using KeyCounts = std::map<std::string, int, std::less<>>;

// Field readers of the strict forms: absent is fine unless required, a
// present value must have the field's type.
struct StrictReader {
  const json& obj;
  const KeyCounts& keys;
  // Starts true and is only ever cleared. The readers go on with placeholder values after a
  // mismatch, so a result is valid only if ok is still true once the last field has been read.
  bool ok = true;

  const json* field(std::string_view name) {
    // The parsed object holds one value per key, so repeats show up only in keys. Just the names
    // asked for are checked; a repeated key that no reader uses does no harm.
    if (auto it = keys.find(name); it != keys.end() && it->second > 1) ok = false;
    auto it = obj.find(std::string(name));
    return it == obj.end() ? nullptr : &*it;
  }
  std::string required_text(std::string_view name) {
    auto* v = field(name);
    if (!v || !v->is_string()) return ok = false, std::string();
    return v->get<std::string>();
  }
  // Null normally counts as absent. With null_allowed false it is a type error, as for
  // postprocess_format, which may be missing but not null.
  std::optional<std::string> optional_text(std::string_view name, bool null_allowed = true) {
    auto* v = field(name);
    if (!v || (null_allowed && v->is_null())) return std::nullopt;
    if (!v->is_string()) return ok = false, std::nullopt;
    return v->get<std::string>();
  }
};

// Checks the shape but not the value of type; the caller compares that with "session_started".
// Unknown keys are ignored.
std::optional<SessionStartedEvent> read_strict_session_started(const json& obj, const KeyCounts& keys) {
  if (!obj.is_object()) return std::nullopt;
  StrictReader r{obj, keys};
  SessionStartedEvent e;
  e.session_id = r.required_text("session_id");
  e.mode = r.required_text("mode");
  e.language = r.optional_text("language");
  if (auto* v = r.field("postprocess_enabled")) {
    if (v->is_boolean()) e.postprocess_enabled = v->get<bool>();
    else r.ok = false;
  }
  e.postprocess_format = r.optional_text("postprocess_format", false).value_or("");
  e.custom_prompt = r.optional_text("custom_prompt");
  if (auto* v = r.field("custom_words")) {
    if (!v->is_array()) r.ok = false;
    else
      for (const auto& w : *v) {
        if (!w.is_string()) r.ok = false;
        else e.custom_words.push_back(w.get<std::string>());
      }
  }
  // Required, and it must fit 32 bits: 4294967295 is accepted, 4294967296 rejects the message.
  auto* rate = r.field("sample_rate");
  if (rate && is_non_negative_integer(*rate) && rate->get<std::uint64_t>() <= UINT32_MAX)
    e.sample_rate = static_cast<std::uint32_t>(rate->get<std::uint64_t>());
  else
    r.ok = false;
  e.format = r.required_text("format");
  e.type = r.required_text("type");
  if (!r.ok) return std::nullopt;
  return e;
}

// Only text and is_final are required; the rest may be absent or null. A present value of the
// wrong type rejects the whole chunk, which then falls through to the looser rules.
std::optional<TranscriptChunkEvent> read_strict_chunk(const json& obj, const KeyCounts& keys) {
  if (!obj.is_object()) return std::nullopt;
  StrictReader r{obj, keys};
  TranscriptChunkEvent c;
  c.session_id = r.optional_text("session_id");
  if (auto* v = r.field("chunk_index"); v && !v->is_null()) {
    if (is_non_negative_integer(*v)) c.chunk_index = v->get<std::uint64_t>();
    else r.ok = false;
  }
  // Integers are accepted as times too, so 3 is read as 3.0. The slots point into c and are
  // written only on a match.
  for (auto [name, slot] : {std::pair{"start_time_sec", &c.start_time_sec},
                            std::pair{"end_time_sec", &c.end_time_sec}}) {
    if (auto* v = r.field(name); v && !v->is_null()) {
      if (v->is_number()) *slot = v->get<double>();
      else r.ok = false;
    }
  }
  c.text = r.required_text("text");
  auto* fin = r.field("is_final");
  if (fin && fin->is_boolean()) c.is_final = fin->get<bool>();
  else r.ok = false;
  c.created_at = r.optional_text("created_at");
  c.source = r.optional_text("source");
  if (!r.ok) return std::nullopt;
  return c;
}

template <typename T>
std::string show(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : std::string("none");
}

void emit_event(const EventSink& emit, std::string_view name, ordered_json payload) {
  if (emit) emit(name, std::move(payload));
}

// The JSON reader's description without its exception id prefix.
std::string describe_parse_error(const json::parse_error& e) {
  std::string_view what = e.what();
  // Turns "[json.exception.parse_error.101] parse error at ..." into "parse error at ...". Text
  // without such a prefix is returned whole.
  if (!what.empty() && what.front() == '[') {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

}  // namespace

// The lenient counterpart of read_strict_chunk: a missing or mistyped field stays unset and the
// rest is still used. is_final comes from the caller, and a value of that name in the object is
// not consulted.
TranscriptChunkEvent read_transcript_chunk(const json& obj, bool is_final) {
  TranscriptChunkEvent c;
  c.is_final = is_final;
  if (!obj.is_object()) return c;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  c.session_id = text_of("session_id");
  c.created_at = text_of("created_at");
  c.source = text_of("source");
  if (auto it = obj.find("chunk_index"); it != obj.end() && is_non_negative_integer(*it))
    c.chunk_index = it->get<std::uint64_t>();
  if (auto it = obj.find("start_time_sec"); it != obj.end() && it->is_number())
    c.start_time_sec = it->get<double>();
  if (auto it = obj.find("end_time_sec"); it != obj.end() && it->is_number())
    c.end_time_sec = it->get<double>();
  // The first key holding a string wins, even an empty one. {"text":null,"transcript":"hi"} gives
  // "hi"; with no string under these keys the text is left at its default.
  for (const char* key : {"text", "transcript", "result"}) {
    if (auto t = text_of(key)) {
      c.text = std::move(*t);
      break;
    }
  }
  return c;
}

// The order of the attempts decides the outcome. {"type":"partial","text":"hi","is_final":true}
// fits the strict chunk and is a Final, whereas without is_final it fails there and the type makes
// it a Partial. Only the strict forms and the last fallback send a front-end event; messages
// matched by type do not.
RemoteSttEvent parse_remote_stt_message(const EventSink& emit, std::string_view text) {
  KeyCounts keys;
  json value;
  try {
    value = json::parse(
        text,
        [&keys](int depth, json::parse_event_t event, json& parsed) {
          // Depth 1 is the top-level object, so a name repeated inside a nested object is not
          // counted. Returning true keeps each parsed element.
          if (event == json::parse_event_t::key && depth == 1) ++keys[parsed.get<std::string>()];
          return true;
        });
  } catch (const json::parse_error& e) {
    return event::Error{"Remote STT server returned invalid JSON message: " + describe_parse_error(e)};
  }

  // 1. Strict session start.
  if (auto started = read_strict_session_started(value, keys); started && started->type == "session_started") {
    emit_event(emit, "remote-stt-session-started", to_json(*started));
    return event::SessionStarted{std::move(*started)};
  }

  // 2. Strict chunk; its `type` plays no part.
  if (auto chunk = read_strict_chunk(value, keys)) {
    log::debug(kLogTarget,
               "Remote STT chunk: session_id={}, chunk_index={}, start={}, end={}, is_final={}, text={}",
               show(chunk->session_id), show(chunk->chunk_index), show(chunk->start_time_sec),
               show(chunk->end_time_sec), chunk->is_final, chunk->text);
    emit_event(emit, "remote-stt-raw-event", to_json(*chunk));
    if (chunk->is_final) return event::Final{std::move(*chunk)};
    return event::Partial{std::move(*chunk)};
  }

  // 4. By type.
  const json* type = nullptr;
  // Looking up a key is only valid on an object; an array or a bare number leaves type null and
  // drops to the raw fallback.
  if (value.is_object()) {
    if (auto it = value.find("type"); it != value.end()) type = &*it;
  }
  if (type && type->is_string()) {
    const auto& t = type->get_ref<const std::string&>();
    if (t == "partial") return event::Partial{read_transcript_chunk(value, false)};
    if (t == "final") return event::Final{read_transcript_chunk(value, true)};
    if (t == "error") {
      auto it = value.find("message");
      if (it != value.end() && it->is_string()) return event::Error{it->get<std::string>()};
      return event::Error{"Remote STT server returned an error"};
    }
  }

  // 5. Anything else is passed on raw; a bare text object still counts as a final.
  emit_event(emit, "remote-stt-raw-event", ordered_json(std::string(text)));
  // A missing, non-string or empty type counts as no type. {"type":"","text":"x"} becomes a Final,
  // while {"type":"status","text":"x"} is ignored after the raw event. contains() tests presence
  // alone, so {"text":5} also yields a Final, with no text taken from it.
  bool usable_type = type && type->is_string() && !type->get_ref<const std::string&>().empty();
  if (value.is_object() && !usable_type && value.contains("text"))
    return event::Final{read_transcript_chunk(value, true)};
  return event::Ignore{};
}

RemoteSttEvent handle_remote_stt_frame(const EventSink& emit, const IncomingFrame& frame) {
  // Text frames are parsed and a close frame becomes an error the session can show, with the
  // peer's reason when there is one. The remaining frame kinds, whatever they carry, have no
  // effect.
  return std::visit(
      [&](const auto& f) -> RemoteSttEvent {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, frame::Text>) {
          return parse_remote_stt_message(emit, f.text);
        } else if constexpr (std::is_same_v<F, frame::Close>) {
          if (!f.reason) return event::Error{"Remote STT websocket closed"};
          return event::Error{"Remote STT websocket closed: " + *f.reason};
        } else {
          return event::Ignore{};
        }
      },
      frame);
}

}  // namespace vellacor::remote_stt
