#pragma once
// For tests only: a stand-in for the desktop layer's global-shortcut service.
// It parses like a framework parser (its own canonical form: upper case, no
// blanks), refuses texts with "bogus" and the registration of "F13" (as a
// desktop refuses a key grabbed elsewhere), and keeps the handlers it was given.
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shortcut/framework.hpp"

namespace vellacor::shortcut::test_support {

class FakeShortcutService final : public GlobalShortcutService {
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
    std::lock_guard lock(mutex);
    return handlers.contains(s.canonical);
  }
  std::expected<void, std::string> register_shortcut(const Shortcut& s, Handler h) override {
    std::lock_guard lock(mutex);
    if (s.canonical == "F13") return std::unexpected(std::string("grabbed elsewhere"));
    handlers[s.canonical] = std::move(h);
    cv.notify_all();
    return {};
  }
  std::expected<void, std::string> unregister(const Shortcut& s) override {
    std::lock_guard lock(mutex);
    if (!handlers.erase(s.canonical)) return std::unexpected(std::string("not registered"));
    cv.notify_all();
    return {};
  }
  std::string render(const Shortcut& s) const override { return s.canonical; }

  // The canonical forms registered now, in order.
  std::vector<std::string> registered() const {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [k, v] : handlers) out.push_back(k);
    return out;
  }
  // Waits until `p(handlers)` holds; false after five seconds.
  template <typename Pred>
  bool wait(Pred p) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return p(handlers); });
  }

  mutable std::mutex mutex;
  std::condition_variable cv;
  std::map<std::string, Handler> handlers;
};

}  // namespace vellacor::shortcut::test_support
