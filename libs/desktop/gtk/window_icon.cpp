#include "desktop/gtk/window_icon.hpp"

#include <gtk/gtk.h>

namespace vellacor::desktop::gtk {

Result set_default_window_icon(std::span<const std::uint8_t> rgba, int width, int height) {
  if (width <= 0 || height <= 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4)
    return std::unexpected(std::string("The window icon is not ") + std::to_string(width) + " x " +
                           std::to_string(height) + " RGBA pixels");
  // The pixbuf keeps its own copy: the caller's bytes need not outlive it.
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4);
  g_bytes_unref(bytes);
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
  return {};
}

}  // namespace vellacor::desktop::gtk
