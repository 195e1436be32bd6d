#include "managers/meeting/system_audio_source.hpp"

#include <mutex>
#include <optional>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "system_audio_capture/system_audio_capture.h"

namespace vellacor::managers::meeting {

namespace {

// Exists from program start; it holds the channel's only sender, so emptying
// it closes the channel for the consumer.
struct SenderSlot {
  std::mutex mutex;
  std::optional<core::Sender<SampleBuffer>> sender;
};

SenderSlot& slot() {
  static SenderSlot s;  // never destroyed before the capture threads end
  return s;
}

void empty_slot() {
  std::optional<core::Sender<SampleBuffer>> dropped;
  {
    std::lock_guard lock(slot().mutex);
    dropped.swap(slot().sender);
  }
}

}  // namespace

std::string system_audio_start_failure(std::int32_t code, const char* last_error) {
  return "system_audio_start failed (code " + std::to_string(code) +
         "): " + (last_error ? core::to_valid_utf8(last_error) : std::string{});
}

std::expected<void, std::string> start_system_audio_capture(core::Sender<SampleBuffer> samples,
                                                           const std::optional<std::string>& device) {
  {
    std::lock_guard lock(slot().mutex);
    slot().sender = std::move(samples);
  }
  // Not under the lock: the module's delivery thread takes it for every block.
  const std::int32_t code = system_audio_start_from(&system_audio_sample_callback, device ? device->c_str() : nullptr);
  if (code == 0) return {};
  empty_slot();
  return std::unexpected(system_audio_start_failure(code, system_audio_last_error()));
}

void stop_system_audio_capture() {
  (void)system_audio_stop();
  empty_slot();
}

extern "C" void system_audio_sample_callback(const float* samples, std::int64_t count) {
  std::lock_guard lock(slot().mutex);
  if (!slot().sender) return;
  SampleBuffer buffer(count > 0 ? samples : nullptr, count > 0 ? samples + count : nullptr);
  // Never waits: a slow consumer loses blocks instead of holding up capture.
  (void)slot().sender->try_send(std::move(buffer));
}

void meeting_system_audio_io_thread(core::Receiver<StopSignal> stop) {
  (void)stop.recv();
  stop_system_audio_capture();
  log::debug(kLogTarget, "System audio IO thread exiting");
}

}  // namespace vellacor::managers::meeting
