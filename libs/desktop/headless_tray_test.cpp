// The tray requests of the desktop API on the headless backend: what reaches
// the backend, and how clicks come back to the handler.
#include <gtest/gtest.h>

#include <atomic>

#include "desktop/testing.hpp"

using namespace vellacor::desktop;
using test_support::HeadlessApp;

namespace {

// The separator is an entry of its own, which is why the log below reads "3 items" for two
// clickable ones.
std::vector<MenuItem> two_items() {
  return {MenuItem{.id = "open", .label = "Open"}, MenuItem::separator(),
          MenuItem{.id = "quit", .label = "Quit", .accelerator = "Ctrl+Q"}};
}

}  // namespace

TEST(DesktopTray, RequestsReachTheBackendAndClicksReachTheHandlerOnTheMainThread) {
  HeadlessApp h;
  App app = h.app();
  std::vector<std::string> clicks;
  std::atomic<bool> on_main{false};
  ASSERT_TRUE(app.create_tray({"vellacor", "/icons/a.png"}, [&](const App& a, const std::string& id) {
    on_main = a.is_main_thread();
    clicks.push_back(id);
  }));
  ASSERT_TRUE(app.set_tray_menu(two_items()));
  ASSERT_TRUE(app.set_tray_icon("/icons/b.png"));
  ASSERT_TRUE(app.set_tray_visible(false));

  auto tray = h.backend().tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->config, (TrayConfig{"vellacor", "/icons/b.png"}));
  EXPECT_EQ(tray->menu, two_items());
  EXPECT_FALSE(tray->visible);
  // Compares the whole log, so an unexpected extra request would fail the test as well.
  EXPECT_EQ(h.backend().requests(),
            (std::vector<std::string>{"create_tray /icons/a.png", "set_tray_menu 3 items",
                                      "set_tray_icon /icons/b.png", "set_tray_visible false"}));

  // get() returns once the handler has run, so `clicks` can be read afterwards without a lock.
  h.backend().click_menu("quit").get();
  h.backend().click_menu("not-in-menu").get();
  EXPECT_EQ(clicks, (std::vector<std::string>{"quit", "not-in-menu"}));
  EXPECT_TRUE(on_main);
}

TEST(DesktopTray, RefusedIconKeepsNoHandlerAndLaterRequestsFail) {
  HeadlessApp h;
  App app = h.app();
  int clicks = 0;
  // Matches the coming line "create_tray /icons/a.png" by its prefix and is used up by it.
  h.backend().fail_next("create_tray", "no tray here");
  auto r = app.create_tray({"vellacor", "/icons/a.png"}, [&](const App&, const std::string&) { ++clicks; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no tray here");
  // The click is still delivered and completes; the count of zero shows that the handler of the
  // refused icon was not kept.
  h.backend().click_menu("quit").get();
  EXPECT_EQ(clicks, 0);
  // The planned failure returned before any tray was stored, so these requests have nothing to
  // change.
  EXPECT_FALSE(app.set_tray_menu(two_items()));
  EXPECT_FALSE(app.set_tray_visible(true));
  EXPECT_FALSE(h.backend().tray());
}

TEST(DesktopTray, SecondIconIsRefusedAndTheFirstHandlerStays) {
  HeadlessApp h;
  App app = h.app();
  std::string got;
  ASSERT_TRUE(app.create_tray({"vellacor", "/a.png"}, [&](const App&, const std::string& id) { got = "first " + id; }));
  // No planned failure is needed here: the headless backend itself turns down a tray while it
  // holds one.
  EXPECT_FALSE(app.create_tray({"vellacor", "/b.png"}, [&](const App&, const std::string& id) { got = "second " + id; }));
  h.backend().click_menu("x").get();
  EXPECT_EQ(got, "first x");
  EXPECT_EQ(h.backend().tray()->config.icon, "/a.png");
}
