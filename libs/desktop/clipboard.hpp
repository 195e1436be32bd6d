#pragma once
// How clipboard requests describe their failures; a backend's clipboard
// error text is one of these.
#include <string>
#include <string_view>

namespace vellacor::desktop {

enum class ClipboardFailure {
  content_not_available,    // nothing there, or not as text
  clipboard_not_supported,  // no such clipboard on this system (no display)
  clipboard_occupied,       // held by another program
  conversion_failure,       // the text could not be converted
  unknown,
};

inline std::string describe_clipboard_failure(ClipboardFailure failure, std::string_view system_text = {}) {
  switch (failure) {
    case ClipboardFailure::content_not_available:
      return "The clipboard contents were not available in the requested format or the clipboard is empty.";
    case ClipboardFailure::clipboard_not_supported:
      return "The selected clipboard is not supported with the current system configuration.";
    case ClipboardFailure::clipboard_occupied:
      return "The native clipboard is not accessible due to being held by another party.";
    case ClipboardFailure::conversion_failure:
      return "The image or the text that was about the be transferred to/from the clipboard could not be converted "
             "to the appropriate format.";
    case ClipboardFailure::unknown: break;
  }
  return "Unknown error while interacting with the clipboard: " + std::string(system_text);
}

}  // namespace vellacor::desktop
