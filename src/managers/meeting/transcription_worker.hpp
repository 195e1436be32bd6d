#pragma once
// Local mode's last stage: the transcription worker of one source empties its
// segment queue, turns each job into text with the loaded engine, saves every
// final that has text as a history row of the open meeting session, and tells
// the pages with "transcription-segment".
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app.hpp"
#include "managers/meeting/segmentation.hpp"

namespace vellacor::transcription {
class TranscriptionManager;
}

namespace vellacor::managers::meeting {

// The id of the open meeting_sessions row, shared by the manager (which opens
// and ends the row) and every worker (which reads it right before a save).
class CurrentSessionId {
 public:
  std::optional<std::int64_t> get() const {
    std::lock_guard lock(mutex_);
    return id_;
  }
  void set(std::int64_t id) {
    std::lock_guard lock(mutex_);
    id_ = id;
  }
  std::optional<std::int64_t> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(id_, std::nullopt);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::int64_t> id_;
};

// What meeting mode needs of the on-device engine.
struct MeetingEngine {
  std::function<bool()> is_loaded;
  // Whether a load runs or the selected model is on disk to be loaded.
  std::function<bool()> can_load;
  // A background load of the selected model for the local back end.
  std::function<void()> initiate_load;
  // A background load whatever the back end, when the idle watcher unloaded.
  std::function<void()> start_load_for_meeting;
  // 16 kHz mono samples to text; never unloads right after.
  std::function<std::expected<std::string, std::string>(std::vector<float>)> transcribe;
};

MeetingEngine meeting_engine_for(std::shared_ptr<transcription::TranscriptionManager> manager);

struct TranscriptionSegmentPayload {
  std::string text;
  std::uint64_t timestamp = 0;  // Unix milliseconds
  std::uint64_t sessionId = 0;  // the speech segment, not the session row
  std::uint64_t messageId = 0;
  bool isFinal = false;
  std::string source;
};

// "transcription-segment" to every window; a failure to emit is ignored.
void emit_transcription_segment(const desktop::App& app, const TranscriptionSegmentPayload& payload);

// Runs until it takes the stop marker; a partial still pending then is
// dropped. The history manager is fetched from the application's state.
void meeting_transcription_worker(std::shared_ptr<SegmentQueue> queue, MeetingEngine engine, desktop::App app,
                                  std::string source, std::shared_ptr<CurrentSessionId> session);

}  // namespace vellacor::managers::meeting
