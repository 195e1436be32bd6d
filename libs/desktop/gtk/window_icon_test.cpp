// The default window icon on a real display (Xvfb): a window that sets no
// icon of its own announces it to the window manager (_NET_WM_ICON).
#include "desktop/gtk/window_icon.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

// After the test framework: the X headers define None, Bool, ...
#include <gdk/gdkx.h>

using namespace vellacor::desktop;

namespace {

std::vector<std::uint32_t> net_wm_icon(GtkWidget* window) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  std::vector<std::uint32_t> out;
  if (xcb_connection_has_error(c)) return out;
  const char name[] = "_NET_WM_ICON";
  auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
  auto xid = static_cast<xcb_window_t>(gdk_x11_window_get_xid(gtk_widget_get_window(window)));
  auto* prop = xcb_get_property_reply(c, xcb_get_property(c, 0, xid, atom->atom, XCB_ATOM_CARDINAL, 0, 1 << 16),
                                      nullptr);
  if (prop && prop->format == 32) {
    auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(prop));
    out.assign(data, data + xcb_get_property_value_length(prop) / 4);
  }
  free(prop);
  free(atom);
  xcb_disconnect(c);
  return out;
}

TEST(DefaultWindowIcon, WindowsWithoutAnIconOfTheirOwnShowIt) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // Each pixel different, so that a shifted row or swapped channels show.
  std::vector<std::uint8_t> rgba(32 * 32 * 4);
  for (int i = 0; i < 32 * 32; ++i) {
    rgba[i * 4 + 0] = static_cast<std::uint8_t>(i);
    rgba[i * 4 + 1] = static_cast<std::uint8_t>(i / 32 * 8);
    rgba[i * 4 + 2] = static_cast<std::uint8_t>(255 - i % 32);
    rgba[i * 4 + 3] = 255;
  }
  EXPECT_FALSE(gtk::set_default_window_icon(std::span(rgba).first(100), 32, 32).has_value());
  ASSERT_TRUE(gtk::set_default_window_icon(rgba, 32, 32).has_value());
  std::ranges::fill(rgba, 0);  // the icon keeps a copy

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_realize(window);
  auto icon = net_wm_icon(window);
  ASSERT_GE(icon.size(), 2u + 32 * 32);
  EXPECT_EQ(icon[0], 32u);
  EXPECT_EQ(icon[1], 32u);
  for (int i : {0, 1, 33, 500, 1023}) {
    const std::uint32_t argb = 0xff000000u | static_cast<std::uint8_t>(i) << 16 |
                               static_cast<std::uint8_t>(i / 32 * 8) << 8 | static_cast<std::uint8_t>(255 - i % 32);
    EXPECT_EQ(icon[2 + i], argb) << "pixel " << i;
  }
  gtk_widget_destroy(window);
}

}  // namespace
