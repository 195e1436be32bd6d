#pragma once
// For the command tests: the real command table behind the headless backend's
// page calls, a private settings store file, and a stand-in for the desktop
// layer's global-shortcut service whose texts and refusals the tests choose.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "commands/table.hpp"
#include "desktop/testing.hpp"
#include "settings/settings.hpp"
#include "settings/testing.hpp"
#include "shortcut/framework.hpp"
#include "shortcut/shortcuts.hpp"

namespace vellacor::commands::testing {

// Parses by upper-casing and dropping blanks; refuses texts with "bogus" and
// the registration of "F13", as a desktop refuses a key grabbed elsewhere.
class FakeShortcutService final : public shortcut::GlobalShortcutService {
 public:
  std::string_view name() const override { return "Desktop"; }
  std::expected<Shortcut, std::string> parse(std::string_view text) const override {
    if (text.find("bogus") != std::string_view::npos) return std::unexpected(std::string("no such key"));
    std::string canon;
    for (char c : text)
      if (c != ' ') canon += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return Shortcut{canon};
  }
  bool is_registered(const Shortcut& s) const override {
    std::lock_guard lock(mutex_);
    return handlers_.contains(s.canonical);
  }
  std::expected<void, std::string> register_shortcut(const Shortcut& s, Handler h) override {
    std::lock_guard lock(mutex_);
    if (s.canonical == "F13") return std::unexpected(std::string("grabbed elsewhere"));
    handlers_[s.canonical] = std::move(h);
    return {};
  }
  std::expected<void, std::string> unregister(const Shortcut& s) override {
    std::lock_guard lock(mutex_);
    if (!handlers_.erase(s.canonical)) return std::unexpected(std::string("not registered"));
    return {};
  }
  std::string render(const Shortcut& s) const override { return s.canonical; }

  std::vector<std::string> registered() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [k, v] : handlers_) out.push_back(k);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
};

class CommandFixture : public ::testing::Test {
 protected:
  CommandFixture() {
    EXPECT_TRUE(app().create_window({.label = "main", .visible = false}));
    app().manage<shortcut::GlobalShortcutService>(service_);
    shortcut::install(app());
  }
  ~CommandFixture() override { h_.stop(); }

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
  CommandTable table_ = build_command_table();
  std::shared_ptr<FakeShortcutService> service_ = std::make_shared<FakeShortcutService>();
  desktop::test_support::HeadlessApp h_{[this](desktop::AppBuilder& b) {
    b.invoke_handler([this](desktop::CommandRequest& r) { return table_.dispatch(r); });
  }};
};

}  // namespace vellacor::commands::testing
