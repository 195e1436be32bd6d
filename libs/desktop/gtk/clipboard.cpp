/*
 * Copies UTF-8 text to and from the desktop clipboard through GTK, looking the clipboard up anew
 * for each call and turning every failure into a described error.
 */
#include "desktop/gtk/clipboard.hpp"

#include <gtk/gtk.h>

#include "desktop/clipboard.hpp"

namespace vellacor::desktop::gtk {

namespace {
// Null without a default display; both callers report that as an unsupported clipboard.
GtkClipboard* system_clipboard() {
  GdkDisplay* display = gdk_display_get_default();
  return display ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr;
}
}  // namespace

Result clipboard_write_text(const std::string& text) {
  GtkClipboard* cb = system_clipboard();
  if (!cb) return std::unexpected(describe_clipboard_failure(ClipboardFailure::clipboard_not_supported));
  // GTK would pass invalid UTF-8 on as garbage; refuse it instead.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    return std::unexpected(describe_clipboard_failure(ClipboardFailure::conversion_failure));
  gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
  return {};
}

Expected<std::string> clipboard_read_text() {
  GtkClipboard* cb = system_clipboard();
  if (!cb) return std::unexpected(describe_clipboard_failure(ClipboardFailure::clipboard_not_supported));
  // Null when the clipboard is empty or its content cannot be had as text. Otherwise the string is
  // ours and must go back through g_free.
  gchar* text = gtk_clipboard_wait_for_text(cb);
  if (!text) return std::unexpected(describe_clipboard_failure(ClipboardFailure::content_not_available));
  std::string out(text);
  g_free(text);
  return out;
}

}  // namespace vellacor::desktop::gtk
