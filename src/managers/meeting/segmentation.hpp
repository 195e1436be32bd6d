#pragma once
// Speech segmentation of one meeting source in local mode: 30 ms frames at
// 16 kHz are classified by the voice-activity model and cut into segments;
// a growing segment yields partial jobs, an ended one a final job, all queued
// for the source's transcription worker.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/channel.hpp"
#include "desktop/app.hpp"
#include "managers/meeting/sources.hpp"

namespace vellacor::managers::meeting {

inline constexpr float SPEECH_PROBABILITY_THRESHOLD = 0.5f;
inline constexpr std::chrono::seconds SILENCE_TIMEOUT{2};
inline constexpr std::size_t MAX_SEGMENT_SAMPLES = 480000;
inline constexpr std::size_t PARTIAL_INTERVAL_SAMPLES = 32000;
inline constexpr std::size_t PRE_ROLL_SAMPLES = 3200;
inline constexpr std::size_t kVadFrameSamples = 480;

struct SegmentJob {
  std::vector<float> samples;  // 16 kHz mono
  std::string source;
  std::uint64_t speech_session_id = 0;
  std::uint64_t message_id = 0;
  bool is_final = false;
};

// Finals in order, then at most one partial (the newest); an absent job is
// the stop marker, taken only after every final queued before it.
class SegmentQueue {
 public:
  void push(std::optional<SegmentJob> job);
  // Blocks until there is something; nullopt is the stop marker.
  std::optional<SegmentJob> take();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::optional<SegmentJob>> finals_;
  std::optional<SegmentJob> pending_partial_;
};

struct VoiceActivityPayload {
  std::string source;
  bool isActive = false;
  std::uint64_t sessionId = 0;
  std::uint64_t timestamp = 0;
};

// "voice-activity" to every window; a failure to emit is ignored.
void emit_voice_activity(const desktop::App& app, const VoiceActivityPayload& payload);

// Unix milliseconds; 0 before 1970.
std::uint64_t unix_millis_now();

// Ends one segment: "voice-activity" false and the final job, unless empty.
void meeting_end_voice_segment(std::vector<float> samples, std::uint64_t speech_session_id, std::uint64_t message_id,
                               SegmentQueue& queue, const desktop::App& app, const std::string& source);

// The frame-by-frame state of the voice-activity thread.
class MeetingSegmenter {
 public:
  using Classify = std::function<std::expected<float, std::string>(std::span<const float>)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  MeetingSegmenter(std::shared_ptr<SegmentQueue> queue, desktop::App app, std::string source, Classify classify,
                   Clock clock = &std::chrono::steady_clock::now, std::uint64_t first_session = unix_millis_now());

  // One 480-sample frame at 16 kHz.
  void step(std::span<const float> frame);
  // The stream has ended: the open segment becomes a final, then the stop
  // marker follows.
  void finish();

  bool in_speech() const { return in_speech_; }
  std::uint64_t speech_session_id() const { return speech_session_id_; }

 private:
  void end_segment();

  std::shared_ptr<SegmentQueue> queue_;
  desktop::App app_;
  std::string source_;
  Classify classify_;
  Clock clock_;
  std::uint64_t speech_session_id_;
  std::uint64_t message_id_ = 1;
  bool in_speech_ = false;
  std::vector<float> segment_;
  std::vector<float> pre_roll_;
  std::optional<std::chrono::steady_clock::time_point> last_speech_at_;
  std::size_t last_partial_len_ = 0;
};

// The voice-activity thread of a source: runs until the sample channel
// closes and always ends by pushing the stop marker once.
void meeting_vad_thread(core::Receiver<SampleBuffer> samples, std::shared_ptr<SegmentQueue> queue, desktop::App app,
                        std::filesystem::path model_path, std::uint32_t input_rate, std::string source);

}  // namespace vellacor::managers::meeting
