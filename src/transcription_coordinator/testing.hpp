/*
 * Stands in for the coordinator where a test only needs to know what was sent to it: each
 * interface call becomes one formatted string in a mutex-guarded list, and no action or cancel
 * path runs. Every call goes through record(), which wakes wait_for(), so a test can wait for
 * events from another thread and then compare events().
 */
#pragma once
// A coordinator for tests: records what reaches it, in arrival order.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "transcription_coordinator/coordinator.hpp"

namespace vellacor::transcription_coordinator::testing {

class RecordingCoordinator : public TranscriptionCoordinator {
 public:
  void send_input(std::string binding_id, std::string shortcut_text, bool is_pressed, bool push_to_talk) override {
    record(fmt::format("input {} {} pressed={} ptt={}", binding_id, shortcut_text, is_pressed, push_to_talk));
  }
  void notify_cancel(bool recording_was_active) override {
    record(fmt::format("notify_cancel recording_was_active={}", recording_was_active));
  }
  void notify_processing_finished() override { record("processing_finished"); }
  void cancel_current_operation(const desktop::App&) override { record("cancel"); }

  // Returns a copy, so the caller can compare it while other threads go on recording.
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // True once at least `count` events have arrived.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    // Events are never removed, so `count` is a total since construction, not a number still to
    // come.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
  }

 private:
  void record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;
};

}  // namespace vellacor::transcription_coordinator::testing
