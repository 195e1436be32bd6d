#pragma once
// A realtime session with the remote speech service: one meeting source's
// audio streamed for as long as the source runs. A task on the asynchronous
// runtime owns the connection, keeps a window of the audio it sent, cuts the
// audio of every final chunk out of it by the chunk's times, has the segment
// saved and tells the pages. A broken connection is reopened until the
// source stops; a first connection that fails makes the start fail.
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.hpp"
#include "core/runtime.hpp"
#include "remote_stt/config.hpp"

namespace vellacor::remote_stt {

inline constexpr std::uint32_t kRealtimeSampleRate = 16000;

// The audio a connection sent that no final chunk has claimed yet. Bounded:
// past `capacity` the oldest samples go and `base` moves past them, so that
// chunk times (seconds of the connection's audio) still find their samples.
class SampleWindow {
 public:
  explicit SampleWindow(std::size_t capacity) : capacity_(capacity) {}

  // Appends, then drops the oldest samples beyond the capacity.
  void append(std::span<const float> samples);
  // Empty, base 0: a new connection counts from its own start.
  void reset();

  std::size_t size() const { return samples_.size(); }
  std::size_t capacity() const { return capacity_; }
  std::uint64_t base() const { return base_; }
  // Samples dropped to the capacity since the last reset.
  std::uint64_t evicted() const { return evicted_; }

  struct Claim {
    enum class Kind { aligned, whole_no_timing, whole_bad_timing, empty_range };
    Kind kind = Kind::aligned;
    std::vector<float> samples;
    std::uint64_t base_before = 0;
    std::size_t buffered = 0;     // the window's size before the claim
    std::size_t local_start = 0;  // the range in the window, clamped
    std::size_t local_end = 0;
  };
  // The audio of one final chunk. Aligned: the range, the samples before it
  // discarded. Without usable times: the whole window. A range that falls
  // outside the window after clamping gives no samples and leaves the window
  // as it was: what it holds belongs to later speech.
  Claim claim(std::optional<double> start_sec, std::optional<double> end_sec);

 private:
  std::size_t capacity_;
  std::deque<float> samples_;
  std::uint64_t base_ = 0;
  std::uint64_t evicted_ = 0;
};

// Seconds to a sample index at 16 kHz: halves away from zero, negative or
// not-a-number to 0, too large to the largest index.
std::uint64_t seconds_to_sample(double seconds);

struct SavedSegment {
  std::optional<std::int64_t> session_id;  // the meeting_sessions row
  std::string file_name;
  std::size_t samples = 0;
  double duration_sec = 0;
};

// What a realtime session needs from the meeting it serves.
struct RealtimeHooks {
  EventSink emit;     // protocol events and "transcription-segment"
  TokenSource token;  // the access token for the bearer header
  // The open meeting session row, read right before each save.
  std::function<std::optional<std::int64_t>()> current_session_id;
  // Stores one final segment (recording and row); runs on the blocking pool.
  std::function<std::expected<SavedSegment, std::string>(std::span<const float> samples, const std::string& text,
                                                         const std::string& source,
                                                         std::optional<std::int64_t> session_id)>
      save_segment;
};

struct RealtimeTimings {
  std::chrono::milliseconds connect_limit{4000};  // one connection attempt
  std::chrono::milliseconds startup_limit{5000};  // the opener's wait
  std::chrono::milliseconds retry_delay{5000};    // after a broken connection
  // A frame that cannot be written within this ends the connection.
  std::chrono::milliseconds write_limit{10000};
  // Nothing received for this long ends the connection; a ping goes out at half.
  std::chrono::milliseconds idle_limit{30000};
  // After the audio ended: how long finals the service still sends are awaited.
  std::chrono::milliseconds final_grace{3000};
  std::size_t window_capacity = std::size_t{kRealtimeSampleRate} * 60 * 10;  // 10 minutes
  // Audio received while disconnected, sent first on the next connection.
  std::size_t backlog_capacity = std::size_t{kRealtimeSampleRate} * 30;
};

struct RealtimeOptions {
  RealtimeTimings timings{};
  core::Runtime* runtime = nullptr;                // the global runtime when null
  std::shared_ptr<boost::asio::ssl::context> tls;  // the system certificate store when null
};

// One item of the audio channel: a block of 16 kHz mono samples, or the end mark.
struct RealtimeAudio {
  std::vector<float> samples;
  bool end = false;
};

class RealtimeSttSession {
 public:
  struct Parts;
  explicit RealtimeSttSession(std::unique_ptr<Parts> parts);
  RealtimeSttSession(const RealtimeSttSession&) = delete;
  RealtimeSttSession& operator=(const RealtimeSttSession&) = delete;
  // Sends the end mark and lets go of the audio channel; never blocks. The
  // task then waits a little for the last finals and ends (see ended()).
  ~RealtimeSttSession();

  // Queues one block; never blocks. False once the task has ended.
  bool send_audio(std::vector<float> samples) const;
  // Ready once the task has ended and every segment it took is saved.
  std::shared_future<void> ended() const;
  // The longest the task may take to end after the end mark.
  std::chrono::milliseconds end_limit() const;

 private:
  std::unique_ptr<Parts> parts_;
};

// Opens the session at `ws_url` (the configured WebSocket URL) for one meeting
// source ("user" or "system"), waiting at most timings.startup_limit for the
// first connection.
std::expected<std::unique_ptr<RealtimeSttSession>, std::string> start_realtime_stt_session(
    RealtimeHooks hooks, std::string_view ws_url, RemoteSttSettings settings, std::string source,
    const RealtimeOptions& options = {});

}  // namespace vellacor::remote_stt
