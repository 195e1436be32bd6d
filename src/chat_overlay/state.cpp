/*
 * Shows, hides and places the chat panel, and keeps the text selected in the application the user
 * came from. Toggling a hidden panel first captures the selection, then moves the main window out
 * of the way, places the panel, shows it and gives it the focus; toggling a visible one hides it
 * and cancels voice input. Shared values live in state objects managed by the app, each read and
 * changed under its own mutex. A missing state object gives a default or no value. Placement
 * prefers saved bounds that still meet a monitor and otherwise uses a corner of the monitor under
 * the cursor.
 */
#include "chat_overlay/state.hpp"

#include <algorithm>
#include <cmath>

#include "core/log.hpp"
#include "settings/store.hpp"

namespace vellacor::chat_overlay {

namespace {
// Logical units, as is everything computed for placement. kMinSide applies to saved sizes only;
// the corner placement uses the fixed width and height.
constexpr double kWidth = 380, kHeight = 520, kMargin = 24, kMinSide = 320;
constexpr double kMaxSide = 100'000, kMaxCoordinate = 1'000'000;

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Expects a whole, valid sequence of `len` bytes and checks nothing. The shift strips the length
// marker from the lead byte: for E2 80 89 the mask is 0xFF >> 4 = 0x0F, leaving 2, and two steps
// of six bits give 0x2009, a thin space.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (len == 1) return b;
  char32_t cp = b & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Meaningful for lead bytes only; a continuation byte would be reported as 2.
std::size_t sequence_length(unsigned char b) { return b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2; }

// Removes Unicode white space at both ends of valid UTF-8.
std::string trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    // Clamped so that a sequence cut off at the end is not read past the text.
    std::size_t len = std::min(sequence_length(static_cast<unsigned char>(s[begin])), s.size() - begin);
    if (!is_white_space(decode_at(s, begin, len))) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Walks back over continuation bytes to the lead byte, since the length of the last character
    // is not known from its end. It stops at `begin`, so it cannot run into what was already
    // trimmed.
    std::size_t start = end - 1;
    while (start > begin && is_continuation(static_cast<unsigned char>(s[start]))) --start;
    if (!is_white_space(decode_at(s, start, end - start))) break;
    end = start;
  }
  // Text made up of white space alone leaves begin == end and gives an empty string.
  return std::string(s.substr(begin, end - begin));
}

// Counts every byte that is not a continuation byte, which is one per code point in valid UTF-8: a
// 2-byte and a 3-byte character make 5 bytes but count as 2.
std::size_t count_chars(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return !is_continuation(static_cast<unsigned char>(c)); }));
}

// Any overlap of the rectangle with a monitor, in logical units.
bool meets_a_monitor(const LogicalBounds& b, const std::vector<desktop::Monitor>& monitors) {
  for (const auto& m : monitors) {
    // Monitors are given in physical pixels, the panel in logical units. At scale 2, a monitor at
    // x = 1920 that is 3840 wide spans 960 to 2880. A scale of zero or less is read as 1 to keep
    // the division valid.
    double s = m.scale_factor > 0 ? m.scale_factor : 1.0;
    double left = m.position.x / s, top = m.position.y / s;
    double right = left + m.size.width / s, bottom = top + m.size.height / s;
    // Strict comparisons: a panel that merely touches a monitor's edge has no visible part and
    // does not count.
    if (b.x < right && b.x + b.width > left && b.y < bottom && b.y + b.height > top) return true;
  }
  return false;
}

}  // namespace

std::string_view to_string(ChatOverlayPosition position) {
  switch (position) {
    case ChatOverlayPosition::top_left: return "top_left";
    case ChatOverlayPosition::top_right: return "top_right";
    case ChatOverlayPosition::bottom_left: return "bottom_left";
    case ChatOverlayPosition::bottom_right: return "bottom_right";
  }
  // Reached only by a value outside the enumerators.
  return "bottom_right";
}

// Searches through to_string(), so both directions share one set of spellings. The match is exact,
// and unknown text gives nothing.
std::optional<ChatOverlayPosition> chat_overlay_position_from_string(std::string_view text) {
  for (auto p : {ChatOverlayPosition::top_left, ChatOverlayPosition::top_right, ChatOverlayPosition::bottom_left,
                 ChatOverlayPosition::bottom_right})
    if (to_string(p) == text) return p;
  return std::nullopt;
}

// Compares in physical pixels with the right and bottom edges excluded, so x = 1920 belongs to the
// neighbour of a monitor spanning 0 to 1920. An unknown cursor position, or one outside every
// monitor, falls back to the primary monitor.
std::optional<desktop::Monitor> cursor_monitor(const desktop::App& app) {
  if (auto cursor = app.cursor_position()) {
    for (auto& m : app.monitors()) {
      if (cursor->x >= m.position.x && cursor->x < m.position.x + m.size.width && cursor->y >= m.position.y &&
          cursor->y < m.position.y + m.size.height)
        return m;
    }
  }
  return app.primary_monitor();
}

ChatOverlayPosition read_chat_overlay_position(const desktop::App& app) {
  if (auto state = app.try_state<ChatOverlayPositionState>()) {
    std::lock_guard lock(state->mutex);
    return state->position;
  }
  return ChatOverlayPosition::bottom_right;
}

// Negative coordinates pass, as a monitor may lie left of or above the origin. Sides only need to
// be at least 1 here; compute_chat_overlay_bounds() enlarges small ones.
bool chat_overlay_bounds_are_sane(const settings::ChatOverlayBounds& b) {
  for (double v : {b.x, b.y, b.width, b.height})
    if (!std::isfinite(v)) return false;
  return b.width >= 1 && b.height >= 1 && b.width <= kMaxSide && b.height <= kMaxSide &&
         std::abs(b.x) <= kMaxCoordinate && std::abs(b.y) <= kMaxCoordinate;
}

std::optional<LogicalBounds> compute_chat_overlay_bounds(const desktop::App& app) {
  auto settings = settings::get_settings();
  auto monitors = app.monitors();
  if (settings.chat_overlay_bounds && chat_overlay_bounds_are_sane(*settings.chat_overlay_bounds)) {
    auto& b = *settings.chat_overlay_bounds;
    // Enlarged before the monitor test, so the test sees the rectangle that will be used: a saved
    // width of 200 becomes 320. With no monitors listed there is nothing to test against, and the
    // saved bounds are kept.
    LogicalBounds saved{b.x, b.y, std::max(b.width, kMinSide), std::max(b.height, kMinSide)};
    // A monitor that is gone would leave the panel off-screen for good.
    if (monitors.empty() || meets_a_monitor(saved, monitors)) return saved;
    log::info(kLogTarget, "Saved chat overlay bounds meet no monitor, using the corner placement");
  }
  ChatOverlayPosition corner = read_chat_overlay_position(app);
  auto monitor = cursor_monitor(app);
  // Without a monitor there is no corner to compute, and position_chat_overlay() then leaves the
  // window where it is.
  if (!monitor) return std::nullopt;
  double scale = monitor->scale_factor > 0 ? monitor->scale_factor : 1.0;
  double mx = monitor->position.x / scale, my = monitor->position.y / scale;
  double mw = monitor->size.width / scale, mh = monitor->size.height / scale;
  bool left = corner == ChatOverlayPosition::top_left || corner == ChatOverlayPosition::bottom_left;
  bool top = corner == ChatOverlayPosition::top_left || corner == ChatOverlayPosition::top_right;
  // For the bottom right corner of a 1920 by 1080 monitor at the origin with scale 1, x = 1920 -
  // 380 - 24 = 1516 and y = 1080 - 520 - 24 = 536.
  double x = left ? mx + kMargin : mx + mw - kWidth - kMargin;
  double y = top ? my + kMargin : my + mh - kHeight - kMargin;
  return LogicalBounds{x, y, kWidth, kHeight};
}

void position_chat_overlay(const desktop::App& app) {
  auto window = app.get_window(kChatOverlayLabel);
  if (!window) return;
  auto bounds = compute_chat_overlay_bounds(app);
  if (!bounds) return;
  (void)window->set_size({bounds->width, bounds->height});
  (void)window->set_position({bounds->x, bounds->y});
}

void hide_main_window_to_accessory(const desktop::App& app) {
  auto window = app.get_window("main");
  if (!window) return;
  // Minimised instead where no tray host could bring it back; it then keeps
  // its task-bar entry too.
  auto hidden = window->hide_or_minimize();
  if (!hidden) {
    log::warn(kLogTarget, "Failed to hide main window: {}", hidden.error());
    return;
  }
  // False means the window was minimised and still has its task-bar entry, so the app must not
  // become an accessory.
  if (!*hidden) return;
  if (auto set = app.set_activation_policy(desktop::ActivationPolicy::accessory); !set)
    log::warn(kLogTarget, "Failed to set activation policy to Accessory: {}", set.error());
}

// Returns true only if a session was there to cancel.
bool cancel_chat_voice_session(const desktop::App& app) {
  auto state = app.try_state<ChatVoiceState>();
  if (!state) return false;
  std::unique_ptr<remote_stt::RemoteSttSession> session;
  {
    std::lock_guard lock(state->mutex);
    // Counted even when no session is held, under the same lock that takes the session out.
    ++state->cancels;
    session = std::move(state->session);
  }
  if (!session) return false;
  // Runs after the lock is released, so a slow cancel does not block other users of the state. The
  // session is destroyed on return.
  session->cancel();
  log::debug(kLogTarget, "Chat voice input session cancelled");
  return true;
}

void toggle_chat_overlay_window(const desktop::App& app) {
  auto window = app.get_window(kChatOverlayLabel);
  // A failed visibility query counts as hidden, so the toggle then tries to show the panel.
  bool visible = window && window->is_visible().value_or(false);
  if (window && !visible) {
    // Before any window moves, while the other application is still in front.
    if (!capture_selected_text_for_chat(app, true)) log::info(kLogTarget, "No selected text captured for chat");
  }
  if (visible) {
    (void)window->hide();
    // A voice input still recording would otherwise keep its session open.
    cancel_chat_voice_session(app);
    return;
  }
  // No panel (a build without the remote service creates none): the main
  // window stays where it is.
  if (!window) return;
  hide_main_window_to_accessory(app);
  // Placed while still hidden, so that it does not appear in one spot and jump to another.
  position_chat_overlay(app);
  if (auto shown = window->show(); !shown) {
    log::error(kLogTarget, "[chat_overlay] show failed: {}", shown.error());
    return;
  }
  if (auto focused = window->set_focus(); !focused)
    log::error(kLogTarget, "[chat_overlay] focus failed: {}", focused.error());
}

// Gives nothing both when no text is stored and when the state is not managed.
std::optional<std::string> read_chat_selected_text(const desktop::App& app) {
  auto state = app.try_state<ChatSelectedTextState>();
  if (!state) return std::nullopt;
  std::lock_guard lock(state->mutex);
  return state->text;
}

// Returns the text that is valid after the read. A failed read, such as a timeout, keeps the
// previous text, whereas a successful but blank one clears it.
std::optional<std::string> capture_selected_text_for_chat(const desktop::App& app, bool log_changes) {
  auto previous = read_chat_selected_text(app);
  auto source = app.try_state<SelectedTextSource>();
  // A missing source and one without a function both become an ordinary read error, handled like
  // any other below.
  std::expected<std::string, std::string> read =
      source && source->read ? source->read() : std::unexpected(std::string("no selected-text reader"));
  if (!read) {
    log::warn(kLogTarget, "Failed to capture selected text for chat: Failed to get selected text: {}", read.error());
    return previous;
  }
  auto state = app.try_state<ChatSelectedTextState>();
  // Holds the lock for the assignment only. The events are emitted after it returns, so a listener
  // that reads the text back finds the new value and a free mutex.
  auto store = [&](std::optional<std::string> value) {
    if (!state) return;
    std::lock_guard lock(state->mutex);
    state->text = std::move(value);
  };
  std::string trimmed = trim_unicode(*read);
  if (trimmed.empty()) {
    // Nothing was stored and nothing is selected, so no event is sent.
    if (!previous) return std::nullopt;
    if (log_changes) log::info(kLogTarget, "Cleared selected text for chat");
    store(std::nullopt);
    app.emit(kSelectedTextChangedEvent, nullptr);
    return std::nullopt;
  }
  // Compares trimmed with trimmed, so a selection that differs only in outer white space is not
  // reported as a change.
  if (previous && *previous == trimmed) return trimmed;
  // Logs the length and never the text, which may be private.
  if (log_changes) log::info(kLogTarget, "Updated selected text for chat: {} chars", count_chars(trimmed));
  store(trimmed);
  app.emit(kSelectedTextChangedEvent, trimmed);
  return trimmed;
}

}  // namespace vellacor::chat_overlay
