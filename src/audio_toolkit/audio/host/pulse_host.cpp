/*
 * Talks to the PulseAudio server through a threaded main loop that runs the library's callbacks on
 * its own thread. A host keeps one shared connection and replaces it when it is no longer ready;
 * devices are snapshots that go back to the host for a connection when a stream is built. Requests
 * follow one pattern: take the loop lock, start an operation with a state struct on the stack, and
 * wait until its callback marks that struct finished. Streams are connected corked, started by
 * play(), and call the user's callbacks on the loop thread.
 */
#include "audio_toolkit/audio/host/pulse_host.hpp"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/log.hpp"

namespace vellacor::audio_toolkit::host {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "vellacor_app_lib::audio_toolkit::audio::host";
// Every wait on the server is bounded: a server that hangs must not hang the
// recorder worker or a command.
constexpr std::chrono::milliseconds kOpTimeout = 5s;
// Small capture fragments keep the stop of a recording prompt; 20 ms is
// well under one 30 ms frame.
constexpr pa_usec_t kFragmentUsec = 20000;
// Used as the target buffer length of output streams, so about 50 ms of rendered sound is queued
// ahead of the device.
constexpr pa_usec_t kPlaybackLatencyUsec = 50000;

// The loop lock, held while talking to the context or a stream.
class LoopLock {
 public:
  // Must not run on the loop thread, that is, inside a callback: the loop already holds the lock
  // there and PulseAudio forbids taking it.
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// A context that is still connecting counts as alive; an unconnected, failed or terminated one
// counts as dead. Call it under the loop lock or from a callback.
bool context_dead(pa_context* ctx) { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx)); }

// One connection to the server: a threaded loop and its context. Streams keep
// their connection alive; the host opens a new one when the server went away.
class Connection {
 public:
  // Builds the connection step by step and returns it once the context is ready. The object exists
  // from the first step, so an early error return lets the destructor release whatever has been
  // created so far.
  static Expected<std::shared_ptr<Connection>> open() {
    auto c = std::shared_ptr<Connection>(new Connection());
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return std::unexpected(std::string("Failed to create the sound server loop"));
    pa_threaded_mainloop_set_name(c->loop_, "vellacor-pulse");
    c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "Vellacor");
    if (!c->ctx_) return std::unexpected(std::string("Failed to create the sound server context"));
    // Wakes wait() on each state change; without the signal the wait below would sleep until its
    // timer fires.
    pa_context_set_state_callback(
        c->ctx_, [](pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        c->loop_);
    // NOAUTOSPAWN: when no server is running, this fails instead of starting one.
    if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return std::unexpected(fmt::format("Failed to connect to the sound server: {}", pa_strerror(pa_context_errno(c->ctx_))));
    if (pa_threaded_mainloop_start(c->loop_) < 0)
      return std::unexpected(std::string("Failed to start the sound server loop"));
    // Tells the destructor that the loop thread exists and that it must lock and stop it.
    c->started_ = true;
    // Declared after `c`, so on an error return the lock is released before the last reference
    // frees the loop.
    LoopLock lock(c->loop_);
    // Settled means ready or failed; which of the two is checked after the timeout check.
    bool settled = c->wait([&] {
      auto s = pa_context_get_state(c->ctx_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    }, kOpTimeout, /*during_connect=*/true);
    if (!settled) return std::unexpected(std::string("Failed to connect to the sound server: timed out"));
    if (pa_context_get_state(c->ctx_) != PA_CONTEXT_READY)
      return std::unexpected(fmt::format("Failed to connect to the sound server: {}", pa_strerror(pa_context_errno(c->ctx_))));
    return c;
  }

  ~Connection() {
    if (ctx_) {
      if (started_) pa_threaded_mainloop_lock(loop_);
      // Cleared first, because disconnecting changes the state and would call the callback again.
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      // The lock has to be given up before the loop is stopped: stopping joins the loop thread,
      // which needs the lock to finish.
      if (started_) pa_threaded_mainloop_unlock(loop_);
    }
    if (loop_) {
      if (started_) pa_threaded_mainloop_stop(loop_);
      pa_threaded_mainloop_free(loop_);
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* ctx() const { return ctx_; }

  // Takes the loop lock itself, unlike wait() and run(), which expect the caller to hold it.
  bool ready() {
    LoopLock lock(loop_);
    return pa_context_get_state(ctx_) == PA_CONTEXT_READY;
  }

  // The error is kept per context, not per operation, so read it under the same loop lock as the
  // failed call, before another call can replace it.
  std::string last_error() const { return pa_strerror(pa_context_errno(ctx_)); }

  // Under the loop lock: waits until done() holds, the deadline passes or the
  // context dies. True when done() holds.
  template <typename Done>
  bool wait(Done done, std::chrono::milliseconds timeout, bool during_connect = false) {
    // A condition that already holds needs no timer and no sleep.
    if (done()) return true;
    struct Timer {
      pa_threaded_mainloop* loop;
      bool fired = false;
    } timer{loop_};
    // The deadline is a timer event on the loop, in microseconds: 5 s is 5000 ms * 1000 = 5000000.
    // Waiting gives up the loop lock while asleep, which lets callbacks run, and takes it back
    // before returning. A signal wakes the waiters whatever its cause, so the loop tests its
    // conditions again after each wake-up.
    pa_time_event* ev = pa_context_rttime_new(
        ctx_, pa_rtclock_now() + static_cast<pa_usec_t>(timeout.count()) * 1000,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* ud) {
          auto* t = static_cast<Timer*>(ud);
          t->fired = true;
          pa_threaded_mainloop_signal(t->loop, 0);
        },
        &timer);
    while (!done() && !timer.fired && (during_connect || !context_dead(ctx_))) pa_threaded_mainloop_wait(loop_);
    // Freed before `timer` goes out of scope, since the event holds a pointer to it.
    if (ev) pa_threaded_mainloop_get_api(loop_)->time_free(ev);
    // Tests the condition rather than the timer, so a result that arrives together with the
    // deadline still counts as success.
    return done();
  }

  // Under the loop lock: runs one operation to its end. `finished` is set by
  // the operation's callback.
  Result run(pa_operation* op, const bool& finished, std::string_view what) {
    // A null operation means the request was refused before it was sent; the context holds the
    // reason.
    if (!op) return std::unexpected(fmt::format("{}: {}", what, last_error()));
    bool ok = wait([&] { return finished; }, kOpTimeout);
    // After a cancel the callback is not called any more, so it cannot write into the caller's
    // stack state once that is gone. The server may still carry out the request: a mute that timed
    // out here can take effect later.
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (ok) return {};
    if (context_dead(ctx_)) return std::unexpected(fmt::format("{}: the sound server connection was lost", what));
    return std::unexpected(fmt::format("{}: timed out", what));
  }

 private:
  Connection() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool started_ = false;
};

// What a listing or query reports of one source or sink.
struct NodeInfo {
  std::string pa_name;
  std::string description;
  pa_sample_spec spec{};
  bool mute = false;
};

// Copies the strings, because the server's info struct is valid only during the callback. An empty
// or null description falls back to the server name, so a device named "sink_a" without a
// description is shown as "sink_a".
NodeInfo node_from(const char* name, const char* description, const pa_sample_spec& spec, int mute) {
  NodeInfo n;
  n.pa_name = name ? name : "";
  n.description = description && *description ? description : n.pa_name;
  n.spec = spec;
  n.mute = mute != 0;
  return n;
}

// Lives on the stack of the waiting thread and is filled by the loop thread; the loop lock keeps
// the two apart.
struct ListState {
  pa_threaded_mainloop* loop;
  std::vector<NodeInfo> nodes;
  bool finished = false;
  bool failed = false;
};

// Called with eol 0 for each entry, then once more with eol above 0 at the end or below 0 on
// failure, when `info` must not be read. Two sinks give the calls 0, 0, 1: two nodes, then
// finished. Queries by name use the same sequence with a single entry.
template <typename Info>
void on_list_item(pa_context*, const Info* info, int eol, void* ud) {
  auto* st = static_cast<ListState*>(ud);
  if (eol != 0) {
    st->failed = eol < 0;
    st->finished = true;
    pa_threaded_mainloop_signal(st->loop, 0);
    return;
  }
  st->nodes.push_back(node_from(info->name, info->description, info->sample_spec, info->mute));
}

Expected<std::vector<NodeInfo>> list_nodes(Connection& c, bool sources) {
  LoopLock lock(c.loop());
  ListState st{c.loop()};
  pa_operation* op = sources ? pa_context_get_source_info_list(c.ctx(), on_list_item<pa_source_info>, &st)
                             : pa_context_get_sink_info_list(c.ctx(), on_list_item<pa_sink_info>, &st);
  auto r = c.run(op, st.finished, sources ? "Failed to list sources" : "Failed to list sinks");
  if (!r) return std::unexpected(r.error());
  // run() succeeds as soon as the callback reports the end, even an end by error, so the failure
  // flag needs its own check.
  if (st.failed) return std::unexpected(fmt::format("Failed to list devices: {}", c.last_error()));
  return std::move(st.nodes);
}

// One source or sink by its server name ("@DEFAULT_SOURCE@" and
// "@DEFAULT_SINK@" stand for the defaults).
Expected<NodeInfo> query_node(Connection& c, bool source, const std::string& pa_name) {
  LoopLock lock(c.loop());
  ListState st{c.loop()};
  pa_operation* op = source ? pa_context_get_source_info_by_name(c.ctx(), pa_name.c_str(), on_list_item<pa_source_info>, &st)
                            : pa_context_get_sink_info_by_name(c.ctx(), pa_name.c_str(), on_list_item<pa_sink_info>, &st);
  auto r = c.run(op, st.finished, "Failed to query the device");
  if (!r) return std::unexpected(r.error());
  // A name the server does not know ends the query without an entry, so an empty result covers
  // that failure too. The leading '@' marks the default aliases and selects the wording of the
  // error.
  if (st.nodes.empty()) {
    if (pa_name.starts_with('@')) return std::unexpected(std::string(source ? "No default input device" : "No default output device"));
    return std::unexpected(fmt::format("The device is no longer available: {}", c.last_error()));
  }
  return std::move(st.nodes.front());
}

// Byte order is dropped because the result is used to request a format, and to_pa() turns it into
// the native order: S24BE becomes I24, then S24_32NE. A-law and u-law map to I16, the nearest
// format that can be requested here. Formats not listed give nullopt, which PulseDevice replaces
// with I16.
std::optional<SampleFormat> from_pa(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8: return SampleFormat::U8;
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE: return SampleFormat::I16;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE: return SampleFormat::F32;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE: return SampleFormat::I32;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE: return SampleFormat::I24;
    default: return std::nullopt;
  }
}

// The formats the server converts to for a client, in native byte order.
std::optional<pa_sample_format_t> to_pa(SampleFormat f) {
  switch (f) {
    case SampleFormat::U8: return PA_SAMPLE_U8;
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    // The variant with 24 bits in a 32-bit word, to agree with the 4 bytes sample_bytes() gives
    // for I24; on_read() divides by that size.
    case SampleFormat::I24: return PA_SAMPLE_S24_32NE;
    case SampleFormat::I32: return PA_SAMPLE_S32NE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    default: return std::nullopt;
  }
}

Expected<pa_sample_spec> spec_for(const StreamConfig& config) {
  auto f = to_pa(config.format);
  if (!f) return std::unexpected(fmt::format("the sound server does not offer the sample format {}", format_name(config.format)));
  // The cast keeps the low 8 bits: 258 channels would become 2 and look valid. The check below
  // therefore tests config.channels itself against the limit before it asks the library about the
  // spec.
  pa_sample_spec spec{*f, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
  if (config.channels == 0 || config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec))
    return std::unexpected(fmt::format("invalid stream configuration: {} channels at {} Hz", config.channels,
                                       config.sample_rate));
  return spec;
}

// Waits, under the loop lock, until a new stream is ready or has failed.
Result await_stream_ready(Connection& c, pa_stream* s) {
  // Creating is the one good state besides ready, so the wait goes on during it and ends on ready,
  // failed or terminated. The stream's state callback supplies the signals.
  bool settled = c.wait([&] {
    auto st = pa_stream_get_state(s);
    return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
  }, kOpTimeout);
  if (!settled) return std::unexpected(std::string("timed out"));
  if (pa_stream_get_state(s) != PA_STREAM_READY) return std::unexpected(c.last_error());
  return {};
}

// Result of one stream operation, placed on the stack of the thread that waits for it.
struct SuccessState {
  pa_threaded_mainloop* loop;
  bool finished = false;
  bool success = false;
};
// Shared by uncork and drain. `finished` is set for a refusal as well, so the waiter wakes at once
// and then looks at `success`.
void on_success(pa_stream*, int success, void* ud) {
  auto* st = static_cast<SuccessState*>(ud);
  st->success = success != 0;
  st->finished = true;
  pa_threaded_mainloop_signal(st->loop, 0);
}

// A capture stream. Its callbacks run on the loop thread with the loop lock held, so a slow one
// delays the other streams of the connection and whoever waits for the lock. Neither callback may
// destroy the stream, because the destructor takes that lock.
class PulseInputStream final : public Stream {
 public:
  PulseInputStream(std::shared_ptr<Connection> conn, SampleFormat format, InputCallback on_data, ErrorCallback on_error)
      : conn_(std::move(conn)), format_(format), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  ~PulseInputStream() override {
    // Null when connect() was not called or could not create the stream.
    if (!stream_) return;
    LoopLock lock(conn_->loop());
    // Holding the lock means no callback is halfway through, and clearing them before the
    // disconnect means none follows. The lock is released at the end of this body, before conn_ is
    // destroyed; that matters because the last reference stops the loop.
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  Result connect(const pa_sample_spec& spec, const std::optional<std::string>& device) {
    LoopLock lock(conn_->loop());
    pa_channel_map map;
    // Extends a known layout with auxiliary channels when the channel count has no default map, so
    // that unusual devices still get a valid map.
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    stream_ = pa_stream_new(conn_->ctx(), "Microphone", &spec, &map);
    if (!stream_) return std::unexpected(conn_->last_error());
    pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);
    pa_stream_set_moved_callback(stream_, &PulseInputStream::on_moved, this);
    pa_buffer_attr attr;
    // All bits set is PulseAudio's mark for "let the server choose"; the fields not assigned below
    // keep it.
    std::memset(&attr, 0xff, sizeof attr);
    // For 48000 Hz mono F32, 20 ms is 960 frames of 4 bytes, so 3840 bytes.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
    // Corked, so no sound arrives before play(). ADJUST_LATENCY asks the server to tune the
    // device's latency to the requested fragment size.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    // A null device name leaves the choice to the server, which takes its default source.
    if (pa_stream_connect_record(stream_, device ? device->c_str() : nullptr, &attr, flags) < 0)
      return std::unexpected(conn_->last_error());
    auto r = await_stream_ready(*conn_, stream_);
    // Set after the wait, so a failure while connecting is returned from here and not reported
    // through on_error_ as well.
    if (r) connected_ = true;
    return r;
  }

  Result play() override {
    LoopLock lock(conn_->loop());
    SuccessState st{conn_->loop()};
    // Cork with 0 means start. The call returns once the server has answered, so a refusal reaches
    // the caller.
    auto r = conn_->run(pa_stream_cork(stream_, 0, on_success, &st), st.finished, "uncork");
    if (!r) return r;
    if (!st.success) return std::unexpected(conn_->last_error());
    return {};
  }

 private:
  static void on_read(pa_stream* s, size_t, void* ud) {
    auto* self = static_cast<PulseInputStream*>(ud);
    const std::size_t bytes_per_sample = sample_bytes(self->format_);
    // One callback may stand for several fragments, so the loop reads until the buffer is empty.
    for (;;) {
      const void* data = nullptr;
      size_t n = 0;
      // A size of 0 means there is nothing to read, and then nothing may be dropped either. A hole
      // has null data but a size above 0 and goes on to the drop.
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
      // A hole (data null) carries no samples; it is skipped.
      if (data) self->on_data_(InputBlock{data, n / bytes_per_sample, self->format_});
      // Releases the fragment just read, which ends the life of the block's data. Without it the
      // next peek would return the same fragment again and the loop would not end.
      pa_stream_drop(s);
    }
  }
  static void on_state(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseInputStream*>(ud);
    auto st = pa_stream_get_state(s);
    // Reports a loss once, and only for a stream that had been ready. A dead context tells a lost
    // server from a lost device.
    if (self->connected_ && !PA_STREAM_IS_GOOD(st) && !self->reported_) {
      self->reported_ = true;
      auto* ctx = pa_stream_get_context(s);
      self->on_error_(context_dead(ctx) ? std::string("the sound server connection was lost")
                                        : fmt::format("the input device is no longer available ({})",
                                                      pa_strerror(pa_context_errno(ctx))));
    }
    // Signalled on every change, since await_stream_ready() depends on it during connect().
    pa_threaded_mainloop_signal(self->conn_->loop(), 0);
  }
  // The stream keeps its sample spec after a move because the server converts, so the data
  // callback needs no notice.
  static void on_moved(pa_stream* s, void*) {
    const char* to = pa_stream_get_device_name(s);
    log::info(kTarget, "Input stream moved to {}", to ? to : "another device");
  }

  std::shared_ptr<Connection> conn_;
  SampleFormat format_;
  InputCallback on_data_;
  ErrorCallback on_error_;
  pa_stream* stream_ = nullptr;
  bool connected_ = false;
  bool reported_ = false;
};

// A playback stream that pulls its sound from the render callback on the loop thread. on_write()
// and on_state() record the end or a failure in ended_ and failed_, and drain() waits for either
// under the same loop lock.
class PulseOutputStream final : public OutputStream {
 public:
  PulseOutputStream(std::shared_ptr<Connection> conn, std::size_t channels, RenderCallback render, ErrorCallback on_error)
      : conn_(std::move(conn)), channels_(channels), render_(std::move(render)), on_error_(std::move(on_error)) {}

  ~PulseOutputStream() override {
    if (!stream_) return;
    LoopLock lock(conn_->loop());
    // As for input, callbacks are cleared under the lock before the disconnect, so render_ is not
    // called after this.
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  Result connect(const pa_sample_spec& spec, const std::optional<std::string>& device) {
    LoopLock lock(conn_->loop());
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    stream_ = pa_stream_new(conn_->ctx(), "Feedback sound", &spec, &map);
    if (!stream_) return std::unexpected(conn_->last_error());
    pa_stream_set_state_callback(stream_, &PulseOutputStream::on_state, this);
    // The server may ask for data as soon as the stream is ready, even while corked, so render_
    // can run before play() is called.
    pa_stream_set_write_callback(stream_, &PulseOutputStream::on_write, this);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    // For 48000 Hz stereo F32, 50 ms is 2400 frames of 8 bytes, so 19200 bytes.
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kPlaybackLatencyUsec, &spec));
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_playback(stream_, device ? device->c_str() : nullptr, &attr, flags, nullptr, nullptr) < 0)
      return std::unexpected(conn_->last_error());
    auto r = await_stream_ready(*conn_, stream_);
    if (r) connected_ = true;
    return r;
  }

  Result play() override {
    LoopLock lock(conn_->loop());
    SuccessState st{conn_->loop()};
    auto r = conn_->run(pa_stream_cork(stream_, 0, on_success, &st), st.finished, "uncork");
    if (!r) return r;
    if (!st.success) return std::unexpected(conn_->last_error());
    return {};
  }

  Result drain(std::chrono::milliseconds timeout) override {
    LoopLock lock(conn_->loop());
    // First waits for the final write, because a drain request covers just what has been written
    // so far. `timeout` bounds this wait; the request that follows is bounded by run().
    if (!conn_->wait([&] { return ended_ || failed_; }, timeout)) return std::unexpected(std::string("playback timed out"));
    if (failed_) return std::unexpected(std::string("the output device is no longer available"));
    SuccessState st{conn_->loop()};
    auto r = conn_->run(pa_stream_drain(stream_, on_success, &st), st.finished, "drain");
    if (!r) return r;
    if (!st.success) return std::unexpected(conn_->last_error());
    return {};
  }

 private:
  static void on_write(pa_stream* s, size_t nbytes, void* ud) {
    auto* self = static_cast<PulseOutputStream*>(ud);
    // Once the sound has ended, later requests for data go unanswered and render_ is not called
    // again.
    if (self->ended_) return;
    // Counts whole frames: 19200 bytes in stereo are 2400. channels_ is not 0 here because
    // spec_for() rejects that before the stream is made.
    const std::size_t frames = nbytes / (self->channels_ * sizeof(float));
    self->buffer_.resize(frames * self->channels_);
    // Capped at what fits, so a callback that returns too large a count cannot make the write run
    // past the buffer.
    std::size_t written = std::min(self->render_(std::span<float>(self->buffer_)), frames);
    // A short count marks the end: 1000 of 2400 stereo frames writes 8000 bytes and sets ended_.
    if (written < frames) self->ended_ = true;
    if (written > 0)
      pa_stream_write(s, self->buffer_.data(), written * self->channels_ * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
    // Wakes drain(), which may be waiting for ended_.
    pa_threaded_mainloop_signal(self->conn_->loop(), 0);
  }
  static void on_state(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseOutputStream*>(ud);
    // failed_ limits the report to one and also releases a waiting drain().
    if (self->connected_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(s)) && !self->failed_) {
      self->failed_ = true;
      self->on_error_(fmt::format("the output stream failed ({})", pa_strerror(pa_context_errno(pa_stream_get_context(s)))));
    }
    pa_threaded_mainloop_signal(self->conn_->loop(), 0);
  }

  std::shared_ptr<Connection> conn_;
  std::size_t channels_;
  RenderCallback render_;
  ErrorCallback on_error_;
  std::vector<float> buffer_;  // reused; the server copies what is written
  pa_stream* stream_ = nullptr;
  bool connected_ = false;
  bool ended_ = false;
  bool failed_ = false;
};

// Declared early because devices hold their host while the host creates devices; the device
// methods that use the host are defined after both classes.
class PulseHost;

// A snapshot of one source or one sink, so it has either input or output, not both. It keeps its
// host alive and is not refreshed: name and format stay as the server reported them.
class PulseDevice final : public Device {
 public:
  // `pa_name` empty: the system default, followed by streams as it changes.
  // `spec`: the format the server reported when it named the device.
  PulseDevice(std::shared_ptr<PulseHost> host, bool input, std::string pa_name, std::string description,
              const pa_sample_spec& spec)
      : host_(std::move(host)),
        input_(input),
        pa_name_(std::move(pa_name)),
        description_(std::move(description)),
        reported_{spec.channels, spec.rate, from_pa(spec.format).value_or(SampleFormat::I16)} {}

  // This is the readable description, not the server name. The default device and the listed
  // devices both take it from the server, which is how list_devices() can match them.
  Expected<std::string> name() const override { return description_; }
  bool has_input() const override { return input_; }
  bool has_output() const override { return !input_; }
  // Holds for handles from default_device(). The same hardware listed by devices() carries its
  // server name and answers false.
  bool is_default() const override { return pa_name_.empty(); }
  Expected<std::vector<SupportedInputConfig>> supported_input_configs() const override;
  Expected<StreamConfig> default_input_config() const override;
  Expected<StreamConfig> default_output_config() const override;
  Expected<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config, InputCallback on_data,
                                                       ErrorCallback on_error) override;
  Expected<std::unique_ptr<OutputStream>> build_output_stream(const StreamConfig& config, RenderCallback render,
                                                              ErrorCallback on_error) override;

 private:
  // nullopt becomes a null device name in connect(), which selects the server's default.
  std::optional<std::string> stream_target() const {
    if (pa_name_.empty()) return std::nullopt;
    return pa_name_;
  }
  Expected<StreamConfig> native_config() const;

  std::shared_ptr<PulseHost> host_;
  bool input_;
  std::string pa_name_;
  std::string description_;
  // A stream's configuration comes from here rather than from another query
  // of the server: opening the microphone waits for one round trip less.
  StreamConfig reported_;
};

// Must be owned by a shared_ptr, since it hands shared_from_this() to its devices.
class PulseHost final : public Host, public std::enable_shared_from_this<PulseHost> {
 public:
  // Returns the current connection while it is ready and otherwise opens a new one; streams on the
  // old one keep it until they are released. The mutex is held while opening, so simultaneous
  // callers share one attempt. Do not call this with the loop lock held, because ready() takes
  // that lock after the mutex.
  Expected<std::shared_ptr<Connection>> connection() {
    std::lock_guard lock(mutex_);
    if (conn_ && conn_->ready()) return conn_;
    auto c = Connection::open();
    if (!c) return std::unexpected(c.error());
    conn_ = *c;
    return conn_;
  }

  Expected<std::vector<DeviceRef>> devices() override {
    auto c = connection();
    if (!c) return std::unexpected(c.error());
    std::vector<DeviceRef> out;
    // Sources come first, then sinks; if either listing fails, the call fails rather than
    // returning half a list.
    for (bool sources : {true, false}) {
      auto nodes = list_nodes(**c, sources);
      if (!nodes) return std::unexpected(nodes.error());
      for (auto& n : *nodes)
        out.push_back(std::make_shared<PulseDevice>(shared_from_this(), sources, n.pa_name, n.description, n.spec));
    }
    return out;
  }

  Expected<DeviceRef> default_input_device() override { return default_device(true); }
  Expected<DeviceRef> default_output_device() override { return default_device(false); }

  Expected<OutputMute> default_output_mute() override {
    auto c = connection();
    if (!c) return std::unexpected(c.error());
    auto n = query_node(**c, false, "@DEFAULT_SINK@");
    if (!n) return std::unexpected(n.error());
    // Returns the real sink name, not the alias, so a later set_output_mute() acts on the same
    // sink even if the default has changed meanwhile.
    return OutputMute{n->pa_name, n->mute};
  }

  Result set_output_mute(const std::string& sink, bool muted) override {
    auto c = connection();
    if (!c) return std::unexpected(c.error());
    Connection& conn = **c;
    // Taken after connection(), and held from sending the request until its answer has been read.
    LoopLock lock(conn.loop());
    // Separate from SuccessState's on_success() because context operations call back with a
    // pa_context, not a pa_stream.
    struct State {
      pa_threaded_mainloop* loop;
      bool finished = false;
      bool success = false;
    } st{conn.loop()};
    auto* op = pa_context_set_sink_mute_by_name(
        conn.ctx(), sink.c_str(), muted ? 1 : 0,
        [](pa_context*, int success, void* ud) {
          auto* s = static_cast<State*>(ud);
          s->success = success != 0;
          s->finished = true;
          pa_threaded_mainloop_signal(s->loop, 0);
        },
        &st);
    auto r = conn.run(op, st.finished, "Failed to set the output mute");
    if (!r) return r;
    if (!st.success) return std::unexpected(fmt::format("Failed to set the output mute: {}", conn.last_error()));
    return {};
  }

 private:
  Expected<DeviceRef> default_device(bool input) {
    auto c = connection();
    if (!c) return std::unexpected(c.error());
    auto n = query_node(**c, input, input ? "@DEFAULT_SOURCE@" : "@DEFAULT_SINK@");
    if (!n) return std::unexpected(n.error());
    // The alias is resolved for the description and format, but the name stays empty so that
    // streams are opened on whatever is the default then.
    return std::make_shared<PulseDevice>(shared_from_this(), input, std::string(), n->description, n->spec);
  }

  std::mutex mutex_;
  std::shared_ptr<Connection> conn_;
};

Expected<StreamConfig> PulseDevice::native_config() const { return reported_; }

Expected<std::vector<SupportedInputConfig>> PulseDevice::supported_input_configs() const {
  // An output device yields an empty list, not an error, whereas default_input_config() refuses
  // it.
  if (!input_) return std::vector<SupportedInputConfig>{};
  auto native = native_config();
  if (!native) return std::unexpected(native.error());
  // The server converts rate and format for its clients; the channel count is
  // the device's own, so the mono mix stays ours.
  std::vector<SupportedInputConfig> out;
  // Skips formats already present, so the native one stays first and appears once: native I16
  // gives I16, F32, I32, U8, while native I24 gives five entries.
  auto add = [&](SampleFormat f) {
    for (auto& r : out)
      if (r.format == f) return;
    out.push_back({native->channels, 1, PA_RATE_MAX, f});
  };
  add(native->format);
  for (auto f : {SampleFormat::F32, SampleFormat::I32, SampleFormat::I16, SampleFormat::U8}) add(f);
  return out;
}

Expected<StreamConfig> PulseDevice::default_input_config() const {
  if (!input_) return std::unexpected(std::string("not an input device"));
  return native_config();
}

Expected<StreamConfig> PulseDevice::default_output_config() const {
  if (input_) return std::unexpected(std::string("not an output device"));
  return native_config();
}

Expected<std::unique_ptr<Stream>> PulseDevice::build_input_stream(const StreamConfig& config, InputCallback on_data,
                                                                  ErrorCallback on_error) {
  if (!input_) return std::unexpected(std::string("not an input device"));
  // The configuration is checked before a connection is requested, so an invalid one fails without
  // contacting the server.
  auto spec = spec_for(config);
  if (!spec) return std::unexpected(spec.error());
  // Asked for at each build, so a device obtained before a server restart can still open a stream
  // on the new connection.
  auto c = host_->connection();
  if (!c) return std::unexpected(c.error());
  // The format passed here must be the one in `spec`, because on_read() uses it to turn bytes into
  // samples.
  auto s = std::make_unique<PulseInputStream>(*c, config.format, std::move(on_data), std::move(on_error));
  // On failure `s` is destroyed on return, which disconnects the stream and releases the
  // callbacks.
  if (auto r = s->connect(*spec, stream_target()); !r) return std::unexpected(r.error());
  return std::unique_ptr<Stream>(std::move(s));
}

Expected<std::unique_ptr<OutputStream>> PulseDevice::build_output_stream(const StreamConfig& config,
                                                                         RenderCallback render, ErrorCallback on_error) {
  if (input_) return std::unexpected(std::string("not an output device"));
  // The render callback fills floats and on_write() counts in sizeof(float), so another format
  // would be sent with wrong sizes.
  if (config.format != SampleFormat::F32) return std::unexpected(std::string("output streams carry F32 samples"));
  auto spec = spec_for(config);
  if (!spec) return std::unexpected(spec.error());
  auto c = host_->connection();
  if (!c) return std::unexpected(c.error());
  auto s = std::make_unique<PulseOutputStream>(*c, config.channels, std::move(render), std::move(on_error));
  if (auto r = s->connect(*spec, stream_target()); !r) return std::unexpected(r.error());
  return std::unique_ptr<OutputStream>(std::move(s));
}

}  // namespace

// Does not contact the server; the first request opens the connection and reports any failure.
std::shared_ptr<Host> make_pulse_host() { return std::make_shared<PulseHost>(); }

}  // namespace vellacor::audio_toolkit::host
