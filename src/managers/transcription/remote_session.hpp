#pragma once
// The dictation's remote streaming session as the transcription manager
// holds it. The remote speech client's manual session (src/remote_stt) is
// wired in behind RemoteAudioSession when that module joins the application;
// the manager only forwards frames to it and releases it.
#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace vellacor::transcription {

class RemoteAudioSession {
 public:
  virtual ~RemoteAudioSession() = default;  // releasing an unfinished session cancels it
  // Queues 16 kHz mono samples; never blocks, never fails.
  virtual void send_audio(std::vector<float> samples) = 0;
  // Asks for the final transcript and waits for it (bounded by the session).
  virtual std::expected<std::string, std::string> finish() = 0;
  // Makes a finish() running on another thread return at once. Any thread.
  virtual void cancel() = 0;
};

namespace remote_slot {
struct Empty {};
// Frames recorded while the session is still being opened.
struct Pending {
  std::vector<float> samples;
};
struct Active {
  std::unique_ptr<RemoteAudioSession> session;
};
}  // namespace remote_slot

using RemoteSessionSlot = std::variant<remote_slot::Empty, remote_slot::Pending, remote_slot::Active>;

}  // namespace vellacor::transcription
