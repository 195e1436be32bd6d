// The shortcut service's parser and the in-memory service of display-less
// backends.
#include "desktop/global_shortcut.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include "desktop/testing.hpp"

using namespace vellacor::desktop;

// Runs a table of texts through the parser and back through the renderer. The rows cover aliases,
// order, blanks and case, the bounds of the function keys, and each of the parser's error texts.
TEST(ShortcutParser, ReadsAndRendersCombinations) {
  struct Row {
    const char* text;
    const char* expected;  // the rendering, or the parse error
    bool ok;
  };
  const Row rows[] = {
      {"ctrl+option+space", "ctrl+alt+space", true},
      {" Ctrl + Shift + K ", "ctrl+shift+k", true},
      {"shift+ctrl+alt+cmd+F12", "ctrl+alt+shift+super+f12", true},
      {"win+meta+a", "super+a", true},
      {"control+opt+esc", "ctrl+alt+escape", true},
      {"alt+-", "alt+minus", true},
      {"super+pageup", "super+pageup", true},
      {"f24", "f24", true},
      {"7", "7", true},
      {"ctrl+", "empty key name", false},
      {"ctrl++a", "empty key name", false},
      {"ctrl+foo", "unknown key 'foo'", false},
      {"lctrl+a", "unknown key 'lctrl'", false},
      {"f25", "unknown key 'f25'", false},
      {"f0", "unknown key 'f0'", false},
      {"a+b", "more than one main key ('a' and 'b')", false},
      {"ctrl+shift", "no main key", false},
  };
  for (const auto& row : rows) {
    auto combo = parse_shortcut_combo(row.text);
    // Has to stop the test on a mismatch: the next line reads the value or the error according to
    // row.ok.
    ASSERT_EQ(combo.has_value(), row.ok) << row.text;
    EXPECT_EQ(row.ok ? render_shortcut_combo(*combo) : combo.error(), row.expected) << row.text;
  }
}

TEST(InMemoryShortcutService, DeliversOnTheMainThreadAndRefusesWhatItIsTold) {
  test_support::HeadlessApp h;
  InMemoryShortcutService service(h.app());

  auto shortcut = service.parse("Ctrl+Alt+K");
  ASSERT_TRUE(shortcut);
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::string, bool>> seen;
  bool on_main = true;
  // The handler runs on the application's main thread while the test waits on its own, so both
  // sides reach seen and on_main under the mutex.
  ASSERT_TRUE(service.register_shortcut(*shortcut, [&](const App& app, const GlobalShortcutService::Shortcut& fired,
                                                       bool pressed) {
    std::lock_guard lock(mutex);
    on_main = on_main && app.is_main_thread();
    seen.emplace_back(service.render(fired), pressed);
    cv.notify_all();
  }));
  EXPECT_TRUE(service.is_registered(*shortcut));
  EXPECT_FALSE(service.register_shortcut(*shortcut, {})) << "one handler per shortcut";

  // Fired by an alias: "option" becomes "alt", so this finds the handler registered from
  // "Ctrl+Alt+K".
  EXPECT_TRUE(service.fire("ctrl+option+k", true));
  EXPECT_TRUE(service.fire("ctrl+alt+k", false));
  EXPECT_FALSE(service.fire("ctrl+alt+j", true));
  {
    std::unique_lock lock(mutex);
    // Delivery is asynchronous, so the test waits for both events; the time limit turns a lost one
    // into a failure instead of a hang.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"ctrl+alt+k", true}, {"ctrl+alt+k", false}}));
    EXPECT_TRUE(on_main);
  }

  ASSERT_TRUE(service.unregister(*shortcut));
  EXPECT_FALSE(service.unregister(*shortcut));
  EXPECT_FALSE(service.fire("ctrl+alt+k", true));

  service.refuse("super+j", "held elsewhere");
  // "super+j" and "cmd+j" share the canonical form "super+j", so the refusal applies whichever
  // name is used.
  auto refused = service.register_shortcut(*service.parse("cmd+j"), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "held elsewhere");
  // The first shortcut was dropped and the refused one left no entry behind.
  EXPECT_TRUE(service.registered().empty());
}

// The cast tells the services apart by type, since make_global_shortcut_service returns the base
// class.
TEST(GlobalShortcutServiceChoice, HeadlessBackendGetsTheInMemoryService) {
  test_support::HeadlessApp h;
  auto service = make_global_shortcut_service(h.app());
  ASSERT_TRUE(service) << service.error();
  EXPECT_NE(std::dynamic_pointer_cast<InMemoryShortcutService>(*service), nullptr);
}
