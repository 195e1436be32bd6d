#pragma once
// For the command tests: a command table (one area's or the whole real one)
// behind the headless backend's page calls, a private settings store file,
// and the shared stand-in for the desktop layer's global-shortcut service.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "commands/table.hpp"
#include "desktop/testing.hpp"
#include "settings/settings.hpp"
#include "settings/testing.hpp"
#include "shortcut/framework.hpp"
#include "shortcut/shortcuts.hpp"
#include "shortcut/testing/fake_shortcut_service.hpp"

namespace vellacor::commands::testing {

using FakeShortcutService = shortcut::test_support::FakeShortcutService;

// A page's calls into a command table, on the headless backend with a main
// window and a private settings store; the per-area command tests build on it.
class CommandHarness : public ::testing::Test {
 protected:
  explicit CommandHarness(CommandTable table) : table_(std::move(table)) {
    EXPECT_TRUE(app().create_window({.label = "main", .visible = false}));
  }
  ~CommandHarness() override { h_.stop(); }

  desktop::App app() const { return h_.app(); }
  desktop::HeadlessBackend& backend() const { return h_.backend(); }
  std::pair<bool, Json> call(const std::string& name, Json args = Json::object()) {
    return backend().call("main", name, std::move(args)).get();
  }
  // The answer of a call that must succeed.
  Json ok(const std::string& name, Json args = Json::object()) {
    auto [success, value] = call(name, std::move(args));
    EXPECT_TRUE(success) << name << ": " << value.dump();
    return value;
  }
  // The error text of a call that must fail.
  std::string error(const std::string& name, Json args = Json::object()) {
    auto [success, value] = call(name, std::move(args));
    EXPECT_FALSE(success) << name << " succeeded: " << value.dump();
    return value.is_string() ? value.get<std::string>() : value.dump();
  }
  void set(const std::function<void(settings::AppSettings&)>& fn) { settings::update_settings(fn); }
  settings::AppSettings stored() const { return settings::get_settings(); }
  // The payloads of the page events with this name, in order, once every
  // event emitted before the call has been delivered.
  std::vector<Json> events(const std::string& name) {
    app().emit("test-marker");
    EXPECT_TRUE(backend().wait_for_page_event("test-marker", std::chrono::seconds(5), ++markers_));
    std::vector<Json> out;
    for (const auto& e : backend().page_events())
      if (e.event == name) out.push_back(e.payload);
    return out;
  }

  std::size_t markers_ = 0;
  settings::test_support::ScopedSettingsStore settings_;
  CommandTable table_;
  desktop::test_support::HeadlessApp h_{[this](desktop::AppBuilder& b) {
    b.invoke_handler([this](desktop::CommandRequest& r) { return table_.dispatch(r); });
    b.prompt_commands([this](std::string_view name) { return table_.is_prompt(name); });
  }};
};

// The whole command table, with the shared stand-in for the global-shortcut
// service installed.
class CommandFixture : public CommandHarness {
 protected:
  CommandFixture() : CommandHarness(build_command_table()) {
    app().manage<shortcut::GlobalShortcutService>(service_);
    shortcut::install(app());
  }

  std::shared_ptr<FakeShortcutService> service_ = std::make_shared<FakeShortcutService>();
};

}  // namespace vellacor::commands::testing
