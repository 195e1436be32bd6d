// `initialize_input_simulator` against a real X display (Xvfb): refused while
// the display cannot be reached, created once it can, then left alone.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "clipboard/input_simulator.hpp"
#include "commands/app.hpp"
#include "commands/table.hpp"
#include "core/log.hpp"
#include "desktop/testing.hpp"

using namespace vellacor;
using commands::Json;
using desktop::test_support::HeadlessApp;

TEST(InputSimulatorCommand, FailsWithoutTheDisplayAndSucceedsOnceItIsThere) {
  const char* display = std::getenv("DISPLAY");
  if (!display) GTEST_SKIP() << "needs an X display (scripts/test starts Xvfb)";
  const std::string real_display = display;

  auto table = commands::build_command_table();
  HeadlessApp h([&](desktop::AppBuilder& b) {
    b.invoke_handler([&](desktop::CommandRequest& r) { return table.dispatch(r); });
  });
  auto call = [&] { return h.backend().call("main", "initialize_input_simulator", Json::object()).get(); };
  log::Capture capture;

  // No reachable display stands for the permission not granted yet.
  ::setenv("DISPLAY", ":59999", 1);
  auto [ok, value] = call();
  ::setenv("DISPLAY", real_display.c_str(), 1);
  ASSERT_FALSE(ok);
  const std::string error = value.get<std::string>();
  EXPECT_TRUE(error.starts_with("Failed to initialize input system: cannot open the X display \":59999\"")) << error;
  EXPECT_FALSE(h.app().try_state<clipboard::InputSimulatorState>());
  auto records = capture.records();
  auto warning = std::ranges::find_if(records, [](auto& r) { return r.level == log::Level::warn; });
  ASSERT_NE(warning, records.end());
  EXPECT_TRUE(warning->message.ends_with(" (accessibility permissions may not be granted)")) << warning->message;

  // Granted: the simulator exists, connected to the display.
  auto [ok2, value2] = call();
  ASSERT_TRUE(ok2) << value2;
  auto state = h.app().try_state<clipboard::InputSimulatorState>();
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->simulator);
  EXPECT_NE(state->simulator->connection(), nullptr);
  EXPECT_TRUE(capture.contains(log::Level::info, "Input simulator initialized successfully"));

  // Later calls keep the first simulator.
  EXPECT_TRUE(call().first);
  EXPECT_EQ(h.app().try_state<clipboard::InputSimulatorState>(), state);
  EXPECT_TRUE(capture.contains(log::Level::debug, "Input simulator already initialized"));
}
