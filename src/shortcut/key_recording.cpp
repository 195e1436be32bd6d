/*
 * Turns raw key events from the recording listener into JSON and emits them to the pages. Each
 * pass of the loop looks up the hook state, takes at most one event under recording_listener_mutex
 * and builds the payload with that lock released. Both the modifier list and the combination text
 * walk kSided, so they share one order.
 */
#include "shortcut/key_recording.hpp"

#include <array>
#include <cctype>
#include <chrono>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "core/log.hpp"
#include "shortcut/kestu_keys_state.hpp"
#include "shortcut/shortcut_layer.hpp"

namespace vellacor::shortcut {
namespace {

namespace m = kestu_keys::mods;

struct SidedModifier {
  std::string_view name;
  kestu_keys::Modifiers left, right;
};
constexpr std::array<SidedModifier, 4> kSided{{{"ctrl", m::CTRL_LEFT, m::CTRL_RIGHT},
                                                {"option", m::OPT_LEFT, m::OPT_RIGHT},
                                                {"shift", m::SHIFT_LEFT, m::SHIFT_RIGHT},
                                                {"command", m::CMD_LEFT, m::CMD_RIGHT}}};

std::string lower_key_name(kestu_keys::Key key) {
  std::string name(kestu_keys::key_display_name(key));
  // std::tolower is undefined for negative values, which a plain char can hold, hence the cast.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// An empty result means either no listener or no event waiting; the loop naps in both cases.
std::optional<kestu_keys::KeyEvent> take_event(KestuKeysState& state) {
  std::lock_guard lock(state.recording_listener_mutex);
  if (!state.recording_listener) return std::nullopt;
  return state.recording_listener->try_recv();
}

}  // namespace

// CTRL_LEFT alone gives "ctrl_left", both sides give "ctrl", and CMD_LEFT with A gives
// "command_left+a". The key comes last.
std::string recorded_hotkey_string(kestu_keys::Modifiers modifiers, std::optional<kestu_keys::Key> key) {
  std::string text;
  auto add = [&](std::string_view part) {
    if (!text.empty()) text += '+';
    text += part;
  };
  for (const auto& s : kSided) {
    if (auto part = kestu_keys::modifier_side_name(modifiers, s.left, s.right, s.name)) add(*part);
  }
  if (modifiers & m::FN) add("fn");
  if (key) add(lower_key_name(*key));
  return text;
}

nlohmann::ordered_json key_event_payload(const kestu_keys::KeyEvent& event) {
  // Only a modifier held on both sides is listed here; one side shows in the
  // combination text alone.
  auto names = nlohmann::ordered_json::array();
  for (const auto& s : kSided) {
    // Comparing with the full mask demands both bits; a plain non-zero test would also list a
    // modifier held on one side.
    if ((event.modifiers & (s.left | s.right)) == (s.left | s.right)) names.push_back(s.name);
  }
  if (event.modifiers & m::FN) names.push_back("fn");
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["modifiers"] = std::move(names);
  o["key"] = event.key ? nlohmann::ordered_json(lower_key_name(*event.key)) : nlohmann::ordered_json(nullptr);
  o["is_key_down"] = event.pressed;
  o["hotkey_string"] = recorded_hotkey_string(event.modifiers, event.key);
  return o;
}

void key_recording_loop(desktop::App app, std::shared_ptr<std::atomic<bool>> running) {
  using namespace std::chrono_literals;
  while (*running) {
    auto state = lookup_kestu_keys_state(app);
    if (!state) break;
    auto event = take_event(*state);
    // Drops the strong reference before the nap or the emit, so this thread does not keep the
    // state alive meanwhile.
    state.reset();
    if (!event) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    app.emit(kKeyRecordingEvent, desktop::Json(key_event_payload(*event)));
  }
  log::debug(kLogTarget, "Recording loop ended");
}

}  // namespace vellacor::shortcut
