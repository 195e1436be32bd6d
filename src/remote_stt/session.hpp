#pragma once
// A manual session with the remote speech service: one utterance streamed as
// 16 kHz PCM, then "transcribe", then one final transcript. The caller owns a
// RemoteSttSession handle; a detached task on the asynchronous runtime owns
// the WebSocket. Releasing the handle without finish() cancels the session.
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/runtime.hpp"
#include "desktop/app.hpp"
#include "remote_stt/config.hpp"

namespace vellacor::remote_stt {

// The task's single answer: the transcript, or an error text.
using FinalResult = std::expected<std::string, std::string>;

namespace command {
struct Audio {
  std::vector<float> samples;  // 16 kHz mono
};
struct Transcribe {};
struct Close {};
}  // namespace command
using RemoteSttCommand = std::variant<command::Audio, command::Transcribe, command::Close>;

using Seconds = std::chrono::duration<double>;

struct FinalWaitBounds {
  Seconds min{3.0};
  Seconds max{30.0};
};

// How long finish() waits for the final transcript: half the audio's length,
// kept within the bounds.
Seconds final_wait_limit(std::uint64_t samples_sent, FinalWaitBounds bounds = {});

struct SessionTimings {
  std::chrono::milliseconds connect_limit{4000};  // the task's connection attempt
  std::chrono::milliseconds startup_limit{5000};  // the starter's wait for the task
  FinalWaitBounds final_wait{};
};

struct SessionOptions {
  SessionTimings timings{};
  core::Runtime* runtime = nullptr;                // the global runtime when null
  std::shared_ptr<boost::asio::ssl::context> tls;  // the system certificate store when null
};

class RemoteSttSession {
 public:
  struct Parts;
  explicit RemoteSttSession(std::unique_ptr<Parts> parts);
  RemoteSttSession(RemoteSttSession&&) noexcept;
  RemoteSttSession& operator=(RemoteSttSession&&) noexcept;
  RemoteSttSession(const RemoteSttSession&) = delete;
  RemoteSttSession& operator=(const RemoteSttSession&) = delete;
  // Cancels the session unless finish() already released it. Never blocks.
  ~RemoteSttSession();

  // Queues one buffer; never blocks and never fails. Samples are counted even
  // after the session ended (they are then discarded). Any thread.
  void send_audio(std::vector<float> samples) const;

  // Asks for the final transcript and waits for it at most final_wait_limit().
  // Blocks the calling thread: call it from a blocking job or a plain thread,
  // never from a thread of the asynchronous runtime's network pool. Releases
  // the session before returning; a second call answers an error.
  FinalResult finish();
  // Asks the task to close the session; a finish() waiting on another thread
  // then returns the cancelled error at once. Any thread.
  void cancel() const;

 private:
  std::unique_ptr<Parts> parts_;
};

// Opens a manual session at `ws_url` (the configured WebSocket URL) and waits
// until the connection is up or has failed, at most options.timings.startup_limit.
std::expected<RemoteSttSession, std::string> start_remote_stt_session(
    const RemoteSttContext& context, std::string_view ws_url, RemoteSttSettings settings,
    const SessionOptions& options = {});

// The application's form: the URL of the registered RemoteServiceConfig (empty
// when none is registered) and events to every window.
std::expected<RemoteSttSession, std::string> start_remote_stt_session(const desktop::App& app,
                                                                      TokenSource token,
                                                                      RemoteSttSettings settings,
                                                                      const SessionOptions& options = {});

}  // namespace vellacor::remote_stt
