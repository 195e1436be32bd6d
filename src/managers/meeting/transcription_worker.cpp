/*
 * Turns queued speech segments into text, one job at a time, through the callbacks of a
 * MeetingEngine. A final with text goes to the history first, then the result goes out as an
 * event. A failed transcription is logged and yields neither, while a failed save still lets the
 * event go out.
 */
#include "managers/meeting/transcription_worker.hpp"

#include <exception>

#include "core/log.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"

namespace vellacor::managers::meeting {

namespace {

bool has_text(const std::string& text) { return text.find_first_not_of(" \t\n\r\f\v") != std::string::npos; }

void save_final(const desktop::App& app, const SegmentJob& job, const std::vector<float>& samples,
                const std::string& text, const CurrentSessionId& session) {
  // Read at save time, so the row gets the session open at that moment; the value is empty when
  // none is open.
  const auto session_id = session.get();
  auto history = app.try_state<history::HistoryManager>();
  if (!history) {
    log::error(kLogTarget, "Failed to save meeting segment (source {}): the history is not available", job.source);
    return;
  }
  // The worker is a plain thread: the save runs on it, which is the same as
  // blocking it on a task of the runtime.
  auto saved = history->save_meeting_segment(samples, text, job.source, session_id);
  if (!saved) log::error(kLogTarget, "Failed to save meeting segment (source {}): {}", job.source, saved.error().message());
}

}  // namespace

// Each callback holds a share of the manager, which therefore lives as long as any copy of the
// engine.
MeetingEngine meeting_engine_for(std::shared_ptr<transcription::TranscriptionManager> manager) {
  return MeetingEngine{
      .is_loaded = [manager] { return manager->is_model_loaded(); },
      .can_load = [manager] { return manager->can_load_selected_model(); },
      .initiate_load = [manager] { manager->initiate_model_load(); },
      .start_load_for_meeting = [manager] { manager->start_model_load_for_meeting(); },
      .transcribe = [manager](std::vector<float> samples) { return manager->transcribe(std::move(samples), false); },
  };
}

void emit_transcription_segment(const desktop::App& app, const TranscriptionSegmentPayload& p) {
  // An exception that leaves a thread's function ends the process, so a failed emit stops here.
  try {
    app.emit("transcription-segment", {{"text", p.text},
                                       {"timestamp", p.timestamp},
                                       {"sessionId", p.sessionId},
                                       {"messageId", p.messageId},
                                       {"isFinal", p.isFinal},
                                       {"source", p.source}});
  } catch (const std::exception&) {
  }
}

void meeting_transcription_worker(std::shared_ptr<SegmentQueue> queue, MeetingEngine engine, desktop::App app,
                                  std::string source, std::shared_ptr<CurrentSessionId> session) {
  while (auto job = queue->take()) {
    std::vector<float> kept;
    // The samples are moved into the engine below, so a final keeps a copy for its history row. A
    // partial is never saved and skips the copy.
    if (job->is_final) kept = job->samples;
    if (engine.start_load_for_meeting) engine.start_load_for_meeting();

    std::expected<std::string, std::string> text = std::unexpected(std::string("no engine"));
    // An empty transcribe callback throws std::bad_function_call, which the handler turns into
    // this job's error text.
    try {
      text = engine.transcribe(std::move(job->samples));
    } catch (const std::exception& e) {
      text = std::unexpected(std::string(e.what()));
    }
    if (!text) {
      log::error(kLogTarget, "Meeting transcription failed (session {}, msg {}, source {}): {}", job->speech_session_id,
                 job->message_id, source, text.error());
      continue;
    }
    if (job->is_final && has_text(*text)) save_final(app, *job, kept, *text, *session);
    // Blank text is still sent, and the timestamp is taken after transcription, not when the
    // speech began.
    emit_transcription_segment(app, {*text, unix_millis_now(), job->speech_session_id, job->message_id, job->is_final,
                                     source});
  }
  log::debug(kLogTarget, "Transcription worker exiting (source {})", source);
}

}  // namespace vellacor::managers::meeting
