// The chat shortcut's cost on a real display (Xvfb with a window manager):
// from the toggle to the panel holding the keyboard focus with the selected
// text read. The selection owner is an in-process test client that answers
// at once, so its own answer time adds next to nothing.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "chat_overlay/selection_reader.hpp"
#include "chat_overlay/state.hpp"
#include "chat_overlay/testing/selection_owner.hpp"
#include "desktop/gtk/gtk_testing.hpp"
#include "desktop/gtk/x11_probe.hpp"
#include "settings/testing.hpp"

namespace {

using namespace vellacor;

void BM_SelectionRead(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) return state.SkipWithError("no X display");
  chat_overlay::test_support::SelectionOwner editor;
  editor.own({std::string(static_cast<std::size_t>(state.range(0)), 'x'), true, true, 64 * 1024});
  if (!editor.activate()) return state.SkipWithError("the test client did not become active");
  chat_overlay::SelectionReader reader;
  for (auto _ : state) {
    auto text = reader.read();
    if (!text) return state.SkipWithError(text.error().c_str());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SelectionRead)->Arg(100)->Arg(256 * 1024)->Unit(benchmark::kMicrosecond);

void BM_ToggleToFocusedPanel(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) return state.SkipWithError("no X display");
  settings::test_support::ScopedSettingsStore store;
  desktop::test_support::GtkApp h;
  if (!h.error().empty()) return state.SkipWithError(h.error().c_str());
  desktop::test_support::X11Probe probe;
  auto app = h.app();
  app.manage(std::make_shared<chat_overlay::ChatSelectedTextState>());
  auto reader = std::make_shared<chat_overlay::SelectionReader>();
  app.manage(std::make_shared<chat_overlay::SelectedTextSource>(
      chat_overlay::SelectedTextSource{[reader] { return reader->read(); }}));
  desktop::WindowConfig c;
  c.label = chat_overlay::kChatOverlayLabel;
  c.size = {380, 520};
  c.visible = false;
  c.decorations = false;
  c.panel = true;
  c.panel_accepts_keyboard = true;
  if (!app.create_window(c)) return state.SkipWithError("no chat panel");
  // The panel's X window exists once it was first shown.
  std::optional<unsigned long> id;
  auto focused = [&] {
    if (!id) id = h.on_main([&] { return h.backend().x11_window(chat_overlay::kChatOverlayLabel); });
    return id && probe.has_focus(*id);
  };

  chat_overlay::test_support::SelectionOwner editor;
  editor.own({"text selected in the editor"});
  for (auto _ : state) {
    state.PauseTiming();
    if (!editor.activate()) return state.SkipWithError("the test client did not become active");
    state.ResumeTiming();
    chat_overlay::toggle_chat_overlay_window(app);
    if (!desktop::test_support::wait_until(focused, std::chrono::seconds(10)))
      return state.SkipWithError("the panel never took the focus");
    state.PauseTiming();
    chat_overlay::toggle_chat_overlay_window(app);
    desktop::test_support::wait_until([&] { return !probe.viewable(*id); }, std::chrono::seconds(10));
    state.ResumeTiming();
  }
  h.stop();
}
BENCHMARK(BM_ToggleToFocusedPanel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
