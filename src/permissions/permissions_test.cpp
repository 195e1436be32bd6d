/*
 * Tests the permission commands by calling them as a page in the main window would, with fixed
 * probes behind them, and then the system's accessibility probe against the display named in the
 * environment.
 */
#include "permissions/permissions.hpp"

#include <gtest/gtest.h>

#include "desktop/testing.hpp"

using namespace vellacor;
using desktop::Json;

namespace {
// Grants the four commands to the window labelled "main", the one that the test calls from.
std::shared_ptr<const desktop::AccessTable> table() {
  auto t = std::make_shared<desktop::AccessTable>();
  for (const char* c : {"check_accessibility_permission", "check_microphone_permission",
                        "request_accessibility_permission", "request_microphone_permission"})
    t->granted_commands[std::string("plugin:macos-permissions|") + c] = {
        desktop::GrantedCommand{std::nullopt, {"main"}, {}, std::nullopt}};
  return t;
}
}  // namespace

// The checks answer what the probes find, through the access check.
TEST(PermissionCommands, ChecksAnswerTheProbes) {
  for (bool granted : {true, false}) {
    desktop::test_support::HeadlessApp h([](desktop::AppBuilder& b) { b.access(desktop::AccessSetup{table(), {}, {}, ""}); });
    desktop::WindowConfig c;
    c.label = "main";
    (void)h.app().create_window(c);
    // The two probes give opposite answers, so a check wired to the wrong one would fail.
    permissions::register_permission_commands(h.app(), {[granted] { return granted; }, [granted] { return !granted; }});
    auto call = [&](const char* cmd) { return h.backend().call("main", std::string("plugin:macos-permissions|") + cmd, Json::object()).get(); };
    EXPECT_EQ(call("check_accessibility_permission"), std::make_pair(true, Json(granted)));
    EXPECT_EQ(call("check_microphone_permission"), std::make_pair(true, Json(!granted)));
    EXPECT_EQ(call("request_microphone_permission"), std::make_pair(true, Json(nullptr)));
  }
}

// On the test display (XTEST and XInput 2.2) accessibility is there; without
// a display it is not.
TEST(PermissionCommands, AccessibilityFollowsTheDisplay) {
  auto probes = permissions::system_probes();
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test display";
  EXPECT_TRUE(probes.accessibility());
  // Copied, because setenv may invalidate the pointer getenv returned. The probe looks at the
  // display when it is called, so one set of probes serves both cases. A failed EXPECT does not
  // leave the test, so the variable is still restored.
  std::string saved = std::getenv("DISPLAY");
  ::setenv("DISPLAY", ":9999", 1);
  EXPECT_FALSE(probes.accessibility());
  ::setenv("DISPLAY", saved.c_str(), 1);
}
