/*
 * Runs a live transcription session: audio blocks go out over a WebSocket, transcripts come back,
 * and each final chunk is matched by its times to the audio sent and saved. The public handle only
 * queues audio and wakes a background task, which does its work on one strand and moves through
 * connecting, streaming, waiting and grace to ended. A window keeps the audio sent on the current
 * connection, while a bounded backlog holds what arrives without one. The first connection attempt
 * decides whether the start succeeds; later breaks lead to retries.
 */
#include "remote_stt/realtime_session.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "core/log.hpp"
#include "remote_stt/connection.hpp"
#include "remote_stt/protocol.hpp"

namespace vellacor::remote_stt {

// ---- the window of sent audio -------------------------------------------------

void SampleWindow::append(std::span<const float> samples) {
  // Adds at the back, then drops the oldest samples beyond the capacity. With capacity 10, 8
  // samples held and 5 added, 3 go and base_ rises by 3. The sample at index i thus stays number
  // base_ + i of the stream, on which claim() relies.
  samples_.insert(samples_.end(), samples.begin(), samples.end());
  if (samples_.size() > capacity_) {
    const std::size_t over = samples_.size() - capacity_;
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(over));
    base_ += over;
    evicted_ += over;
  }
}

void SampleWindow::reset() {
  // Back to sample 0, because a new connection counts its time from zero. clear() alone would keep
  // the memory, so shrink_to_fit() asks for its release.
  samples_.clear();
  samples_.shrink_to_fit();
  base_ = 0;
  evicted_ = 0;
}

std::uint64_t seconds_to_sample(double seconds) {
  const double v = seconds * static_cast<double>(kRealtimeSampleRate);
  // Written as a negation because comparisons with NaN are false; v <= 0 would let NaN through to
  // the cast.
  if (!(v > 0)) return 0;  // negative and NaN
  // As a double the literal is 2 to the 64th, the first value that does not fit. Converting it or
  // anything larger would be undefined behaviour.
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  // Rounding absorbs floating-point error: a product of 28.999999999999996 becomes 29, where a
  // plain cast would give 28.
  return static_cast<std::uint64_t>(std::round(v));
}

// Takes the audio of one final chunk out of the window and moves base_ past it. With base_ 1000,
// 500 samples held and times that map to 1100 and 1300, the local range is 100 to 300; those 200
// samples are returned, the first 300 are erased and base_ becomes 1300. base_before and buffered
// keep the state from before the claim for the log.
SampleWindow::Claim SampleWindow::claim(std::optional<double> start_sec, std::optional<double> end_sec) {
  Claim c;
  c.base_before = base_;
  c.buffered = samples_.size();
  // Without usable times, everything held goes to this chunk. base_ still advances by that amount,
  // so the times of later chunks keep their place.
  const auto take_whole = [&](Claim::Kind kind) {
    c.kind = kind;
    c.samples.assign(samples_.begin(), samples_.end());
    c.local_start = 0;
    c.local_end = samples_.size();
    base_ += samples_.size();
    samples_.clear();
    return std::move(c);
  };
  if (!start_sec || !end_sec) return take_whole(Claim::Kind::whole_no_timing);
  // Only a reversed range counts as bad timing. Equal times go on and end as an empty range.
  if (*end_sec < *start_sec) return take_whole(Claim::Kind::whole_bad_timing);

  const std::uint64_t n = samples_.size();
  // Maps a stream position to an index in the window: 0 for audio already gone, n for audio beyond
  // the end. Testing against base_ before subtracting prevents unsigned wrap-around.
  const auto local = [&](std::uint64_t at) { return static_cast<std::size_t>(at < base_ ? 0 : std::min(at - base_, n)); };
  c.local_start = local(seconds_to_sample(*start_sec));
  c.local_end = local(seconds_to_sample(*end_sec));
  // Happens for equal times or a range wholly before or after the held audio. Nothing is removed,
  // so a later chunk can still claim it.
  if (c.local_start >= c.local_end) {
    c.kind = Claim::Kind::empty_range;
    c.local_end = c.local_start;
    return c;
  }
  c.kind = Claim::Kind::aligned;
  const auto first = samples_.begin() + static_cast<std::ptrdiff_t>(c.local_start);
  const auto last = samples_.begin() + static_cast<std::ptrdiff_t>(c.local_end);
  c.samples.assign(first, last);
  // Erases from the front, not from first: audio before the claimed range belongs to no later
  // chunk and goes too. That is why base_ moves by local_end and not by the number of samples
  // returned.
  samples_.erase(samples_.begin(), last);
  base_ += c.local_end;
  return c;
}

namespace {

using namespace detail;
using StartReport = std::expected<void, std::string>;

// Merges several lambdas into one callable, so std::visit picks a handler by type and a variant
// alternative without a handler fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::uint64_t unix_millis_now() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The quotes let a log reader tell an empty text, "", from an absent one, none.
std::string opt_text(const std::optional<std::string>& v) { return v ? fmt::format("\"{}\"", *v) : "none"; }
std::string opt_num(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : "none"; }
std::string opt_num(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "none"; }
double secs(std::uint64_t samples) { return static_cast<double>(samples) / kRealtimeSampleRate; }

// One open WebSocket with the buffers of its operations. Every handler keeps
// it alive, so a connection given up while a write or read is in flight is
// freed only once those have returned.
struct Connection {
  // Operations go through std::visit, because the stream is a variant over more than one stream
  // type.
  std::unique_ptr<WsStream> ws;
  beast::flat_buffer in;
  // A write only refers to these bytes, so neither out buffer may be changed until the write's
  // handler has run. writing_ guards that.
  std::vector<std::uint8_t> out_binary;
  std::string out_text;
};
using ConnPtr = std::shared_ptr<Connection>;

// The state machine behind one session. Its state is touched on the strand, so there are no locks;
// only the save hook runs elsewhere, and its result is posted back. Pending handlers hold shared
// pointers to the task and are what keeps it alive; once it has ended and the last one is gone, it
// is destroyed.
class RealtimeTask : public std::enable_shared_from_this<RealtimeTask> {
 public:
  RealtimeTask(core::Runtime& runtime, RealtimeHooks hooks, std::string url, std::string source,
               RealtimeTimings timings, std::shared_ptr<ssl::context> tls, core::Sender<StartReport> report_tx,
               core::Receiver<RealtimeAudio> audio_rx, std::shared_ptr<std::promise<void>> ended)
      : runtime_(runtime),
        strand_(net::make_strand(runtime.io())),
        timer_(strand_),
        write_timer_(strand_),
        hooks_(std::move(hooks)),
        url_(std::move(url)),
        source_(std::move(source)),
        timings_(timings),
        tls_(std::move(tls)),
        report_tx_(std::move(report_tx)),
        audio_rx_(std::move(audio_rx)),
        ended_(std::move(ended)),
        window_(timings.window_capacity) {}

  ~RealtimeTask() {
    // Fulfilled here and not in end(), so whoever waits on it knows that no handler or save of
    // this task is still running.
    if (ended_) ended_->set_value();
  }

  void launch() {
    // Posting moves the work onto the strand. It cannot happen in the constructor, where
    // shared_from_this() does not work yet.
    net::post(strand_, [self = shared_from_this()] { self->start(); });
  }
  // Called from the handle's thread after each change to the channel. The task never waits on the
  // channel itself, so queued audio would lie there without this.
  void wake() {
    net::post(strand_, [self = shared_from_this()] { self->pump(); });
  }

 private:
  // connecting leads to streaming, or to waiting when a reconnect fails; waiting leads back to
  // connecting. streaming falls to waiting on a break and to grace when the audio ends. ended is
  // reached from each of the others and is final.
  enum class Phase { connecting, streaming, waiting, grace, ended };

  // ---- connecting -------------------------------------------------------------

  void start() {
    log::info(kLogTarget, "Opening remote STT realtime session: url={}, source={}", url_, source_);
    // Segment numbers start from the clock and rise by one for each final; message numbers start
    // at 1 within each segment.
    segment_id_ = unix_millis_now();
    message_id_ = 1;
    connect();
  }

  // Runs for the first attempt and for each retry, so the token hook is asked again every time and
  // a renewed token is picked up.
  void connect() {
    phase_ = Phase::connecting;
    auto ep = ws_endpoint_from_url(url_);
    if (!ep) {
      // An unusable URL never becomes usable: no retry.
      std::string text = "Invalid remote STT realtime URL: " + ep.error();
      // Reported before end(), which would otherwise give the caller its general text; only the
      // first report counts.
      report(std::unexpected(text));
      log::warn(kLogTarget, "{}", text);
      return end();
    }
    beast::http::fields headers;
    add_bearer_authorization(hooks_.token, headers);
    connector_ = WsConnector::start(strand_, std::move(*ep), std::move(headers), tls_, timings_.connect_limit,
                                    [self = shared_from_this()](ConnectResult r) { self->on_connected(std::move(r)); });
    // Audio may have queued up already: it moves to the backlog now, and an end of audio is
    // noticed without waiting for the attempt.
    pump();
  }

  void on_connected(ConnectResult result) {
    connector_.reset();
    // The audio may have ended while the attempt ran, which leaves the phase at ended. A
    // connection that arrives late is then dropped.
    if (phase_ != Phase::connecting) return;
    if (!result) {
      std::string text = result.error().timed_out
                             ? fmt::format("Timed out after {} connecting remote STT realtime session",
                                           format_limit(timings_.connect_limit))
                             : "Failed to connect remote STT realtime session: " + result.error().description;
      // The sender still exists only while no outcome has been reported, so this is the first
      // attempt: the start fails and nothing is retried. After one success, failures lead to a
      // retry instead.
      if (report_tx_) {
        report(std::unexpected(text));
        log::warn(kLogTarget, "{}", text);
        return end();
      }
      log::warn(kLogTarget, "{}; retrying in {} (source={})", text, format_limit(timings_.retry_delay), source_);
      return wait_to_retry();
    }
    // Releases the caller waiting in start_realtime_stt_session(). On a reconnect it does nothing.
    report(StartReport{});
    conn_ = std::make_shared<Connection>();
    conn_->ws = std::move(*result);
    std::visit(
        [&](auto& ws) {
          websocket::stream_base::timeout t{};
          t.handshake_timeout = timings_.connect_limit;
          t.idle_timeout = timings_.idle_limit;
          // With pings on, a healthy peer that has nothing to say still answers, so the idle limit
          // ends only connections that are really dead.
          t.keep_alive_pings = true;
          ws.set_option(t);
        },
        *conn_->ws);
    if (dropped_samples_ > 0) {
      log::warn(kLogTarget,
                "Realtime STT dropped {} samples ({:.2f}s) while disconnected before reconnect (source={})",
                dropped_samples_, secs(dropped_samples_), source_);
      // Cleared once logged, so the next break reports its own losses only.
      dropped_samples_ = 0;
    }
    if (backlog_samples_ > 0)
      log::warn(kLogTarget,
                "Realtime STT sending {} samples ({:.2f}s) received while disconnected ahead of the live audio "
                "(source={})",
                backlog_samples_, secs(backlog_samples_), source_);
    log::info(kLogTarget, "Remote STT realtime session connected (source={})", source_);
    // Sample 0 of the window must be the first sample sent on this connection. The backlog enters
    // the window as it is sent, so its audio is counted as well.
    window_.reset();
    reported_evicted_ = 0;
    phase_ = Phase::streaming;
    // Reading and writing run side by side: one read and one write may be pending on a stream at
    // the same time.
    start_read();
    pump();
  }

  // Delivers the outcome of the start once. Dropping the sender afterwards makes later calls
  // return at the top and marks for on_connected() that the start is decided.
  void report(StartReport r) {
    if (!report_tx_) return;
    report_tx_.try_send(std::move(r));
    report_tx_ = core::Sender<StartReport>();
  }

  // ---- waiting ------------------------------------------------------------------

  void wait_to_retry() {
    phase_ = Phase::waiting;
    timer_.expires_after(timings_.retry_delay);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      // The phase is checked as well as the error, because a timer that had already expired when
      // it was cancelled still runs its handler without one.
      if (ec || self->phase_ != Phase::waiting) return;
      log::info(kLogTarget, "Retrying remote STT realtime session after disconnect (source={})", self->source_);
      self->connect();
    });
    // Takes in what is already queued. This may find the end of the audio, so the session can have
    // ended when this call returns.
    pump();
  }

  // Audio that finds no connection waits, bounded, for the next one: chunk
  // times count the audio of a connection from its start, so what is sent
  // first is placed first and the window stays aligned with the service.
  void keep_for_later(std::vector<float> samples) {
    // Drops whole blocks, oldest first, until the rest fits. With a capacity of 100 and two blocks
    // of 60, the first goes and 60 samples stay. A single block above the capacity is dropped
    // itself.
    backlog_samples_ += samples.size();
    backlog_.push_back(std::move(samples));
    while (backlog_samples_ > timings_.backlog_capacity && !backlog_.empty()) {
      dropped_samples_ += backlog_.front().size();
      backlog_samples_ -= backlog_.front().size();
      backlog_.pop_front();
    }
  }

  // ---- the audio channel --------------------------------------------------------

  void pump() {
    // Without a connection the loop empties the channel into the backlog. While streaming it
    // handles one block and returns, as only one write may be pending; on_written() and
    // final_done() call it again. In grace and ended it does nothing.
    while (phase_ == Phase::connecting || phase_ == Phase::waiting ||
           (phase_ == Phase::streaming && !writing_ && !saving_)) {
      // The backlog is older than anything in the channel, so it has to be sent first to keep the
      // audio in order.
      if (phase_ == Phase::streaming && !backlog_.empty()) {
        auto block = std::move(backlog_.front());
        backlog_.pop_front();
        backlog_samples_ -= block.size();
        return send_block(std::move(block));
      }
      RealtimeAudio item;
      const auto status = audio_rx_.try_recv(item);
      // Nothing is queued right now; the next wake() continues from here. A closed channel, in
      // contrast, means that the handle is gone and counts as the end of the audio.
      if (status == core::RecvStatus::timeout) return;
      if (status == core::RecvStatus::closed) item.end = true;
      if (item.end) return on_audio_end();
      if (phase_ == Phase::streaming) return send_block(std::move(item.samples));
      keep_for_later(std::move(item.samples));
    }
  }

  // What the end means depends on the phase: without a connection the kept audio is lost and the
  // session ends at once; while streaming it passes through grace first.
  void on_audio_end() {
    switch (phase_) {
      case Phase::connecting:
        log::info(kLogTarget, "Remote STT realtime session closed before connection completed (source={})", source_);
        report(std::unexpected(std::string("Remote STT realtime session closed before connection completed")));
        log_lost_backlog();
        return end();
      case Phase::waiting:
        log::info(kLogTarget, "Remote STT realtime session closed while waiting to reconnect (source={})", source_);
        log_lost_backlog();
        return end();
      case Phase::streaming:
        break;
      default:
        return;
    }
    // The service may still be finishing the last utterance: its finals are
    // read and saved for a short while before the connection goes.
    log::info(kLogTarget, "Remote STT realtime session closed (source={})", source_);
    // Set before the write, so that on_written() sees grace and neither pumps further nor
    // reconnects if "close" cannot be sent.
    phase_ = Phase::grace;
    audio_rx_.close();
    timer_.expires_after(timings_.final_grace);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      // A save may outlast this timer; finish_grace() then only notes that the time is over.
      if (ec || self->phase_ != Phase::grace) return;
      log::info(kLogTarget, "Realtime STT stopped waiting for final chunks after {} (source={})",
                format_limit(self->timings_.final_grace), self->source_);
      self->finish_grace();
    });
    // Cannot overlap an audio write: pump() gets here while streaming only when writing_ is false.
    write_text("close");
  }

  void log_lost_backlog() {
    // Counts both what was pushed out of the backlog and what still sits in it, since neither will
    // be sent now.
    const auto lost = dropped_samples_ + backlog_samples_;
    if (lost > 0)
      log::warn(kLogTarget, "Realtime STT lost {} samples ({:.2f}s) received while disconnected (source={})", lost,
                secs(lost), source_);
    dropped_samples_ = 0;
    backlog_.clear();
    backlog_samples_ = 0;
  }

  // ---- writing ------------------------------------------------------------------

  void send_block(std::vector<float> samples) {
    // The window takes its copy before the samples are moved into the encoder, and in sending
    // order, so that positions in it match the service's clock.
    window_.append(samples);
    // Logged once per capacity's worth of dropped audio, not per frame.
    if (window_.evicted() > 0 &&
        (reported_evicted_ == 0 || window_.evicted() - reported_evicted_ >= window_.capacity())) {
      log::warn(kLogTarget,
                "Realtime STT audio window full: oldest unclaimed samples dropped (source={}, dropped_total={}, "
                "buffer_base_sample={})",
                source_, window_.evicted(), window_.base());
      reported_evicted_ = window_.evicted();
    }
    // Replacing the buffer is allowed because pump() calls this only when no write is in flight.
    conn_->out_binary = samples_to_pcm16(std::move(samples));
    start_write(true);
  }

  void write_text(std::string text) {
    conn_->out_text = std::move(text);
    start_write(false);
  }

  // Starts a write together with its deadline. Callers must make sure that no other write is
  // pending.
  void start_write(bool binary) {
    writing_ = true;
    write_timed_out_ = false;
    // The handlers hold their own reference to the connection. Comparing it with conn_ shows
    // whether it was replaced in the meantime.
    auto conn = conn_;
    write_timer_.expires_after(timings_.write_limit);
    write_timer_.async_wait([self = shared_from_this(), conn](beast::error_code ec) {
      if (ec || conn != self->conn_ || !self->writing_) return;
      // Kept so that the log can give the deadline as the cause, instead of the error that closing
      // the socket produces.
      self->write_timed_out_ = true;
      close_stream(*conn->ws);  // the write then fails
    });
    std::visit(
        [&](auto& ws) {
          ws.binary(binary);
          auto buffer = binary ? net::buffer(conn->out_binary) : net::buffer(conn->out_text);
          ws.async_write(buffer, [self = shared_from_this(), conn](beast::error_code ec, std::size_t) {
            self->on_written(conn, ec);
          });
        },
        *conn->ws);
  }

  void on_written(const ConnPtr& conn, beast::error_code ec) {
    // A handler of a connection given up earlier must not touch the state of the current one.
    if (conn != conn_) return;
    writing_ = false;
    write_timer_.cancel();
    if (phase_ == Phase::grace) return;  // "close" went out, or could not: either way, read on
    if (phase_ != Phase::streaming) return;
    if (ec) {
      const std::string what =
          write_timed_out_ ? fmt::format("no progress within {}", format_limit(timings_.write_limit)) : ec.message();
      log::warn(kLogTarget, "Realtime STT send error (source={}): {}", source_, what);
      return interrupt();
    }
    // The stream is free again, so the next block can go out.
    pump();
  }

  // ---- reading ------------------------------------------------------------------

  void start_read() {
    // Each message handled must lead either to another call of this or to the end of the
    // connection; otherwise the session would go deaf.
    auto conn = conn_;
    std::visit(
        [&](auto& ws) {
          ws.async_read(conn->in, [self = shared_from_this(), conn](beast::error_code ec, std::size_t) {
            self->on_read(conn, ec);
          });
        },
        *conn->ws);
  }

  void on_read(const ConnPtr& conn, beast::error_code ec) {
    // Ignores reads of an earlier connection and those that finish after the session has left
    // streaming and grace.
    if (conn != conn_ || (phase_ != Phase::streaming && phase_ != Phase::grace)) return;
    if (ec == websocket::error::closed) {
      frame::Close close;
      std::visit(
          [&](auto& ws) {
            // The code none means that the close frame had no payload; reason then stays empty,
            // which reads differently from a payload with an empty text.
            if (ws.reason().code != websocket::close_code::none)
              close.reason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
          },
          *conn->ws);
      // The close comes back as an error event, so on_event() decides between reconnecting and
      // finishing.
      return on_event(handle_remote_stt_frame(hooks_.emit, close));
    }
    if (ec) {
      // In grace a broken stream only means that no more finals will come, so there is nothing to
      // warn about.
      if (phase_ == Phase::grace) return finish_grace();
      if (writing_ && write_timed_out_) {
        // The stalled write's deadline closed the socket; the read saw it first.
        log::warn(kLogTarget, "Realtime STT send error (source={}): no progress within {}", source_,
                  format_limit(timings_.write_limit));
        return interrupt();
      }
      if (is_stream_end(ec)) {
        log::info(kLogTarget, "Realtime STT WS closed by server (source={})", source_);
      } else {
        log::warn(kLogTarget, "Realtime STT WS error (source={}): {}", source_, ec.message());
      }
      return interrupt();
    }
    const bool text = std::visit([](auto& ws) { return ws.got_text(); }, *conn->ws);
    IncomingFrame frame =
        text ? IncomingFrame(frame::Text{beast::buffers_to_string(conn->in.data())}) : IncomingFrame(frame::Binary{});
    // Beast appends to this buffer; without consuming it the next message would follow this one in
    // the same text. The frame already holds its own copy.
    conn->in.consume(conn->in.size());
    on_event(handle_remote_stt_frame(hooks_.emit, frame));
  }

  // Each branch decides whether to read on. Session start, partial and ignored messages do so at
  // once, an error leaves the connection, and a final reads on only in final_done(), after its
  // save.
  void on_event(RemoteSttEvent ev) {
    std::visit(Overloaded{
                   [&](event::SessionStarted& s) {
                     const auto& e = s.event;
                     log::info(kLogTarget,
                               "Realtime STT session confirmed: session_id={}, mode={}, language={}, sample_rate={}, "
                               "format={}",
                               e.session_id, e.mode, opt_text(e.language), e.sample_rate, e.format);
                     start_read();
                   },
                   [&](event::Partial& p) {
                     emit_segment(p.chunk.text, false);
                     // Two partials and their final carry messageId 1, 2 and 3 under the same
                     // sessionId; final_done() then starts the next segment at 1.
                     ++message_id_;
                     start_read();
                   },
                   [&](event::Final& f) { on_final(std::move(f.chunk)); },
                   [&](event::Error& e) {
                     if (phase_ == Phase::grace) return finish_grace();
                     log::warn(kLogTarget, "Realtime STT server error (source={}): {}", source_, e.message);
                     interrupt();
                   },
                   [&](event::Ignore&) { start_read(); },
               },
               ev);
  }

  // ---- final chunks -------------------------------------------------------------

  void on_final(TranscriptChunkEvent chunk) {
    // Claimed before the text is looked at, so the window moves on even for a final whose text is
    // blank.
    auto c = window_.claim(chunk.start_time_sec, chunk.end_time_sec);
    const auto index = opt_num(chunk.chunk_index);
    const double start = chunk.start_time_sec.value_or(0), end = chunk.end_time_sec.value_or(0);
    using Kind = SampleWindow::Claim::Kind;
    switch (c.kind) {
      case Kind::whole_no_timing:
        log::warn(kLogTarget,
                  "Realtime STT final chunk missing timing metadata; saving full buffered audio (source={}, "
                  "chunk_index={}, buffered_samples={})",
                  source_, index, c.buffered);
        break;
      case Kind::whole_bad_timing:
        log::warn(kLogTarget,
                  "Realtime STT final chunk has invalid timing; saving full buffered audio (source={}, chunk_index={}, "
                  "start_sec={}, end_sec={}, buffered_samples={})",
                  source_, index, start, end, c.buffered);
        break;
      case Kind::empty_range:
        log::warn(kLogTarget,
                  "Realtime STT final chunk resolved to empty local audio range; saving no audio (source={}, "
                  "chunk_index={}, start_sec={}, end_sec={}, buffer_base_sample={}, buffered_samples={})",
                  source_, index, start, end, c.base_before, c.buffered);
        break;
      case Kind::aligned:
        log::info(kLogTarget,
                  "Realtime STT final chunk aligned: source={}, remote_session_id={}, chunk_index={}, start_sec={}, "
                  "end_sec={}, buffer_base_sample={}, local_start_sample={}, local_end_sample={}, saved_samples={}, "
                  "dropped_prefix_samples={}, buffered_remaining_samples={}",
                  source_, opt_text(chunk.session_id), index, start, end, c.base_before, c.local_start, c.local_end,
                  c.local_end - c.local_start, c.local_start, c.buffered - c.local_end);
        break;
    }
    // Asked now, on the strand, so that the segment belongs to the session current when the final
    // arrived, not when the save runs.
    const auto session_id = hooks_.current_session_id ? hooks_.current_session_id() : std::nullopt;
    const bool has_text = !trim_whitespace(chunk.text).empty();
    // A blank final saves nothing and its claimed audio is discarded, but the segment is still
    // closed for listeners.
    if (!has_text || !hooks_.save_segment) return final_done(std::move(chunk.text));

    // The save touches the disk and the database: off the network threads,
    // with reading and sending paused until it is done.
    saving_ = true;
    runtime_.spawn_blocking([self = shared_from_this(), chunk = std::move(chunk), samples = std::move(c.samples),
                             session_id]() mutable {
      std::expected<SavedSegment, std::string> saved = std::unexpected(std::string("not saved"));
      // An exception becomes an error value, so that the steps below still run; otherwise saving_
      // would stay set and reading and sending would never resume.
      try {
        saved = self->hooks_.save_segment(samples, chunk.text, self->source_, session_id);
      } catch (const std::exception& e) {
        saved = std::unexpected(std::string(e.what()));
      }
      // Back to the strand, because the fields below are not protected by a lock.
      net::post(self->strand_, [self, chunk = std::move(chunk), saved = std::move(saved)]() mutable {
        if (saved) {
          log::info(kLogTarget,
                    "Realtime STT final chunk saved: source={}, remote_session_id={}, chunk_index={}, file_name={}, "
                    "duration_sec={:.3f}, samples={}, db_session_id={}, text={}",
                    self->source_, opt_text(chunk.session_id), opt_num(chunk.chunk_index), saved->file_name,
                    saved->duration_sec, saved->samples, opt_num(saved->session_id), chunk.text);
        } else {
          log::error(kLogTarget,
                     "Failed to save realtime meeting segment (source={}, remote_session_id={}, chunk_index={}): {}",
                     self->source_, opt_text(chunk.session_id), opt_num(chunk.chunk_index), saved.error());
        }
        // Cleared first: both pump() and finish_grace(), reached through the next call, hold back
        // while it is set.
        self->saving_ = false;
        self->final_done(std::move(chunk.text));
      });
    });
  }

  // Closes a segment whether or not it was saved. The final goes out under the current numbers
  // before they advance.
  void final_done(std::string text) {
    emit_segment(text, true);
    ++segment_id_;
    message_id_ = 1;
    // The grace time ran out during the save, so the end put off then is carried out now.
    if (phase_ == Phase::grace && grace_over_) return finish_grace();
    // In the other phases conn_ is empty and start_read() would dereference it.
    if (phase_ != Phase::streaming && phase_ != Phase::grace) return;
    start_read();
    pump();
  }

  void emit_segment(const std::string& text, bool is_final) {
    if (!hooks_.emit) return;
    nlohmann::ordered_json payload;
    payload["text"] = text;
    payload["timestamp"] = unix_millis_now();
    payload["sessionId"] = segment_id_;
    payload["messageId"] = message_id_;
    payload["isFinal"] = is_final;
    payload["source"] = source_;
    hooks_.emit("transcription-segment", std::move(payload));
  }

  // ---- breaks and the end -------------------------------------------------------

  void drop_connection() {
    write_timer_.cancel();
    if (conn_) close_stream(*conn_->ws);
    // Handlers of the old connection now find a mismatch and return early. on_written() is among
    // them and will not clear writing_ for it, hence the line below.
    conn_.reset();
    writing_ = false;
  }

  // Leaves a broken connection and schedules a retry. Audio sent but not claimed is dropped and
  // not sent again, and a new segment number separates what follows from the cut-off text.
  void interrupt() {
    if (window_.size() > 0)
      log::warn(kLogTarget,
                "Realtime STT reconnect dropped {} buffered samples from the interrupted stream (source={}, "
                "buffer_base_sample={})",
                window_.size(), source_, window_.base());
    drop_connection();
    window_.reset();
    segment_id_ = unix_millis_now();
    message_id_ = 1;
    wait_to_retry();
  }

  // Ends the session unless a save is in flight; then it sets grace_over_ and leaves the end to
  // final_done(). Audio still in the window by then is discarded.
  void finish_grace() {
    if (phase_ != Phase::grace || saving_) {
      // A save in flight finishes first; final_done() comes back here.
      if (phase_ == Phase::grace) grace_over_ = true;
      return;
    }
    if (window_.size() > 0)
      log::info(kLogTarget, "Realtime STT discarded {} samples no final chunk claimed (source={})", window_.size(),
                source_);
    end();
  }

  void end() {
    // Several paths can lead here, so a second call must change nothing.
    if (phase_ == Phase::ended) return;
    phase_ = Phase::ended;
    // Reaches the caller only if nothing was reported before, so the waiting start always gets an
    // answer.
    report(std::unexpected(std::string("Realtime STT session ended")));
    audio_rx_.close();
    timer_.cancel();
    // The attempt may have finished and gone already, in which case lock() gives nothing.
    if (auto connector = connector_.lock()) connector->cancel();
    connector_.reset();
    drop_connection();
    window_.reset();
  }

  core::Runtime& runtime_;
  Strand strand_;
  // Serves both the retry delay and the grace time, which belong to different phases and never run
  // together.
  net::steady_timer timer_;
  net::steady_timer write_timer_;
  RealtimeHooks hooks_;
  std::string url_;
  std::string source_;
  RealtimeTimings timings_;
  std::shared_ptr<ssl::context> tls_;
  core::Sender<StartReport> report_tx_;
  core::Receiver<RealtimeAudio> audio_rx_;
  std::shared_ptr<std::promise<void>> ended_;

  Phase phase_ = Phase::connecting;
  // Weak: the attempt keeps itself alive while it works, and its callback
  // holds this task; a strong handle here would make a cycle that outlives a
  // runtime torn down mid-attempt.
  std::weak_ptr<WsConnector> connector_;
  ConnPtr conn_;
  SampleWindow window_;
  // The window's eviction count at the last warning; send_block() compares against it to space the
  // warnings out.
  std::uint64_t reported_evicted_ = 0;
  std::deque<std::vector<float>> backlog_;
  // Always the sum of the block sizes in backlog_, so each push and pop has to adjust it.
  std::size_t backlog_samples_ = 0;
  std::uint64_t dropped_samples_ = 0;
  std::uint64_t segment_id_ = 0;
  std::uint64_t message_id_ = 1;
  bool writing_ = false;
  bool write_timed_out_ = false;
  // Set while a save runs; it holds back pump() and delays the end of grace.
  bool saving_ = false;
  bool grace_over_ = false;
};

}  // namespace

// ---- the handle -----------------------------------------------------------------

struct RealtimeSttSession::Parts {
  core::Sender<RealtimeAudio> audio_tx;
  std::function<void()> wake;
  std::shared_future<void> ended;
  std::chrono::milliseconds end_limit{0};
};

RealtimeSttSession::RealtimeSttSession(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

// Asks for the end without waiting for it; a caller who needs that waits on ended(). If the end
// marker is not accepted, dropping the sender has the same effect, as a closed channel counts as
// the end. The wake must come last, or the task might look before there is anything to see.
RealtimeSttSession::~RealtimeSttSession() {
  if (!parts_) return;
  (void)parts_->audio_tx.try_send(RealtimeAudio{{}, true});
  parts_->audio_tx = core::Sender<RealtimeAudio>();
  if (parts_->wake) parts_->wake();
}

// Queues a block without waiting and returns false if the channel does not accept it. The block is
// queued before the wake, so the task finds it.
bool RealtimeSttSession::send_audio(std::vector<float> samples) const {
  if (parts_->audio_tx.try_send(RealtimeAudio{std::move(samples), false}) != core::SendStatus::ok) return false;
  parts_->wake();
  return true;
}

std::shared_future<void> RealtimeSttSession::ended() const { return parts_->ended; }
std::chrono::milliseconds RealtimeSttSession::end_limit() const { return parts_->end_limit; }

// Blocks the caller until the first connection attempt is decided or startup_limit passes. On
// success the handle is returned; each failure, exceptions included, comes back as text.
std::expected<std::unique_ptr<RealtimeSttSession>, std::string> start_realtime_stt_session(
    RealtimeHooks hooks, std::string_view ws_url, RemoteSttSettings settings, std::string source,
    const RealtimeOptions& options) {
  try {
    auto url = build_remote_stt_url(trim_whitespace(ws_url), "realtime", settings.selected_language,
                                    settings.post_process_enabled, trim_whitespace(settings.post_process_prompt),
                                    settings.custom_words);
    if (!url) return std::unexpected(url.error());
    // An empty base address passes the builder as an empty text and not as an error, so it is
    // caught here.
    if (url->empty()) return std::unexpected(std::string("Remote STT WebSocket URL is empty"));

    auto& runtime = options.runtime ? *options.runtime : core::Runtime::global();
    auto [audio_tx, audio_rx] = core::channel<RealtimeAudio>();
    auto [report_tx, report_rx] = core::reply_channel<StartReport>();
    auto ended = std::make_shared<std::promise<void>>();
    const auto& t = options.timings;

    auto parts = std::make_unique<RealtimeSttSession::Parts>();
    parts->ended = ended->get_future().share();
    // A write in flight, then the wait for the last finals, then their saves.
    parts->end_limit = t.write_limit + t.final_grace + std::chrono::milliseconds(2000);
    auto task = std::make_shared<RealtimeTask>(runtime, std::move(hooks), std::move(*url), std::move(source), t,
                                               options.tls ? options.tls : system_tls_context(), std::move(report_tx),
                                               std::move(audio_rx), std::move(ended));
    parts->audio_tx = std::move(audio_tx);
    // A weak pointer, so that the handle does not keep a finished task alive and block ended(). A
    // wake after the end does nothing.
    parts->wake = [weak = std::weak_ptr<RealtimeTask>(task)] {
      if (auto task = weak.lock()) task->wake();
    };
    task->launch();
    // Leaves the task owned by its own handlers. If they are all dropped, it is destroyed with its
    // sender, and the wait below sees a closed channel instead of running to its limit.
    task.reset();

    StartReport report;
    std::string error;
    switch (report_rx.recv_for(report, t.startup_limit)) {
      case core::RecvStatus::ok:
        // The parts go into the handle only here; on the other paths they are still needed below
        // to stop the task.
        if (report) return std::make_unique<RealtimeSttSession>(std::move(parts));
        error = report.error();
        break;
      case core::RecvStatus::timeout:
        error = fmt::format("Timed out after {} waiting for realtime STT session startup", format_limit(t.startup_limit));
        break;
      case core::RecvStatus::closed:
        error = "Failed to start realtime STT session: receiving on a closed channel";
        break;
    }
    // The task, still connecting or not, finds the channel closed and ends.
    parts->audio_tx = core::Sender<RealtimeAudio>();
    // Closing the channel posts nothing to the strand by itself, so the task has to be woken to
    // notice it.
    parts->wake();
    return std::unexpected(error);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Failed to start realtime STT session: {}", e.what()));
  }
}

}  // namespace vellacor::remote_stt
