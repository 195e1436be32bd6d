#pragma once
// Test helper: a small X application with a mapped top-level window that can
// be made the active window and can own the PRIMARY selection, serving it as
// UTF8_STRING or only as STRING, in one piece or incrementally (INCR), or
// not answering at all.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct xcb_connection_t;

namespace vellacor::chat_overlay::test_support {

struct OwnedSelection {
  std::string bytes;
  bool offer_utf8 = true;       // false: only STRING (Latin-1) is served
  bool answer = true;           // false: requests are never answered
  std::size_t incr_chunk = 0;   // > 0: larger selections go incrementally in chunks of this size
};

class SelectionOwner {
 public:
  // Opens $DISPLAY and maps a window. `pid` is written as its _NET_WM_PID.
  explicit SelectionOwner(std::optional<std::uint32_t> pid = std::nullopt);
  ~SelectionOwner();
  SelectionOwner(const SelectionOwner&) = delete;
  SelectionOwner& operator=(const SelectionOwner&) = delete;

  // Empty when the last step worked.
  const std::string& error() const { return error_; }
  std::uint32_t window() const { return window_; }

  // Makes the window the active one (through the window manager when there
  // is one, else the input focus) and waits until it is. False on failure.
  bool activate();
  void own(OwnedSelection selection);
  // How many conversion requests arrived.
  int requests() const { return requests_.load(); }
  // Whether the last incremental transfer was sent to its end.
  bool incremental_done() const { return incr_done_.load(); }

 private:
  void run();
  bool is_active();

  xcb_connection_t* c_ = nullptr;
  std::uint32_t root_ = 0, window_ = 0;
  std::uint32_t net_active_ = 0, utf8_ = 0, incr_ = 0, targets_ = 0;
  std::string error_;
  std::mutex mutex_;
  OwnedSelection selection_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<bool> incr_done_{false};
  std::thread thread_;
};

}  // namespace vellacor::chat_overlay::test_support
