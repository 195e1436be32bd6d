/*
 * Turns one source's audio into transcription jobs. The thread function resamples incoming buffers
 * into frames and steps a segmenter through them; the segmenter asks its classifier for a speech
 * probability, grows or closes a segment, and pushes partial and final jobs to a queue that a
 * worker empties from another thread. The queue's mutex guards what the two threads share, while
 * the segmenter's own state belongs to the thread that steps it. Whichever way the thread function
 * returns, a stop marker has been queued so that the worker can end.
 */
#include "managers/meeting/segmentation.hpp"

#include <exception>

#include "audio_toolkit/audio/resampler.hpp"
#include "core/log.hpp"
#include "vad/vad.hpp"

namespace vellacor::managers::meeting {

// A partial only matters until something newer exists, so there is one slot for it: a newer
// partial overwrites it and a final clears it, whatever session either belongs to. A stop marker
// leaves the slot alone.
void SegmentQueue::push(std::optional<SegmentJob> job) {
  {
    std::lock_guard lock(mutex_);
    if (!job) {
      finals_.push_back(std::nullopt);
    } else if (!job->is_final) {
      log::info(kLogTarget, "Meeting {} queue {} partial session={} msg={}", job->source,
                pending_partial_ ? "replaced" : "queued", job->speech_session_id, job->message_id);
      pending_partial_ = std::move(job);
    } else {
      if (pending_partial_) {
        log::info(kLogTarget,
                  "Meeting {} queue dropped superseded partial session={} msg={} because final msg={} arrived",
                  pending_partial_->source, pending_partial_->speech_session_id, pending_partial_->message_id,
                  job->message_id);
        pending_partial_.reset();
      }
      // Stop markers share the deque with the finals and are not counted; the log adds one for the
      // job about to be queued.
      std::size_t queued = 0;
      for (const auto& f : finals_)
        if (f) ++queued;
      log::info(kLogTarget, "Meeting {} queue enqueued final session={} msg={} queued_finals={}", job->source,
                job->speech_session_id, job->message_id, queued + 1);
      finals_.push_back(std::move(job));
    }
  }
  cv_.notify_one();
}

// Markers sit among the finals, so a partial still pending when a marker is queued comes out after
// it.
std::optional<SegmentJob> SegmentQueue::take() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!finals_.empty()) {
      auto job = std::move(finals_.front());
      finals_.pop_front();
      return job;
    }
    if (pending_partial_) {
      auto job = std::move(pending_partial_);
      pending_partial_.reset();
      return job;
    }
    // A wakeup proves nothing by itself, so the loop looks at both places again under the lock.
    cv_.wait(lock);
  }
}

std::uint64_t unix_millis_now() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void emit_voice_activity(const desktop::App& app, const VoiceActivityPayload& p) {
  try {
    app.emit("voice-activity",
             {{"source", p.source}, {"isActive", p.isActive}, {"sessionId", p.sessionId}, {"timestamp", p.timestamp}});
  } catch (const std::exception&) {
  }
}

void meeting_end_voice_segment(std::vector<float> samples, std::uint64_t speech_session_id, std::uint64_t message_id,
                               SegmentQueue& queue, const desktop::App& app, const std::string& source) {
  // Returns before the event too, so an empty segment leaves no trace.
  if (samples.empty()) return;
  emit_voice_activity(app, {source, false, speech_session_id, unix_millis_now()});
  log::debug(kLogTarget, "Voice activity ended (session {}, source {})", speech_session_id, source);
  queue.push(SegmentJob{std::move(samples), source, speech_session_id, message_id, true});
}

MeetingSegmenter::MeetingSegmenter(std::shared_ptr<SegmentQueue> queue, desktop::App app, std::string source,
                                   Classify classify, Clock clock, std::uint64_t first_session)
    : queue_(std::move(queue)),
      app_(std::move(app)),
      source_(std::move(source)),
      classify_(std::move(classify)),
      clock_(std::move(clock)),
      speech_session_id_(first_session) {
  // Room for a full pre-roll plus the frame appended before trimming, 3680 samples, so that step()
  // does not reallocate it.
  pre_roll_.reserve(PRE_ROLL_SAMPLES + kVadFrameSamples);
}

void MeetingSegmenter::step(std::span<const float> frame) {
  auto p = classify_(frame);
  // The frame is lost but the state stays as it was: an open segment remains open and its silence
  // timer keeps running.
  if (!p) {
    log::error(kLogTarget, "VAD compute error: {}", p.error());
    return;
  }
  // Strictly above the threshold: exactly 0.5 counts as silence.
  if (*p > SPEECH_PROBABILITY_THRESHOLD) {
    last_speech_at_ = clock_();
    if (!in_speech_) {
      in_speech_ = true;
      // Copied so that the onset of speech, which may lie below the threshold, is part of the
      // segment.
      segment_ = pre_roll_;
      pre_roll_.clear();
      last_partial_len_ = 0;
      emit_voice_activity(app_, {source_, true, speech_session_id_, unix_millis_now()});
      log::debug(kLogTarget, "Voice activity started (session {}, source {})", speech_session_id_, source_);
    }
    segment_.insert(segment_.end(), frame.begin(), frame.end());
  } else if (in_speech_) {
    segment_.insert(segment_.end(), frame.begin(), frame.end());
    // Silent frames are kept in the segment until the timeout. With the last speech at 0 s and
    // frames 30 ms apart, the 66th silent frame (1.98 s) keeps it open and the 67th (2.01 s) ends
    // it.
    if (!last_speech_at_ || clock_() - *last_speech_at_ >= SILENCE_TIMEOUT) end_segment();
  } else {
    pre_roll_.insert(pre_roll_.end(), frame.begin(), frame.end());
    // Keeps the newest samples: the seventh frame makes 3360, and the oldest 160 go.
    if (pre_roll_.size() > PRE_ROLL_SAMPLES)
      pre_roll_.erase(pre_roll_.begin(), pre_roll_.end() - static_cast<std::ptrdiff_t>(PRE_ROLL_SAMPLES));
  }
  // Also leaves here when silence has just closed the segment, so no partial follows its final.
  if (!in_speech_) return;
  // Tested before the partial, so a segment at the limit yields its final only. 480000 samples are
  // 1000 frames, or 30 seconds.
  if (segment_.size() >= MAX_SEGMENT_SAMPLES) {
    end_segment();
  } else if (segment_.size() >= last_partial_len_ + PARTIAL_INTERVAL_SAMPLES) {
    // Sends a copy of the whole segment so far, as it goes on growing. The next partial counts
    // from the length actually sent: after one at 32160 samples it is due from 64160, which whole
    // frames reach at 64320 if there is no pre-roll.
    queue_->push(SegmentJob{segment_, source_, speech_session_id_, message_id_, false});
    last_partial_len_ = segment_.size();
    ++message_id_;
  }
}

// The ids are used first and advanced afterwards, so the final carries the number after the last
// partial's. The pre-roll is already empty, having been cleared when speech began; speech that
// continues past a cut therefore starts the next segment with its own frame.
void MeetingSegmenter::end_segment() {
  meeting_end_voice_segment(std::move(segment_), speech_session_id_, message_id_, *queue_, app_, source_);
  segment_ = {};
  in_speech_ = false;
  ++speech_session_id_;
  message_id_ = 1;
  last_speech_at_.reset();
  last_partial_len_ = 0;
}

// Call it once, after the last step(): each call queues another marker.
void MeetingSegmenter::finish() {
  if (in_speech_ && !segment_.empty()) end_segment();
  queue_->push(std::nullopt);
}

void meeting_vad_thread(core::Receiver<SampleBuffer> samples, std::shared_ptr<SegmentQueue> queue, desktop::App app,
                        std::filesystem::path model_path, std::uint32_t input_rate, std::string source) {
  // The model is created for the rate the resampler puts out, whatever the input rate is.
  auto vad = vad::Vad::create(model_path, audio_toolkit::ChunkResampler::kOutputRate);
  if (!vad) {
    log::error(kLogTarget, "VAD thread: failed to create Vad: {}", vad.error());
    queue->push(std::nullopt);
    return;
  }
  auto resampler = audio_toolkit::ChunkResampler::create(input_rate);
  if (!resampler) {
    log::error(kLogTarget, "VAD thread: failed to create resampler: {}", resampler.error());
    queue->push(std::nullopt);
    return;
  }
  // The classifier refers to the local vad, which is declared earlier and so outlives the
  // segmenter.
  MeetingSegmenter segmenter(queue, std::move(app), std::move(source),
                             [&vad](std::span<const float> frame) { return vad->compute(frame); });
  while (auto buffer = samples.recv())
    resampler->push(std::span<const float>(*buffer), [&](std::span<const float> frame) { segmenter.step(frame); });
  segmenter.finish();
  log::debug(kLogTarget, "VAD thread exiting");
}

}  // namespace vellacor::managers::meeting
