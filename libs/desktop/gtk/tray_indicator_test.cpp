// The tray indicator on a real X display (Xvfb) with no status-notifier host
// running: it is created all the same, carries the menu it is given, and
// reports activated items by id.
#include "desktop/gtk/tray_indicator.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <cstdlib>

namespace fs = std::filesystem;
using namespace vellacor::desktop;

namespace {

// Gives each test an initialised GTK and a temporary directory holding one small PNG. A skipped
// test leaves dir_ empty, which keeps TearDown from removing anything.
class TrayIndicatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test starts Xvfb)";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    std::string tmpl = (fs::temp_directory_path() / "vel-indicator-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so it needs the writable string built above.
    dir_ = ::mkdtemp(tmpl.data());
    icon_ = dir_ / "tray_idle.png";
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
    gdk_pixbuf_fill(pixbuf, 0xffffffff);
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, icon_.c_str(), "png", nullptr, nullptr));
    g_object_unref(pixbuf);
  }
  void TearDown() override {
    // Runs after the test body has destroyed its indicator, so work queued by that teardown gets a
    // turn before the icon directory disappears.
    pump();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // Lets the library finish what it queued (D-Bus registration attempts,
  // the fallback icon).
  static void pump() {
    // Passing FALSE keeps an iteration from blocking. The loop ends when nothing is ready, and the
    // limit of 50 stops a source that is always ready from holding up the test.
    for (int i = 0; i < 50 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
  }

  fs::path dir_;
  fs::path icon_;
};

}  // namespace

TEST_F(TrayIndicatorTest, BuildsWithoutHostAndReportsClicksById) {
  // Declared before the indicator, whose callback refers to it, so it is destroyed later.
  std::vector<std::string> clicks;
  auto made = gtk::make_tray_indicator({"vellacor-test", icon_}, [&](const std::string& id) { clicks.push_back(id); });
  ASSERT_TRUE(made) << made.error();
  auto& tray = **made;
  pump();

  // Covers a disabled item, separators, a punctuation shortcut, a letter shortcut and a checked
  // item in one menu.
  std::vector<MenuItem> menu = {
      MenuItem{.id = "version", .label = "Vellacor v0.1.1", .enabled = false},
      MenuItem::separator(),
      MenuItem{.id = "settings", .label = "Settings...", .accelerator = "Ctrl+,"},
      MenuItem{.id = "mic", .label = "Mic", .checked = true},
      MenuItem::separator(),
      MenuItem{.id = "quit", .label = "Quit", .accelerator = "Ctrl+Q"},
  };
  ASSERT_TRUE(tray.set_menu(menu));
  EXPECT_EQ(tray.describe_menu(), (std::vector<std::string>{
                                      "Vellacor v0.1.1|disabled|-|",
                                      "---",
                                      "Settings...|enabled|-|<Primary>comma",
                                      "Mic|enabled|checked|",
                                      "---",
                                      "Quit|enabled|-|<Primary>q",
                                  }));
  EXPECT_TRUE(clicks.empty()) << "building a menu must not report clicks";

  // Activation runs the callback synchronously, so the clicks can be compared without pumping the
  // main loop.
  EXPECT_TRUE(tray.activate("quit"));
  EXPECT_TRUE(tray.activate("settings"));
  EXPECT_FALSE(tray.activate("nope"));
  EXPECT_EQ(clicks, (std::vector<std::string>{"quit", "settings"}));

  // A rebuilt menu replaces the old one whole; the old ids are gone.
  ASSERT_TRUE(tray.set_menu({MenuItem{.id = "open_app", .label = "App öffnen"}}));
  // A single plain item leaves the accelerator field empty, hence the trailing bar.
  EXPECT_EQ(tray.describe_menu(), std::vector<std::string>{"App öffnen|enabled|-|"});
  EXPECT_FALSE(tray.activate("quit"));
  EXPECT_TRUE(tray.activate("open_app"));
  EXPECT_EQ(clicks.back(), "open_app");

  EXPECT_TRUE(tray.set_visible(false));
  EXPECT_TRUE(tray.set_visible(true));
  // No such file was written. The call still succeeds because only the form of the path is
  // checked.
  EXPECT_TRUE(tray.set_icon(dir_ / "tray_idle_dark.png"));
  pump();
}

// A relative path must fail during creation, and unsuitable paths must also fail on a live
// indicator. The empty callback shows that a handler is optional.
TEST_F(TrayIndicatorTest, RefusesIconsItCannotHandToAHost) {
  auto relative = gtk::make_tray_indicator({"vellacor-test", "tray_idle.png"}, {});
  ASSERT_FALSE(relative);
  EXPECT_NE(relative.error().find("absolute"), std::string::npos);

  auto made = gtk::make_tray_indicator({"vellacor-test", icon_}, {});
  ASSERT_TRUE(made) << made.error();
  EXPECT_FALSE((*made)->set_icon(dir_ / "icon.svg"));
  // An empty path is not absolute, so it fails the same check as a relative one.
  EXPECT_FALSE((*made)->set_icon(""));
}
