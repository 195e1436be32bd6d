#include <gtest/gtest.h>
// Xlib defines macros (None, Bool) that clash with gtest: include it last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

TEST(X11Smoke, DisplayAnswersWithXTest) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr) << "no X display; scripts/test starts Xvfb";
  int ev, err, major, minor;
  EXPECT_TRUE(XTestQueryExtension(d, &ev, &err, &major, &minor));
  EXPECT_GT(DisplayWidth(d, DefaultScreen(d)), 0);
  XCloseDisplay(d);
}
