// The main window leaving the screen on the real GTK backend under the test
// display's window manager. The test services' session bus has no
// status-notifier host, as on a desktop without a tray: a hidden window could
// only come back through a second launch, so it is minimised and keeps its
// task-bar entry.
#include <gtest/gtest.h>

#include "chat_overlay/state.hpp"
#include "desktop/gtk/gtk_testing.hpp"
#include "desktop/gtk/x11_probe.hpp"
#include "lib/main_window.hpp"
#include "settings/testing.hpp"

namespace vellacor::lib {
namespace {

using desktop::test_support::wait_until;

TEST(MainWindowX11, WithoutATrayHostCloseAndTheChatPanelMinimiseInsteadOfHiding) {
  settings::test_support::ScopedSettingsStore store;
  desktop::test_support::GtkApp h([](desktop::AppBuilder& b) {
    b.on_window_event([](desktop::Window& w, const desktop::WindowEvent& e) { handle_window_event(w, e); });
  });
  ASSERT_EQ(h.error(), "") << "no X display; scripts/test starts Xvfb";
  desktop::test_support::X11Probe probe;
  ASSERT_TRUE(probe.ok());
  auto app = h.app();
  ASSERT_FALSE(app.tray_host_present()) << "a status-notifier host answers on this session bus";

  desktop::WindowConfig c;
  c.label = "main";
  c.title = "Vellacor";
  c.size = {480, 320};
  c.visible = true;
  ASSERT_TRUE(app.create_window(c));
  auto id = h.on_main([&] { return h.backend().x11_window("main"); });
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(wait_until([&] { return probe.viewable(*id); }));

  auto minimised = [&] { return probe.net_wm_state(*id).contains("_NET_WM_STATE_HIDDEN"); };
  // Closed by the user, as the window manager's close button does.
  probe.request_close(*id);
  EXPECT_TRUE(wait_until(minimised)) << "the closed window was not minimised";
  EXPECT_FALSE(probe.net_wm_state(*id).contains("_NET_WM_STATE_SKIP_TASKBAR")) << "it left the task bar";
  EXPECT_EQ(app.activation_policy(), desktop::ActivationPolicy::regular);

  show_main_window(app);
  ASSERT_TRUE(wait_until([&] { return probe.viewable(*id) && !minimised(); })) << "not brought back";

  // The step a dictation start and the chat panel take.
  chat_overlay::hide_main_window_to_accessory(app);
  EXPECT_TRUE(wait_until(minimised)) << "the window went away without a way back";
  EXPECT_FALSE(probe.net_wm_state(*id).contains("_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_EQ(app.activation_policy(), desktop::ActivationPolicy::regular);
}

}  // namespace
}  // namespace vellacor::lib
