// The capture runs on a libpulse threaded main loop: its thread is the serial
// delivery thread of the callback, and the caller blocks on the loop's
// condition until each step has answered.
#include "system_audio_capture/system_audio_capture.h"

#include <pulse/pulseaudio.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "system_audio_capture/mix.hpp"

namespace {

constexpr std::uint32_t kRate = 16000;
constexpr int32_t kNoDevice = -1;
constexpr const char* kNoDeviceText = "No displays found for capture";

struct Failure {
  int32_t code;
  std::string text;
};

class Capture {
 public:
  Capture() = default;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture() { stop(); }

  std::optional<Failure> start(system_audio_callback callback, const char* sink_description) {
    callback_ = callback;
    if (sink_description && *sink_description) wanted_ = sink_description;
    loop_ = pa_threaded_mainloop_new();
    if (!loop_ || pa_threaded_mainloop_start(loop_) < 0) return Failure{PA_ERR_INTERNAL, pa_strerror(PA_ERR_INTERNAL)};
    pa_threaded_mainloop_lock(loop_);
    auto failure = connect_locked();
    pa_threaded_mainloop_unlock(loop_);
    if (failure) return failure;
    logged_format_ = false;
    std::printf("[SystemAudioCapture] Stream started successfully\n");
    std::fflush(stdout);
    return std::nullopt;
  }

  // Idempotent; once it returns no callback call is running or will begin,
  // since calls run under the loop's lock.
  void stop() {
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    callback_ = nullptr;
    if (stream_) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      if (pa_stream_disconnect(stream_) < 0) {
        std::printf("[SystemAudioCapture] Failed to stop capture: %s\n", pa_strerror(pa_context_errno(context_)));
        std::fflush(stdout);
      }
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }

 private:
  Failure context_failure() const {
    int code = context_ ? pa_context_errno(context_) : PA_ERR_UNKNOWN;
    if (code == PA_OK) code = PA_ERR_UNKNOWN;  // a failure never reads as success
    return Failure{code, pa_strerror(code)};
  }

  std::optional<Failure> connect_locked() {
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Vellacor system audio");
    if (!context_) return Failure{PA_ERR_INTERNAL, pa_strerror(PA_ERR_INTERNAL)};
    pa_context_set_state_callback(context_, &Capture::on_context_state, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return context_failure();
    for (;;) {
      auto state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return context_failure();
      pa_threaded_mainloop_wait(loop_);
    }

    std::optional<std::string> monitor;
    if (!wanted_.empty()) {
      monitor = monitor_of_locked(wanted_);
      if (!monitor) return context_failure();
      if (monitor->empty()) {
        // The device was chosen once and has gone (unplugged, renamed): what
        // plays now is on the default device.
        std::printf("[SystemAudioCapture] Output device '%s' not found, using the default device\n", wanted_.c_str());
        std::fflush(stdout);
      }
    }
    if (!monitor || monitor->empty()) monitor = default_monitor_locked();
    if (!monitor) return context_failure();
    if (monitor->empty()) return Failure{kNoDevice, kNoDeviceText};

    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kRate, 1};
    stream_ = pa_stream_new(context_, "System audio", &spec, nullptr);
    if (!stream_) return context_failure();
    pa_stream_set_state_callback(stream_, &Capture::on_stream_state, this);
    pa_stream_set_read_callback(stream_, &Capture::on_read, this);
    // About a tenth of a second per block keeps the latency low without
    // waking the loop for every few samples.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = kRate / 10 * sizeof(float);
    if (pa_stream_connect_record(stream_, monitor->c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
      return context_failure();
    for (;;) {
      auto state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return context_failure();
      pa_threaded_mainloop_wait(loop_);
    }
    return std::nullopt;
  }

  // The monitor source of the default sink; the empty text when the server
  // has no default sink, nullopt when a query failed.
  std::optional<std::string> default_monitor_locked() {
    struct Query {
      pa_threaded_mainloop* loop;
      bool done = false;
      bool found = false;
      std::string text;
    };
    Query server{loop_};
    auto* op = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* user) {
          auto* q = static_cast<Query*>(user);
          if (info && info->default_sink_name) q->text = info->default_sink_name;
          q->done = true;
          pa_threaded_mainloop_signal(q->loop, 0);
        },
        &server);
    if (!op || !wait_locked(op, server.done)) return std::nullopt;
    if (server.text.empty()) return std::string{};

    Query sink{loop_};
    op = pa_context_get_sink_info_by_name(
        context_, server.text.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* user) {
          auto* q = static_cast<Query*>(user);
          if (eol == 0 && info) {
            if (info->monitor_source_name) q->text = info->monitor_source_name;
            q->found = true;
            return;
          }
          q->done = true;
          pa_threaded_mainloop_signal(q->loop, 0);
        },
        &sink);
    if (!op || !wait_locked(op, sink.done)) return std::nullopt;
    // A default sink that has gone away leaves nothing to capture.
    return sink.found ? sink.text : std::string{};
  }

  // The monitor source of the sink with this description; the empty text when
  // no sink has it, nullopt when the query failed.
  std::optional<std::string> monitor_of_locked(const std::string& description) {
    struct Query {
      pa_threaded_mainloop* loop;
      const std::string& wanted;
      bool done = false;
      std::string text;
    };
    Query q{loop_, description};
    auto* op = pa_context_get_sink_info_list(
        context_,
        [](pa_context*, const pa_sink_info* info, int eol, void* user) {
          auto* q = static_cast<Query*>(user);
          if (eol == 0 && info) {
            if (q->text.empty() && info->description && info->monitor_source_name && q->wanted == info->description)
              q->text = info->monitor_source_name;
            return;
          }
          q->done = true;
          pa_threaded_mainloop_signal(q->loop, 0);
        },
        &q);
    if (!op || !wait_locked(op, q.done)) return std::nullopt;
    return q.text;
  }

  bool wait_locked(pa_operation* op, const bool& done) {
    while (!done) {
      if (pa_operation_get_state(op) == PA_OPERATION_CANCELLED ||
          !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
        pa_operation_unref(op);
        return false;
      }
      pa_threaded_mainloop_wait(loop_);
    }
    pa_operation_unref(op);
    return true;
  }

  static void on_context_state(pa_context*, void* user) {
    pa_threaded_mainloop_signal(static_cast<Capture*>(user)->loop_, 0);
  }
  static void on_stream_state(pa_stream*, void* user) {
    pa_threaded_mainloop_signal(static_cast<Capture*>(user)->loop_, 0);
  }

  static void on_read(pa_stream* s, std::size_t, void* user) {
    auto* self = static_cast<Capture*>(user);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &bytes) < 0) return;
      if (bytes == 0) return;  // nothing buffered after all
      if (data) self->deliver(s, data, bytes);  // a null pointer is a hole: skipped
      pa_stream_drop(s);
    }
  }

  void deliver(pa_stream* s, const void* data, std::size_t bytes) {
    if (!callback_) return;
    const pa_sample_spec* spec = pa_stream_get_sample_spec(s);
    if (!spec) return;
    const int channels = spec->channels;
    const int width = static_cast<int>(pa_sample_size(spec));
    auto mono = vellacor::system_audio::mix_to_mono(data, bytes, channels, width);
    if (!logged_format_) {
      std::printf("[SystemAudioCapture] format: sampleRate=%.1f channels=%d bytesPerSample=%d frames=%zu\n",
                  static_cast<double>(spec->rate), channels, width, mono.size());
      std::fflush(stdout);
      logged_format_ = true;
    }
    static const float kNothing = 0.0f;
    callback_(mono.empty() ? &kNothing : mono.data(), static_cast<int64_t>(mono.size()));
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  system_audio_callback callback_ = nullptr;
  std::string wanted_;  // description of the chosen output device; empty: the default
  bool logged_format_ = false;
};

std::unique_ptr<Capture> active_capture;
std::optional<std::string> last_error;

}  // namespace

extern "C" int32_t system_audio_start(system_audio_callback callback) {
  return system_audio_start_from(callback, nullptr);
}

extern "C" int32_t system_audio_start_from(system_audio_callback callback, const char* sink_description) {
  auto capture = std::make_unique<Capture>();
  if (auto failure = capture->start(callback, sink_description)) {
    last_error = failure->text;
    return failure->code;
  }
  // The capture it replaces is stopped with it: a dropped capture that went
  // on delivering could no longer be stopped by anyone.
  active_capture = std::move(capture);
  last_error = std::string{};
  return 0;
}

extern "C" int32_t system_audio_stop(void) {
  if (!active_capture) return -1;
  auto capture = std::move(active_capture);
  capture->stop();
  return 0;
}

extern "C" const char* system_audio_last_error(void) { return last_error ? last_error->c_str() : nullptr; }
