/*
 * Turns one media file into text segments. transcribe_audio_file checks the name, the kind of file
 * and the size, then picks a route. With the remote backend in effect and an HTTP origin derived
 * from the configuration, the file is uploaded as it is. Otherwise file_transcription_job decodes
 * it and either streams the samples to a remote session or hands them to the local engine. The
 * cancel token goes down whichever route runs, and is asked again afterwards so that a failure
 * caused by the cancel is reported as one.
 */
#include "file_transcription/command.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <span>
#include <system_error>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "file_transcription/media_decode.hpp"
#include "file_transcription/upload.hpp"
#include "remote_stt/offered.hpp"
#include "remote_stt/session.hpp"
#include "settings/store.hpp"
#include "utils/network/auth_token.hpp"

namespace vellacor::file_transcription {
namespace {

constexpr std::string_view kLog = "vellacor_app_lib::file_transcription";

// Lower case, since the extension is lowered before it is looked up here.
constexpr std::array<std::string_view, 13> kAccepted = {"mp3", "wav", "m4a", "ogg", "aac", "wma", "flac",
                                                        "opus", "mp4", "mkv", "mov", "avi", "webm"};

// Gives the name used in messages and for the extension check. "dir/a.mp3/." loses "/." and
// becomes "a.mp3", while "sub/.." ends in ".." and gets the placeholder.
std::string display_name(std::string path) {
  // A trailing separator or "." names the directory before it.
  for (;;) {
    // The size conditions stop the loop from trimming the root path to nothing.
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    else if (path.size() > 2 && path.ends_with("/.")) path.resize(path.size() - 2);
    else break;
  }
  const std::string name = std::filesystem::path(path).filename().string();
  if (name.empty() || name == "..") return "Selected file";
  return name;
}

// Changes A to Z alone, so the result does not depend on the locale.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Unicode white space counts too, so a value of just an ideographic space is blank.
bool is_blank(std::string_view s) { return core::trim_unicode_white_space(s).empty(); }

// Leaves the string as it is when there is no match, which lets an http or https address pass
// through unchanged.
void replace_first(std::string& s, std::string_view from, std::string_view to) {
  if (auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
}

// An unknown scheme has no default, and derive_upload_base then keeps the port as written.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string_view backend_name(settings::SttBackend b) { return b == settings::SttBackend::local ? "Local" : "RemoteWs"; }

// The state is looked up once, but the token is read on every call, so a session gets the one
// current at that time.
remote_stt::TokenSource token_source(const desktop::App& app) {
  return [state = network::lookup_auth_token_state(app)]() -> std::optional<std::string> {
    if (!state) return std::nullopt;
    return state->token();
  };
}

}  // namespace

std::string derive_upload_base(const std::optional<remote_stt::RemoteServiceConfig>& config) {
  if (!config) return {};
  // The choice rests on blankness alone: an API address that is filled in but does not parse gives
  // an empty result and not a second try with the WebSocket address.
  std::string base = is_blank(config->api_base_url) ? config->ws_url : config->api_base_url;
  if (base.empty()) return {};
  replace_first(base, "wss://", "https://");
  replace_first(base, "ws://", "http://");
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed) return {};
  const auto& url = *parsed;
  std::string out(url.scheme());
  out += "://";
  out += url.encoded_host();
  if (url.has_port() && !url.port().empty()) {
    const auto port = url.port_number();
    const auto fallback = default_port(ascii_lower(std::string(url.scheme())));
    // A port beyond 65535 does not parse to a number: the URL is unusable.
    if (port == 0 && url.port() != "0") return {};
    if (!fallback || *fallback != port) out += ":" + std::to_string(port);
  }
  return out;
}

std::expected<std::string, std::string> file_transcription_job(const desktop::App& app, const std::string& path,
                                                              const LocalTranscriber& local,
                                                              const std::shared_ptr<network::CancelToken>& cancel) {
  // What the decoder and the engine look at; the token sets it.
  std::atomic<bool> stop{false};
  // Declared after stop, so it is destroyed before the flag that its callback refers to.
  network::CancelToken::Subscription stopping;
  if (cancel) stopping = cancel->subscribe([&stop] { stop.store(true, std::memory_order_release); });

  auto samples = decode_media_file(path, kMaxDecodedDuration, &stop);
  if (!samples) return std::unexpected(samples.error());
  // The cancel may come just as decoding succeeds; this keeps a session or the engine from being
  // started for it.
  if (stop.load(std::memory_order_acquire)) return std::unexpected(std::string(kCancelledText));
  const auto s = settings::get_settings();
  if (remote_stt::effective_stt_backend(app, s.stt_backend) == settings::SttBackend::remote_ws) {
    remote_stt::RemoteSttSettings session_settings{s.selected_language, s.stt_ws_post_process_enabled,
                                                   s.stt_ws_post_process_prompt, s.custom_words};
    auto session = remote_stt::start_remote_stt_session(app, token_source(app), std::move(session_settings));
    if (!session) return std::unexpected(session.error());
    // A cancel leaves the session; finish() then answers at once.
    network::CancelToken::Subscription closing;
    // The callback refers to the local session, so this subscription must end before the session
    // does.
    if (cancel) closing = cancel->subscribe([&session] { session->cancel(); });
    // In pieces of a second, as a dictation streams, not one message of the
    // whole file.
    const std::span<const float> all(*samples);
    // 40000 samples go out as 16000, 16000 and 8000. The flag is read before each piece, so a
    // cancel ends the sending within one piece.
    for (std::size_t at = 0; at < all.size() && !stop.load(std::memory_order_acquire); at += kStreamedPieceSamples) {
      const auto piece = all.subspan(at, std::min(kStreamedPieceSamples, all.size() - at));
      session->send_audio(std::vector<float>(piece.begin(), piece.end()));
    }
    // Asks for the memory back before the wait for the final text, as clear() alone would keep the
    // capacity. The span over the samples must not be used from here on.
    samples->clear();
    samples->shrink_to_fit();
    auto text = session->finish();
    closing.reset();
    return text;
  }
  if (!local.transcribe) return std::unexpected(std::string("The transcription engine is not available."));
  return local.transcribe(std::move(*samples), true, &stop);
}

// The checks run in order of cost and before any route, so a refused file is neither opened for
// reading nor causes a model load.
std::expected<std::vector<TranscriptionSegment>, std::string> transcribe_audio_file(
    const desktop::App& app, const std::string& path, const LocalTranscriber& local,
    std::shared_ptr<network::CancelToken> cancel) {
  const std::string name = display_name(path);
  // The placeholder stands for a path without a usable name, so it is never searched for an
  // extension.
  const auto ext = name == "Selected file" ? std::nullopt : file_extension(name);
  if (!ext || std::find(kAccepted.begin(), kAccepted.end(), ascii_lower(*ext)) == kAccepted.end())
    return std::unexpected(name + " is not a supported audio or video file.");

  std::error_code ec;
  // With an error_code, an absent file becomes a returned message instead of an exception.
  const auto status = std::filesystem::status(path, ec);
  if (ec) return std::unexpected("Failed to read file metadata: " + ec.message());
  // Only a regular file (links resolved) has an end: a pipe would hold the
  // worker for ever, a device never stops giving bytes.
  if (!std::filesystem::is_regular_file(status)) return std::unexpected(name + " is not a regular file.");
  const std::uint64_t length = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected("Failed to read file metadata: " + ec.message());
  // A file of exactly kMaxFileBytes is still accepted.
  if (length > kMaxFileBytes) return std::unexpected(name + " is too large. The current upload limit is 100MB.");

  const auto s = settings::get_settings();
  const std::string upload_base = derive_upload_base(remote_stt::remote_service_config(app));
  const auto backend = remote_stt::effective_stt_backend(app, s.stt_backend);
  log::info(kLog, "File transcription: upload_base={}, backend={}", upload_base, backend_name(backend));

  // Logs when it answers true; its callers return right then, so one run logs the cancel once.
  auto cancelled = [&cancel]() -> bool {
    if (!cancel || !cancel->is_cancelled()) return false;
    log::info(kLog, "File transcription cancelled");
    return true;
  };
  if (cancelled()) return std::unexpected(std::string(kCancelledText));

  // A remote backend without an upload base goes on to the streaming route below.
  if (backend == settings::SttBackend::remote_ws && !upload_base.empty()) {
    auto segments = upload_and_transcribe_file(app, path, upload_base, s, {}, cancel);
    // Asked before the error is logged, so an upload broken off by the cancel does not show up as
    // a failure.
    if (!segments && cancelled()) return std::unexpected(std::string(kCancelledText));
    if (!segments) log::error(kLog, "File transcription (upload) failed: {}", segments.error());
    return segments;
  }
  // Asked for ahead of decoding, and just for the local backend; an engine without this function
  // is accepted.
  if (backend == settings::SttBackend::local && local.initiate_model_load) local.initiate_model_load();

  // Run here: the caller is already a blocking-pool worker, and waiting in it
  // for another job of that pool could wait for ever.
  std::expected<std::string, std::string> text;
  // An exception from decoding or an engine becomes an error result like the others.
  try {
    text = file_transcription_job(app, path, local, cancel);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Task error: ") + e.what());
  }
  // A result that arrives after the cancel is not wanted either.
  if (cancelled()) return std::unexpected(std::string(kCancelledText));
  if (!text) {
    log::error(kLog, "File transcription failed: {}", text.error());
    return std::unexpected(text.error());
  }
  // These routes yield plain text without timing, so the whole file is one segment with index 0
  // and no times.
  return std::vector<TranscriptionSegment>{{0, std::move(*text), std::nullopt, std::nullopt}};
}

}  // namespace vellacor::file_transcription
