#pragma once
// Test helper: a small X application that holds the keyboard focus and writes
// down every key that reaches it, read with the keymap as it is when the key
// arrives (as any X client does). Like an editor or a terminal, it pastes the
// CLIPBOARD on Ctrl+V, Ctrl+Shift+V and Shift+Insert, and it can own the
// clipboard itself (what another application copied).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct xcb_connection_t;

namespace vellacor::clipboard::test_support {

struct ReceivedPaste {
  std::string chord;  // "ctrl+v", "ctrl+shift+v", "shift+insert"
  std::string text;

  bool operator==(const ReceivedPaste&) const = default;
};

class KeyRecorder {
 public:
  // Opens $DISPLAY, maps a window and gives it the input focus.
  KeyRecorder();
  ~KeyRecorder();
  KeyRecorder(const KeyRecorder&) = delete;
  KeyRecorder& operator=(const KeyRecorder&) = delete;

  // Empty when the window holds the focus.
  const std::string& error() const { return error_; }

  // Every key event in order: "+" for a press, "-" for a release, then the
  // key's first-level symbol name ("+Control_L", "+v", "-v", "-Control_L").
  std::vector<std::string> events() const;
  // The characters typed: presses without Control, Alt or Super, Return as
  // a line break.
  std::string typed() const;
  std::vector<ReceivedPaste> pastes() const;
  void clear();

  // Waits until `pred` holds for this recorder (checked after every event).
  template <typename Pred>
  bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      lock.unlock();
      bool ok = pred();
      lock.lock();
      return ok;
    });
  }

  // The clipboard as this application sees it; nothing when it is empty.
  std::optional<std::string> read_clipboard(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Takes the clipboard with `text`, served by this application.
  void own_clipboard(const std::string& text);
  // Gives the clipboard up with no new owner.
  void release_clipboard();
  // After each paste it received, takes the clipboard with this text: the
  // user copying something while a paste is still going on.
  void copy_after_paste(std::optional<std::string> text);

  // Names of the keys that are down now.
  std::vector<std::string> keys_down();

  // The whole keymap, for comparing before and after.
  std::vector<std::uint32_t> keymap();
  // Takes the symbol off every key that gives it at the first level, until
  // the recorder ends or restore_keymap().
  void remove_key(std::uint32_t keysym);
  void restore_keymap();

  bool caps_lock();
  void set_caps_lock(bool locked);

 private:
  void run();
  void handle(void* event);
  void refresh_keymap();
  std::uint32_t sym(std::uint8_t keycode, int column) const;
  std::string name(std::uint8_t keycode) const;
  void answer_request(void* request);
  std::optional<std::string> take_property(std::uint32_t property);
  void notify();

  xcb_connection_t* c_ = nullptr;
  xcb_connection_t* xkb_ = nullptr;
  std::uint32_t window_ = 0;
  std::uint32_t clipboard_ = 0, utf8_ = 0, targets_ = 0, text_atom_ = 0, paste_prop_ = 0, read_prop_ = 0;
  std::string error_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Event thread's view of the keymap.
  std::uint8_t min_ = 0, max_ = 0;
  int per_ = 0;
  std::vector<std::uint32_t> syms_;
  std::vector<std::string> events_;
  std::string typed_;
  std::vector<ReceivedPaste> pastes_;
  std::deque<std::string> pending_chords_;
  std::optional<std::string> copy_after_paste_;
  std::optional<std::string> owned_text_;
  std::optional<std::optional<std::string>> read_result_;
  bool mapped_ = false;
  std::map<std::uint8_t, std::vector<std::uint32_t>> removed_;

  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vellacor::clipboard::test_support
