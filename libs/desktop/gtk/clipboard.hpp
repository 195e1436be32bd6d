#pragma once
// The system clipboard (the CLIPBOARD selection of the default display) as
// plain UTF-8 text, for the GTK backend's clipboard requests.
//
// Main thread only (the thread that runs the GTK main loop): once written,
// the text is served to other programs from that loop while we own the
// selection. Errors are the texts of describe_clipboard_failure().
#include <string>

#include "desktop/types.hpp"

namespace vellacor::desktop::gtk {

Result clipboard_write_text(const std::string& text);
// Waits (running the main loop) for the owner's answer.
Expected<std::string> clipboard_read_text();

}  // namespace vellacor::desktop::gtk
