#pragma once
// MeetingManagerImpl: owns the two meeting sources (microphone "user",
// system audio "system"), starts and stops each one's chain of threads, and
// keeps the meeting_sessions row that their segments are stored under.
//
// Locks: each source has a start lock that serialises its starts (held across
// the device start, which may take seconds); `state_` guards the two slots,
// the count of stops still draining and the session bookkeeping, and is only
// ever held briefly (the session row's insert is the longest). Order: a start
// lock, then `state_`, then the session id's own lock. Nothing waits for a
// thread while holding `state_`, so the state queries and the tray never wait
// for a device or a transcription.
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/channel.hpp"
#include "desktop/app.hpp"
#include "managers/meeting/meeting_manager.hpp"
#include "managers/meeting/sources.hpp"
#include "managers/meeting/transcription_worker.hpp"

namespace vellacor::managers::meeting {

inline constexpr std::string_view kModelNotLoaded =
    "Model is not loaded. Please download and load a model in Settings first.";

// A source thread whose body's escaped exception is kept for the join.
class SourceThread {
 public:
  SourceThread() = default;
  template <typename F>
  explicit SourceThread(F body) : failure_(std::make_shared<std::optional<std::string>>()) {
    thread_ = std::thread([body = std::move(body), failure = failure_]() mutable {
      try {
        body();
      } catch (const std::exception& e) {
        *failure = e.what();
      } catch (...) {
        *failure = "unknown failure";
      }
    });
  }
  SourceThread(SourceThread&&) noexcept = default;
  SourceThread& operator=(SourceThread&&) noexcept = default;
  ~SourceThread();

  bool joinable() const { return thread_.joinable(); }
  // Nothing when the body returned, else what made it fail.
  std::optional<std::string> join();
  void detach();

 private:
  std::thread thread_;
  std::shared_ptr<std::optional<std::string>> failure_;
};

// Remote mode's half of a source: opens the source's realtime session and
// feeds it from the sample channel on a stream thread of its own
// (RemoteMeetingMode in realtime_stream.hpp).
class RealtimeMeetingMode {
 public:
  struct Pipeline {
    SourceThread stream_thread;          // ends when the sample channel closes
    std::shared_ptr<void> session;       // released after the thread ended
    // Ready once the session has saved the finals that came after its end;
    // the stop waits for it at most end_limit.
    std::shared_future<void> ended;
    std::chrono::milliseconds end_limit{0};
    // Lets the stream thread start feeding the session. Called once the source
    // is in its slot, so that the first final finds the meeting session open;
    // releasing it uncalled lets the thread go as well.
    std::function<void()> begin;
  };
  virtual ~RealtimeMeetingMode() = default;
  virtual std::expected<Pipeline, std::string> start(const desktop::App& app, std::string_view source,
                                                     core::Receiver<SampleBuffer> samples, std::uint32_t input_rate,
                                                     std::shared_ptr<CurrentSessionId> session) = 0;
};

// What a start reads of the settings, fresh each time.
struct MeetingSettings {
  bool remote = false;                        // stt_backend is remote_ws
  std::optional<std::string> microphone;      // selected_microphone; none: the default device
  std::optional<std::string> system_audio;    // selected_system_audio_device; none: the default output
};

using MicIoThread = std::function<void(core::Sender<SampleBuffer>, core::Receiver<StopSignal>,
                                       core::Sender<StartResult>, std::optional<std::string>)>;

struct MeetingManagerOptions {
  MeetingEngine engine;
  std::function<MeetingSettings()> settings;  // the settings store when empty
  // The voice-activity model; the bundled resource when empty.
  std::function<std::expected<std::filesystem::path, std::string>()> vad_model;
  MicIoThread mic_io_thread;                  // meeting_mic_io_thread when empty
  // How long a microphone start may take before it is given up.
  std::chrono::milliseconds mic_start_limit{10000};
  std::shared_ptr<RealtimeMeetingMode> realtime;  // RemoteMeetingMode when empty
};

class MeetingManagerImpl final : public MeetingManager {
 public:
  MeetingManagerImpl(desktop::App app, MeetingManagerOptions options);
  // Stops both sources and waits for them; the session is left to shutdown().
  ~MeetingManagerImpl() override;

  bool is_mic_active() const override;
  bool is_system_audio_active() const override;
  std::expected<void, std::string> start_meeting_mic(const desktop::App& app,
                                                     std::optional<std::string> language) override;
  std::expected<void, std::string> start_meeting_system_audio(const desktop::App& app) override;
  void stop_meeting_mic(const desktop::App& app) override;
  void stop_meeting_system_audio(const desktop::App& app) override;
  std::optional<std::int64_t> current_session_id() const override { return session_->get(); }
  void shutdown(std::chrono::milliseconds limit) override;

  // "meeting-state-changed" with the current slots.
  void emit_state(const desktop::App& app) const;
  // Ends the open session when no source runs or drains.
  void end_session_if_idle(const desktop::App& app);

  struct SourceHandle {
    core::Sender<StopSignal> stop;
    SourceThread input;
    SourceThread pipeline;
    std::optional<SourceThread> worker;
    std::shared_ptr<void> realtime_session;
    std::shared_future<void> realtime_ended;
    std::chrono::milliseconds realtime_end_limit{0};
  };

 private:
  enum class Slot { mic, system_audio };
  std::optional<SourceHandle>& slot(Slot s) { return s == Slot::mic ? mic_ : system_audio_; }

  std::expected<void, std::string> start_mic(const desktop::App& app);
  std::expected<void, std::string> start_system_audio(const desktop::App& app);
  // Opens the session if none is open and puts the handle in its slot; on
  // failure the handle is handed back for tearing down. Spawns the local
  // pipeline when `local` holds the sample receiver.
  struct LocalPipeline {
    core::Receiver<SampleBuffer> samples;
    std::filesystem::path vad_model;
    std::uint32_t rate = 0;
  };
  std::expected<void, std::string> commit(const desktop::App& app, Slot s, std::string_view source,
                                          SourceHandle& handle, std::optional<LocalPipeline> local);
  // Must hold state_.
  std::expected<void, std::string> ensure_session_locked(const desktop::App& app);
  void stop_source(Slot s, std::string_view label);
  void end_session(const desktop::App& app, std::int64_t id);
  MeetingSettings read_settings() const;
  // Local mode: an engine is loaded, or the selected model can be.
  bool engine_ready() const;

  // Weak: the manager is state of that application itself.
  std::weak_ptr<desktop::AppCore> app_;
  MeetingManagerOptions options_;
  std::shared_ptr<CurrentSessionId> session_ = std::make_shared<CurrentSessionId>();

  std::mutex mic_start_;
  std::mutex system_audio_start_;
  mutable std::mutex state_;
  std::optional<SourceHandle> mic_;
  std::optional<SourceHandle> system_audio_;
  int draining_ = 0;  // stops whose threads are still finishing their segments
};

// Joins a stopped source's threads in order (stop sender already released),
// logging each failed one, then releases its realtime session and waits, within
// its limit, for the session's last finals to be saved.
void join_source(MeetingManagerImpl::SourceHandle& handle, std::string_view label);

// Builds the manager over the application's transcription manager and
// registers it as the application's MeetingManager.
std::shared_ptr<MeetingManagerImpl> register_meeting_manager(
    desktop::App& app, std::shared_ptr<transcription::TranscriptionManager> transcription);

}  // namespace vellacor::managers::meeting
