/*
 * Runs one speech-to-text session over a WebSocket and gives the caller a blocking handle to it.
 * start_remote_stt_session builds the URL, launches a SessionTask on the runtime and waits for its
 * start report. Commands then travel through a channel to the task, which writes them out one
 * message at a time while it reads events back. finish() asks for the transcript and waits for the
 * single final result, with the latest partial text as a fallback. Task and handle share just that
 * partial text and the channels; the rest of the task's state is confined to its strand and needs
 * no lock.
 */
#include "remote_stt/session.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "core/channel.hpp"
#include "core/log.hpp"
#include "remote_stt/connection.hpp"
#include "remote_stt/protocol.hpp"

namespace vellacor::remote_stt {

namespace {

using namespace detail;
using StartReport = std::expected<void, std::string>;

// Merges several lambdas into one callable, so std::visit picks the branch by the type held in the
// variant.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Samples per second; turns a sample count into seconds of audio.
constexpr double kSampleRate = 16000.0;

// Latest transcript text, written on the task's strand and read there or on the thread inside
// finish(), hence the mutex. Each set() replaces the previous text, and get() returns a copy
// without clearing it, so empty means no partial or final has arrived yet.
struct PartialCell {
  std::mutex mutex;
  std::optional<std::string> text;

  void set(const std::string& t) {
    std::lock_guard lock(mutex);
    text = t;
  }
  std::optional<std::string> get() {
    std::lock_guard lock(mutex);
    return text;
  }
};

// The task that owns the WebSocket. Every handler runs on its strand; the
// handle reaches it only through the command channel and wake().
class SessionTask : public std::enable_shared_from_this<SessionTask> {
 public:
  SessionTask(net::io_context& io, RemoteSttContext ctx, std::string url, std::chrono::milliseconds connect_limit,
              std::shared_ptr<ssl::context> tls, core::Sender<StartReport> report_tx,
              core::Sender<FinalResult> final_tx, core::Receiver<RemoteSttCommand> cmd_rx,
              std::shared_ptr<PartialCell> partial)
      : strand_(net::make_strand(io)),
        ctx_(std::move(ctx)),
        url_(std::move(url)),
        connect_limit_(connect_limit),
        tls_(std::move(tls)),
        report_tx_(std::move(report_tx)),
        final_tx_(std::move(final_tx)),
        cmd_rx_(std::move(cmd_rx)),
        partial_(std::move(partial)) {}

  // Separate from the constructor because shared_from_this() works only once a shared_ptr owns the
  // object.
  void launch() {
    net::post(strand_, [self = shared_from_this()] { self->start(); });
  }

  // Called from any thread after a command was queued or the sender released.
  void wake() {
    net::post(strand_, [self = shared_from_this()] { self->pump(); });
  }

 private:
  // Moves forward only. A failed connect goes straight from connecting to ended. In closing,
  // pump() takes no more commands and on_read() drops what it gets, while the last write finishes.
  enum class Phase { connecting, streaming, closing, ended };
  using Done = std::function<void(beast::error_code)>;

  // Runs f on whichever stream type the variant holds, so f must accept each of them. Call it only
  // after on_connected() has set ws_.
  template <class F>
  decltype(auto) with_ws(F&& f) {
    return std::visit(std::forward<F>(f), *ws_);
  }

  // --- connecting ------------------------------------------------------------

  void start() {
    log::info(kLogTarget, "Opening remote STT websocket session: url={}", url_);
    auto ep = ws_endpoint_from_url(url_);
    if (!ep) return fail_start("Invalid remote STT websocket URL: " + ep.error());
    beast::http::fields headers;
    add_bearer_authorization(ctx_.token, headers);
    started_at_ = std::chrono::steady_clock::now();
    // The callback holds the task, so the task lives at least as long as the pending attempt even
    // after the opener has dropped its own reference.
    connector_ = WsConnector::start(strand_, std::move(*ep), std::move(headers), tls_, connect_limit_,
                                    [self = shared_from_this()](ConnectResult r) { self->on_connected(std::move(r)); });
  }

  void on_connected(ConnectResult result) {
    connector_.reset();
    // A result that comes in after the phase has moved on is dropped, since the outcome was
    // already reported.
    if (phase_ != Phase::connecting) return;
    if (!result) {
      timed_out_ = result.error().timed_out;
      return connect_failed(result.error().description);
    }
    ws_ = std::move(*result);
    // Must change before start_read() and pump(), because both on_read() and pump() do nothing
    // outside streaming.
    phase_ = Phase::streaming;
    report_tx_.try_send(StartReport{});
    report_tx_ = core::Sender<StartReport>();
    auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_at_);
    log::info(kLogTarget, "Remote STT session started in {:.1f}ms", elapsed.count());
    start_read();
    // Commands queued while connecting were left in the channel, as pump() returns early in that
    // phase; this picks them up.
    pump();
  }

  void connect_failed(const std::string& description) {
    std::string text = timed_out_ ? fmt::format("Timed out after {} while connecting remote STT websocket",
                                                format_limit(connect_limit_))
                                  : "Failed to connect remote STT websocket: " + description;
    log::warn(kLogTarget, "{}", text);
    fail_start(text);
  }

  // Reports to the opener first, then ends the session: end() drops report_tx_, so the reverse
  // order would lose the error text.
  void fail_start(const std::string& text) {
    report_tx_.try_send(std::unexpected(text));
    report_tx_ = core::Sender<StartReport>();
    end(std::unexpected(text));
  }

  // --- commands --------------------------------------------------------------

  void pump() {
    if (phase_ != Phase::streaming || writing_) return;
    RemoteSttCommand cmd;
    switch (cmd_rx_.try_recv(cmd)) {
      case core::RecvStatus::timeout: return;  // nothing queued
      // The handle released its sender. If that happened while connecting, it is noticed here by
      // the first pump() after the connection is up.
      case core::RecvStatus::closed: return cancel();
      case core::RecvStatus::ok: break;
    }
    std::visit(Overloaded{
                   [&](command::Audio& a) {
                     log::debug(kLogTarget, "Streaming remote STT audio chunk: {} samples", a.samples.size());
                     // Capturing only this is enough: the completion handler that stores this
                     // callback also holds a shared_ptr to the task.
                     write_binary(samples_to_pcm16(std::move(a.samples)), [this](beast::error_code ec) {
                       if (ec) return end(std::unexpected("Failed to stream audio to remote STT: " + ec.message()));
                       pump();
                     });
                   },
                   [&](command::Transcribe&) {
                     // Set before the write so that a stream ending at any later point may fall
                     // back to the latest partial. The phase stays streaming, since the final text
                     // still has to be read.
                     finalize_requested_ = true;
                     log::info(kLogTarget, "Finalizing remote STT session");
                     write_text("transcribe", [this](beast::error_code ec) {
                       if (ec) return end(std::unexpected("Failed to finalize remote STT stream: " + ec.message()));
                       pump();
                     });
                   },
                   [&](command::Close&) { cancel(); },
               },
               cmd);
  }

  // Reached only from pump(), which has checked that no write is in flight, so the close message
  // can go out at once. The session ends as cancelled whether or not that write succeeds.
  void cancel() {
    log::info(kLogTarget, "Cancelling remote STT session");
    phase_ = Phase::closing;
    write_text("close", [this](beast::error_code) { end(std::unexpected(std::string("Remote STT session cancelled"))); });
  }

  // --- writing: one message in flight at a time --------------------------------

  void write_binary(std::vector<std::uint8_t> bytes, Done done) {
    out_binary_ = std::move(bytes);
    writing_ = true;
    with_ws([&](auto& ws) {
      ws.binary(true);
      ws.async_write(net::buffer(out_binary_), [self = shared_from_this(), done = std::move(done)](
                                                   beast::error_code ec, std::size_t) { self->write_done(ec, done); });
    });
  }

  // Same contract as write_binary, with its own buffer and the text flag set for the message.
  void write_text(std::string text, Done done) {
    out_text_ = std::move(text);
    writing_ = true;
    with_ws([&](auto& ws) {
      ws.text(true);
      ws.async_write(net::buffer(out_text_), [self = shared_from_this(), done = std::move(done)](
                                                 beast::error_code ec, std::size_t) { self->write_done(ec, done); });
    });
  }

  void write_done(beast::error_code ec, const Done& done) {
    // Cleared first, because both the parked step and done() may start the next write.
    writing_ = false;
    if (phase_ == Phase::ended) return;
    // Example: a final event arrives during an audio write. The event parks its close message
    // here; when the audio write completes, the close goes out and the audio callback, which would
    // pump more commands, is skipped.
    if (after_write_) {
      // The session is already ending; what this write was for no longer matters.
      auto next = std::move(after_write_);
      after_write_ = nullptr;
      return next();
    }
    done(ec);
  }

  // Runs fn now, or parks it until the current write completes. There is one slot, which suffices
  // because the final event that uses it also stops further reads.
  void when_idle(std::function<void()> fn) {
    if (writing_) after_write_ = std::move(fn);
    else fn();
  }

  // --- reading ---------------------------------------------------------------

  void start_read() {
    with_ws([&](auto& ws) {
      ws.async_read(in_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    });
  }

  void on_read(beast::error_code ec) {
    if (phase_ != Phase::streaming) return;
    if (ec == websocket::error::closed) {
      frame::Close close;
      with_ws([&](auto& ws) {
        // Without a close code there is no reason to pass on, so close.reason keeps its default.
        if (ws.reason().code != websocket::close_code::none) close.reason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
      });
      return on_event(handle_remote_stt_frame(ctx_.emit, close));
    }
    if (ec) {
      // The peer went away without a close handshake being reported; stream_ended() may still
      // rescue the partial text, unlike the other errors below.
      if (is_stream_end(ec)) return stream_ended();
      std::string text = "Remote STT websocket error: " + ec.message();
      log::warn(kLogTarget, "{}", text);
      return end(std::unexpected(text));
    }
    bool text = with_ws([](auto& ws) { return ws.got_text(); });
    // The text is copied out before the buffer is consumed. A binary message is passed on as a
    // bare marker without its payload.
    IncomingFrame frame = text ? IncomingFrame(frame::Text{beast::buffers_to_string(in_.data())})
                               : IncomingFrame(frame::Binary{});
    // Empties the buffer; otherwise the next read would append to this message.
    in_.consume(in_.size());
    on_event(handle_remote_stt_frame(ctx_.emit, frame));
    // A final or error event has changed the phase by now, and then no further read is started.
    if (phase_ == Phase::streaming) start_read();
  }

  void on_event(RemoteSttEvent ev) {
    std::visit(Overloaded{
                   [&](event::SessionStarted& s) {
                     confirmed_ = true;
                     const auto& e = s.event;
                     log::info(kLogTarget,
                               "Remote STT session confirmed: session_id={}, mode={}, language={}, "
                               "sample_rate={}, format={}",
                               e.session_id, e.mode, e.language.value_or("none"), e.sample_rate, e.format);
                     log::debug(kLogTarget,
                                "Remote STT session options: postprocess_enabled={}, postprocess_format={}, "
                                "custom_prompt={}, custom_words={}",
                                e.postprocess_enabled, e.postprocess_format, e.custom_prompt.value_or("none"),
                                fmt::join(e.custom_words, ","));
                   },
                   [&](event::Partial& p) {
                     // Stored before it is emitted, so the fallback is at least as recent as what
                     // listeners have seen.
                     partial_->set(p.chunk.text);
                     log::debug(kLogTarget, "Received remote STT partial: {}", p.chunk.text);
                     emit("remote-stt-partial", p.chunk.text);
                   },
                   [&](event::Final& f) {
                     // Also stored as the partial, so a finish() that times out while the close
                     // message is still being written returns the final text.
                     partial_->set(f.chunk.text);
                     log::info(kLogTarget, "Received remote STT final: {}", f.chunk.text);
                     // Stops pump() and further reads at once, though the result is delivered only
                     // after the close write completes, even if it fails. Listeners get the final
                     // event before finish() gets its result.
                     phase_ = Phase::closing;
                     when_idle([this, text = std::move(f.chunk.text)]() mutable {
                       write_text("close", [this, text = std::move(text)](beast::error_code) {
                         emit("remote-stt-final", text);
                         end(text);
                       });
                     });
                   },
                   [&](event::Error& e) { end(std::unexpected(std::move(e.message))); },
                   [&](event::Ignore&) {},
               },
               ev);
  }

  void stream_ended() {
    log::debug(kLogTarget, "Remote STT websocket stream ended: finalize_requested={}, confirmed={}",
               finalize_requested_, confirmed_);
    auto partial = partial_->get();
    // A partial counts as the transcript only if the server confirmed the session or finalizing
    // was requested. Confirmed with partial "hello" returns "hello"; with neither flag set, the
    // same partial yields the error.
    if (!(finalize_requested_ || confirmed_) || !partial)
      return end(std::unexpected(std::string("Remote STT websocket closed before returning a final transcript")));
    log::warn(kLogTarget, "Remote STT websocket closed without final chunk, using latest partial");
    end(std::move(*partial));
  }

  void emit(std::string_view name, const std::string& text) {
    if (ctx_.emit) ctx_.emit(name, nlohmann::ordered_json(text));
  }

  // --- ending ----------------------------------------------------------------

  // Delivers the one final result and drops the connection and the command
  // receiver; later sends on the channel fail and their audio is discarded.
  void end(FinalResult result) {
    // The first caller wins: a write or read that fails after the end cannot deliver a second
    // result.
    if (phase_ == Phase::ended) return;
    phase_ = Phase::ended;
    final_tx_.try_send(std::move(result));
    final_tx_ = core::Sender<FinalResult>();
    report_tx_ = core::Sender<StartReport>();
    cmd_rx_.close();
    after_write_ = nullptr;
    // Only an attempt still in progress is found here; on_connected() has already cleared the
    // pointer otherwise.
    if (auto connector = connector_.lock()) connector->cancel();
    connector_.reset();
    if (ws_) close_stream(*ws_);
  }

  Strand strand_;
  RemoteSttContext ctx_;
  std::string url_;
  std::chrono::milliseconds connect_limit_;
  std::shared_ptr<ssl::context> tls_;
  core::Sender<StartReport> report_tx_;
  core::Sender<FinalResult> final_tx_;
  core::Receiver<RemoteSttCommand> cmd_rx_;
  std::shared_ptr<PartialCell> partial_;

  Phase phase_ = Phase::connecting;
  // Weak: the attempt keeps itself alive while it works, and its callback
  // holds this task; a strong handle here would make a cycle that outlives a
  // runtime torn down mid-attempt.
  std::weak_ptr<WsConnector> connector_;
  // Null until connected. end() closes the stream but keeps the object.
  std::unique_ptr<WsStream> ws_;
  std::chrono::steady_clock::time_point started_at_;
  bool timed_out_ = false;
  bool finalize_requested_ = false;
  bool confirmed_ = false;
  // True from the start of a write until write_done(); guards both output buffers.
  bool writing_ = false;
  std::function<void()> after_write_;
  beast::flat_buffer in_;
  std::vector<std::uint8_t> out_binary_;
  std::string out_text_;
};

}  // namespace

// Allows half the audio's length, clamped to the bounds. With bounds of 2 s and 30 s, 320000
// samples are 20 s of audio and give 10 s; 16000 samples give 0.5 s, raised to 2 s; 1600000 give
// 50 s, cut to 30 s. The upper bound is applied last, so it wins if the two conflict.
Seconds final_wait_limit(std::uint64_t samples_sent, FinalWaitBounds bounds) {
  Seconds audio{static_cast<double>(samples_sent) / kSampleRate};
  Seconds limit = audio * 0.5;
  if (limit < bounds.min) limit = bounds.min;
  if (limit > bounds.max) limit = bounds.max;
  return limit;
}

// --- the handle --------------------------------------------------------------

struct RemoteSttSession::Parts {
  // Guards command_tx, final_rx and wake. The partial cell has its own lock and the sample count
  // is atomic, so both are used without this one.
  mutable std::mutex mutex;
  core::Sender<RemoteSttCommand> command_tx;  // empty once released
  std::optional<core::Receiver<FinalResult>> final_rx;
  std::function<void()> wake;
  std::shared_ptr<PartialCell> latest_partial;
  std::shared_ptr<std::atomic<std::uint64_t>> samples_sent;
  FinalWaitBounds final_wait;

  // Caller holds the mutex.
  void queue(RemoteSttCommand cmd) {
    // Once the sender is released or the channel is closed, the command is dropped silently and
    // the task is not woken.
    if (command_tx && command_tx.try_send(std::move(cmd)) == core::SendStatus::ok && wake) wake();
  }

  // Cancels the task unless it already ended, then lets go of everything.
  void release(bool send_close) {
    std::lock_guard lock(mutex);
    if (send_close) queue(command::Close{});
    // Dropped before the wake below, so that the pump it triggers can see the closed channel. A
    // repeated release finds an empty sender and no wake, and changes nothing.
    command_tx = core::Sender<RemoteSttCommand>();
    final_rx.reset();
    if (wake) wake();  // a task still running finds the Close or the closed channel
    wake = nullptr;
  }
};

RemoteSttSession::RemoteSttSession(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
// Leaves the source with null parts_, which is why the methods check for it.
RemoteSttSession::RemoteSttSession(RemoteSttSession&&) noexcept = default;
// Cancels the session this handle held before taking over the other one. The self check keeps a
// handle from cancelling its own session.
RemoteSttSession& RemoteSttSession::operator=(RemoteSttSession&& other) noexcept {
  if (this != &other) {
    if (parts_) parts_->release(true);
    parts_ = std::move(other.parts_);
  }
  return *this;
}
// Signals the task but does not wait for it; the task lives on through its own pending handlers
// until it has closed.
RemoteSttSession::~RemoteSttSession() {
  if (parts_) parts_->release(true);
}

void RemoteSttSession::send_audio(std::vector<float> samples) const {
  if (!parts_) return;
  // The size is read before the vector is moved into the command. finish() derives its wait from
  // this total.
  parts_->samples_sent->fetch_add(samples.size());
  std::lock_guard lock(parts_->mutex);
  parts_->queue(command::Audio{std::move(samples)});
}

// Queues behind audio already sent and leaves the final receiver in place, so a later finish() can
// still collect the outcome.
void RemoteSttSession::cancel() const {
  if (!parts_) return;
  std::lock_guard lock(parts_->mutex);
  parts_->queue(command::Close{});
}

// Blocks the calling thread for at most the computed limit. The receiver is taken out under the
// lock but waited on without it, so cancel() and send_audio() on other threads are not held up.
FinalResult RemoteSttSession::finish() {
  static const std::string kConsumed = "Remote STT final receiver was already consumed";
  if (!parts_) return std::unexpected(kConsumed);
  auto& p = *parts_;
  std::optional<core::Receiver<FinalResult>> rx;
  {
    std::lock_guard lock(p.mutex);
    p.queue(command::Transcribe{});
    if (p.final_rx) rx.emplace(std::move(*p.final_rx));
    p.final_rx.reset();
  }
  // An earlier call took the receiver; a result can be collected once per session.
  if (!rx) {
    p.release(true);
    return std::unexpected(kConsumed);
  }

  std::uint64_t samples = p.samples_sent->load();
  Seconds limit = final_wait_limit(samples, p.final_wait);
  log::info(kLogTarget,
            "Waiting for remote STT final transcript with dynamic timeout: timeout={:.1f}s, audio={:.1f}s, "
            "samples={}",
            limit.count(), static_cast<double>(samples) / kSampleRate, samples);

  FinalResult result;
  FinalResult received;
  switch (rx->recv_for(received, std::chrono::duration_cast<std::chrono::nanoseconds>(limit))) {
    // Means that a result arrived, not that it succeeded: a cancel or server error comes through
    // here as an unexpected value.
    case core::RecvStatus::ok:
      result = std::move(received);
      break;
    case core::RecvStatus::closed:
      result = std::unexpected(std::string("Remote STT channel closed unexpectedly"));
      break;
    case core::RecvStatus::timeout: {
      // If any text has arrived, the timeout returns it as a success and logs a warning; only with
      // none is it an error. The Close tells the task to stop either way.
      auto partial = p.latest_partial->get();
      {
        std::lock_guard lock(p.mutex);
        p.queue(command::Close{});
      }
      if (!partial) {
        result = std::unexpected(
            fmt::format("Timed out waiting for remote STT final transcript after {:.1f}s", limit.count()));
      } else {
        log::warn(kLogTarget, "Timed out waiting for remote STT final transcript after {:.1f}s, using latest partial",
                  limit.count());
        result = std::move(*partial);
      }
      break;
    }
  }
  rx.reset();
  p.release(true);
  return result;
}

// --- opening -----------------------------------------------------------------

std::expected<RemoteSttSession, std::string> start_remote_stt_session(const RemoteSttContext& context,
                                                                      std::string_view ws_url,
                                                                      RemoteSttSettings settings,
                                                                      const SessionOptions& options) {
  // Blocks until the task reports, or until startup_limit passes. Exceptions from the setup are
  // turned into the same error type as other failures.
  try {
    auto url = build_remote_stt_url(trim_whitespace(ws_url), "manual", settings.selected_language,
                                    settings.post_process_enabled, trim_whitespace(settings.post_process_prompt),
                                    settings.custom_words);
    if (!url) return std::unexpected(url.error());
    if (url->empty()) return std::unexpected(std::string("Remote STT WebSocket URL is empty"));

    auto& runtime = options.runtime ? *options.runtime : core::Runtime::global();
    // Commands flow to the task; the two reply channels carry back one start report and one final
    // result.
    auto [cmd_tx, cmd_rx] = core::channel<RemoteSttCommand>();
    auto [final_tx, final_rx] = core::reply_channel<FinalResult>();
    auto [report_tx, report_rx] = core::reply_channel<StartReport>();
    auto partial = std::make_shared<PartialCell>();
    auto tls = options.tls ? options.tls : system_tls_context();

    auto task = std::make_shared<SessionTask>(runtime.io(), context, std::move(*url), options.timings.connect_limit,
                                              std::move(tls), std::move(report_tx), std::move(final_tx),
                                              std::move(cmd_rx), partial);
    auto parts = std::make_unique<RemoteSttSession::Parts>();
    parts->command_tx = std::move(cmd_tx);
    parts->final_rx.emplace(std::move(final_rx));
    // Weak, so the handle does not keep the task alive; waking a task that is gone does nothing.
    parts->wake = [weak = std::weak_ptr<SessionTask>(task)] {
      if (auto t = weak.lock()) t->wake();
    };
    parts->latest_partial = partial;
    parts->samples_sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    parts->final_wait = options.timings.final_wait;
    task->launch();
    // From here only the task's own pending handlers keep it alive. If they are destroyed unrun,
    // its senders go with it, and the wait below ends instead of running to the limit.
    task.reset();

    StartReport report;
    std::string error;
    switch (report_rx.recv_for(report, options.timings.startup_limit)) {
      case core::RecvStatus::ok:
        // The parts move into the handle only on success; each other path falls through to the
        // release below.
        if (report) return RemoteSttSession(std::move(parts));
        error = report.error();
        break;
      case core::RecvStatus::timeout:
        error = fmt::format("Timed out after {} waiting for remote STT session startup",
                            format_limit(options.timings.startup_limit));
        break;
      case core::RecvStatus::closed:
        error = "Failed to start remote STT websocket task: receiving on a closed channel";
        break;
    }
    // Without a Close: the closed channel alone tells a task still connecting to give up.
    parts->release(false);
    return std::unexpected(error);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Failed to start remote STT websocket task: {}", e.what()));
  }
}

// Takes the URL and context from the app. Without a service config it passes an empty URL and
// leaves the checking to the other overload.
std::expected<RemoteSttSession, std::string> start_remote_stt_session(const desktop::App& app,
                                                                      TokenSource token,
                                                                      RemoteSttSettings settings,
                                                                      const SessionOptions& options) {
  auto config = remote_service_config(app);
  return start_remote_stt_session(context_for_app(app, std::move(token)), config ? config->ws_url : std::string(),
                                  std::move(settings), options);
}

}  // namespace vellacor::remote_stt
