/*
 * Opens a speech session for one meeting source and feeds that source's audio to it from a thread
 * of its own. The start gathers the speech settings and the hooks through which the session asks
 * for a token, reads the meeting's session id and saves segments, then builds a pipeline whose
 * thread waits at a gate. Calling the pipeline's begin opens the gate; from then on sample buffers
 * are cut into frames and sent until the channel closes. The thread and the pipeline share the
 * session.
 */
#include "managers/meeting/realtime_stream.hpp"

#include <future>

#include "audio_toolkit/audio/resampler.hpp"
#include "core/log.hpp"
#include "managers/history/history_manager.hpp"
#include "settings/settings.hpp"
#include "utils/network/auth_token.hpp"

namespace vellacor::managers::meeting {

void meeting_realtime_stream_thread(core::Receiver<SampleBuffer> samples,
                                    std::shared_ptr<remote_stt::RealtimeSttSession> session,
                                    std::uint32_t input_rate, std::string source) {
  auto resampler = audio_toolkit::ChunkResampler::create(input_rate);
  if (!resampler) {
    log::error(kLogTarget, "Realtime stream thread cannot convert {} Hz audio (source {}): {}", input_rate, source,
               resampler.error());
    // Drained all the same, so that the input thread never waits on a full channel.
    while (samples.recv()) {
    }
  } else {
    // The resampler carries what does not fill a frame over to the next buffer: 1000 samples at 16
    // kHz give two frames of 480 and leave 40 waiting.
    while (auto buffer = samples.recv()) {
      resampler->push(*buffer, [&](std::span<const float> frame) {
        (void)session->send_audio(std::vector<float>(frame.begin(), frame.end()));
      });
    }
  }
  log::debug(kLogTarget, "Realtime stream thread exiting (source {})", source);
  // Gives up this thread's share only; the session lives on while another holder keeps its own.
  session.reset();
}

std::expected<RealtimeMeetingMode::Pipeline, std::string> RemoteMeetingMode::start(
    const desktop::App& app, std::string_view source, core::Receiver<SampleBuffer> samples, std::uint32_t input_rate,
    std::shared_ptr<CurrentSessionId> session) {
  remote_stt::RemoteSttSettings speech;
  if (options_.settings) {
    speech = options_.settings();
  } else {
    const auto s = settings::get_settings();
    speech = {s.selected_language, s.stt_ws_post_process_enabled, s.stt_ws_post_process_prompt, s.custom_words};
  }
  // Looks the token up at each call instead of once here, so one that appears or changes after the
  // start is still found.
  remote_stt::TokenSource token = [app]() -> std::optional<std::string> {
    if (auto state = network::lookup_auth_token_state(app)) return state->token();
    return std::nullopt;
  };
  auto context = remote_stt::context_for_app(app, std::move(token));
  remote_stt::RealtimeHooks hooks{
      .emit = std::move(context.emit),
      .token = std::move(context.token),
      .current_session_id = [session] { return session->get(); },
      .save_segment = [app](std::span<const float> samples, const std::string& text, const std::string& source,
                            std::optional<std::int64_t> session_id)
          -> std::expected<remote_stt::SavedSegment, std::string> {
        auto history = app.try_state<history::HistoryManager>();
        if (!history) return std::unexpected(std::string("the history is not available"));
        auto saved = history->save_meeting_segment(samples, text, source, session_id);
        if (!saved) return std::unexpected(saved.error().message());
        return remote_stt::SavedSegment{saved->session_id, saved->file_name, saved->samples, saved->duration_sec};
      }};
  // Without a service configuration the URL is empty, and the refusal is left to the session's own
  // start.
  auto config = remote_stt::remote_service_config(app);
  auto opened = remote_stt::start_realtime_stt_session(std::move(hooks), config ? config->ws_url : std::string(),
                                                       std::move(speech), std::string(source), options_.session);
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<remote_stt::RealtimeSttSession> realtime = std::move(*opened);

  Pipeline pipeline;
  // Both are read before realtime is moved into the pipeline below.
  pipeline.ended = realtime->ended();
  pipeline.end_limit = realtime->end_limit();
  // Holds the stream thread back until begin is called. The promise is shared because it cannot be
  // copied, while the closure that fulfils it may have to be.
  auto go = std::make_shared<std::promise<void>>();
  pipeline.stream_thread = SourceThread([samples = std::move(samples), realtime, input_rate,
                                         source = std::string(source), go = go->get_future()]() mutable {
    // Plain wait() matters here: get() would throw for a promise dropped without a value.
    go.wait();  // also ready when the promise is released uncalled
    meeting_realtime_stream_thread(std::move(samples), std::move(realtime), input_rate, std::move(source));
  });
  pipeline.session = std::move(realtime);
  // Good for one call: a second set_value() throws std::future_error.
  pipeline.begin = [go] { go->set_value(); };
  return pipeline;
}

}  // namespace vellacor::managers::meeting
