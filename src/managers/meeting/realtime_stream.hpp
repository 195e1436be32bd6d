#pragma once
// Remote mode of a meeting source: the source's realtime session with the
// remote speech service, and the stream thread that feeds it the source's
// audio as 16 kHz frames of 480 samples.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/channel.hpp"
#include "managers/meeting/manager.hpp"
#include "managers/meeting/sources.hpp"
#include "remote_stt/realtime_session.hpp"

namespace vellacor::managers::meeting {

// Runs until the sample channel closes; frames that find the session ended
// are dropped, so the capture side is never held up. What has not filled a
// frame by then is dropped.
void meeting_realtime_stream_thread(core::Receiver<SampleBuffer> samples,
                                    std::shared_ptr<remote_stt::RealtimeSttSession> session,
                                    std::uint32_t input_rate, std::string source);

struct RemoteMeetingOptions {
  remote_stt::RealtimeOptions session{};
  // The speech settings of a session; read fresh from the settings store when empty.
  std::function<remote_stt::RemoteSttSettings()> settings;
};

class RemoteMeetingMode final : public RealtimeMeetingMode {
 public:
  explicit RemoteMeetingMode(RemoteMeetingOptions options = {}) : options_(std::move(options)) {}
  // Opens the session at the registered service URL (the start fails when
  // there is none), saving finals in the application's history.
  std::expected<Pipeline, std::string> start(const desktop::App& app, std::string_view source,
                                             core::Receiver<SampleBuffer> samples, std::uint32_t input_rate,
                                             std::shared_ptr<CurrentSessionId> session) override;

 private:
  RemoteMeetingOptions options_;
};

}  // namespace vellacor::managers::meeting
