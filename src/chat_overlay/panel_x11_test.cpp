// The chat toggle on the real GTK backend under the test display's window
// manager: the panel opens with the keyboard focus and the text selected in a
// real X client, and a refresh while the panel has the focus still reads that
// client's selection.
#include <gtest/gtest.h>

#include "chat_overlay/selection_reader.hpp"
#include "chat_overlay/state.hpp"
#include "chat_overlay/testing/selection_owner.hpp"
#include "desktop/gtk/gtk_testing.hpp"
#include "desktop/gtk/x11_probe.hpp"
#include "settings/testing.hpp"

namespace vellacor::chat_overlay {
namespace {

using desktop::test_support::wait_until;

TEST(ChatPanelX11, ToggleShowsTheFocusedPanelWithTheSelectionOfTheClientInFront) {
  settings::test_support::ScopedSettingsStore store;
  desktop::test_support::GtkApp h;
  ASSERT_EQ(h.error(), "") << "no X display; scripts/test starts Xvfb";
  desktop::test_support::X11Probe probe;
  ASSERT_TRUE(probe.ok());
  auto app = h.app();
  app.manage(std::make_shared<ChatSelectedTextState>());
  app.manage(std::make_shared<ChatVoiceState>());
  auto reader = std::make_shared<SelectionReader>();
  app.manage(std::make_shared<SelectedTextSource>(SelectedTextSource{[reader] { return reader->read(); }}));

  desktop::WindowConfig c;
  c.label = kChatOverlayLabel;
  c.title = "Chat";
  c.size = {380, 520};
  c.visible = false;
  c.decorations = false;
  c.panel = true;
  c.panel_accepts_keyboard = true;
  ASSERT_TRUE(app.create_window(c));

  test_support::SelectionOwner editor;
  editor.own({"text selected in the editor"});
  ASSERT_TRUE(editor.error().empty()) << editor.error();
  ASSERT_TRUE(editor.activate()) << editor.error();

  toggle_chat_overlay_window(app);
  auto id = h.on_main([&] { return h.backend().x11_window(kChatOverlayLabel); });
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(wait_until([&] { return probe.has_focus(*id); })) << "the panel never took the keyboard";
  EXPECT_EQ(read_chat_selected_text(app), std::optional<std::string>("text selected in the editor"));
  auto monitor = cursor_monitor(app);
  ASSERT_TRUE(monitor.has_value());
  auto g = probe.geometry(*id);
  ASSERT_TRUE(g.has_value());
  EXPECT_GE(g->x, monitor->position.x);
  EXPECT_LE(g->x + g->width, monitor->position.x + monitor->size.width);

  // The page refreshes while our panel is in front: the editor still counts.
  EXPECT_EQ(capture_selected_text_for_chat(app, false), std::optional<std::string>("text selected in the editor"));

  toggle_chat_overlay_window(app);
  EXPECT_TRUE(wait_until([&] { return !probe.viewable(*id); }));
  h.stop();
}

}  // namespace
}  // namespace vellacor::chat_overlay
