/*
 * Plays a meeting manager by keeping two activity flags, two optional start errors and a log of
 * calls, all guarded by one mutex. A start or stop logs itself, changes its flag under the lock
 * and emits the state event after letting the lock go. Tests set errors, flags or the hold
 * beforehand and read the call log afterwards.
 */
#pragma once
// A stand-in behind the meeting-mode interface the tray calls, for tests: a
// meeting manager whose starts succeed or fail as told, and whose stops can be
// held until the test lets them go.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "managers/meeting/meeting_manager.hpp"

namespace vellacor::tray::testing {

class ScriptedMeetingManager : public managers::meeting::MeetingManager {
 public:
  bool is_mic_active() const override {
    std::lock_guard lock(mutex_);
    return mic_;
  }
  bool is_system_audio_active() const override {
    std::lock_guard lock(mutex_);
    return system_audio_;
  }
  std::expected<void, std::string> start_meeting_mic(const desktop::App& app,
                                                     std::optional<std::string> language) override {
    {
      std::lock_guard lock(mutex_);
      // Logged before the error check, so a start that is told to fail still shows up in calls().
      // The language is added when given: "de" gives "start_mic de".
      calls_.push_back(language ? "start_mic " + *language : "start_mic");
      if (mic_error_) return std::unexpected(*mic_error_);
      mic_ = true;
    }
    // Emitted outside the lock: is_system_audio_active() takes the same non-recursive mutex, and
    // so does a listener that asks for the state while handling the event.
    app.emit("meeting-state-changed", {{"micActive", true}, {"systemAudioActive", is_system_audio_active()}});
    return {};
  }
  std::expected<void, std::string> start_meeting_system_audio(const desktop::App& app) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back("start_system_audio");
      if (system_audio_error_) return std::unexpected(*system_audio_error_);
      system_audio_ = true;
    }
    app.emit("meeting-state-changed", {{"micActive", is_mic_active()}, {"systemAudioActive", true}});
    return {};
  }
  void stop_meeting_mic(const desktop::App& app) override {
    {
      std::unique_lock lock(mutex_);
      calls_.push_back("stop_mic");
      // Waiting releases the mutex, so state queries and hold_stops() still get through. Until the
      // release the call is already logged but mic_ keeps its old value.
      released_.wait(lock, [&] { return !hold_stops_; });
      mic_ = false;
    }
    app.emit("meeting-state-changed", {{"micActive", false}, {"systemAudioActive", is_system_audio_active()}});
  }
  void stop_meeting_system_audio(const desktop::App& app) override {
    {
      std::unique_lock lock(mutex_);
      calls_.push_back("stop_system_audio");
      released_.wait(lock, [&] { return !hold_stops_; });
      system_audio_ = false;
    }
    app.emit("meeting-state-changed", {{"micActive", is_mic_active()}, {"systemAudioActive", false}});
  }

  std::optional<std::int64_t> current_session_id() const override { return std::nullopt; }
  void shutdown(std::chrono::milliseconds) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("shutdown");
    // Clears both flags without an event and without waiting for a hold.
    mic_ = system_audio_ = false;
  }

  // Test controls.
  // While held, a stop blocks like one that waits for its last segments.
  void hold_stops(bool hold) {
    {
      std::lock_guard lock(mutex_);
      hold_stops_ = hold;
    }
    // Both kinds of stop wait on this one condition, so all waiters are woken. After
    // hold_stops(true) a woken stop finds the flag set and goes back to waiting.
    released_.notify_all();
  }
  // Leaves hold_stops_ as it is; a held stop is let go only through hold_stops(false).
  void reset() {
    std::lock_guard lock(mutex_);
    mic_ = system_audio_ = false;
    mic_error_.reset();
    system_audio_error_.reset();
    calls_.clear();
  }
  // Sets the flags silently: no event and no log entry, so a menu changes only when the test
  // rebuilds it.
  void set_active(bool mic, bool system_audio) {
    std::lock_guard lock(mutex_);
    mic_ = mic;
    system_audio_ = system_audio;
  }
  // An empty optional lets that source start normally, so one source can fail while the other
  // works.
  void fail_starts(std::optional<std::string> mic_error, std::optional<std::string> system_audio_error) {
    std::lock_guard lock(mutex_);
    mic_error_ = std::move(mic_error);
    system_audio_error_ = std::move(system_audio_error);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // Mutable because the const queries lock it too.
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool hold_stops_ = false;
  bool mic_ = false;
  bool system_audio_ = false;
  std::optional<std::string> mic_error_;
  std::optional<std::string> system_audio_error_;
  std::vector<std::string> calls_;
};

}  // namespace vellacor::tray::testing
