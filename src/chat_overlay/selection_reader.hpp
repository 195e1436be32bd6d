#pragma once
// Reads the text selected in the frontmost application: the X11 PRIMARY
// selection, taken only when its owner belongs to the application whose
// window is active (_NET_ACTIVE_WINDOW, else the input focus). No keystroke
// is ever synthesised: a copy shortcut would interrupt programs in a terminal
// and overwrite whatever the user keeps on the clipboard.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace vellacor::chat_overlay {

struct SelectionReaderOptions {
  // The whole read, including the owner's answer and an incremental transfer.
  std::chrono::milliseconds time_limit{1000};
  // Bytes kept of a selection; the rest is dropped at a character boundary.
  std::size_t max_bytes = 1 << 20;
  // Windows whose _NET_WM_PID is this process are ours and never the frontmost
  // application: while the chat panel has the focus, the last foreign active
  // window stands in for it.
  pid_t own_pid = 0;  // 0: this process
};

class SelectionReader {
 public:
  explicit SelectionReader(SelectionReaderOptions options = {});

  // The selected text (possibly empty), or an error text. Any thread; reads
  // are serialised.
  std::expected<std::string, std::string> read();

 private:
  SelectionReaderOptions options_;
  std::mutex mutex_;
  std::uint32_t last_foreign_window_ = 0;
};

// Valid UTF-8 with every malformed sequence replaced by U+FFFD, cut to at
// most `max_bytes` at a character boundary.
std::string sanitize_utf8(std::string_view bytes, std::size_t max_bytes);
// ISO 8859-1 bytes (the STRING target) as UTF-8, at most `max_bytes`.
std::string latin1_to_utf8(std::string_view bytes, std::size_t max_bytes);

}  // namespace vellacor::chat_overlay
