/*
 * Drives one panel window as both the recording overlay and the copy overlay, and hides or
 * restores the main window around it. Each show or hide that takes effect bumps the shared
 * generation counter, and a delayed step compares the counter with the number it captured, so a
 * newer show or hide defeats older timers. A copy overlay ends by its timer or by a dismissal;
 * both hide the panel first and then take the restore flag. The visible flag stands for copy
 * overlays only, not for recordings or notices.
 */
#include "overlay/recording_overlay.hpp"

#include <thread>

#include "chat_overlay/state.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "core/utf8.hpp"
#include "overlay/cancel_shortcut.hpp"
#include "overlay/copy_overlay_state.hpp"
#include "settings/store.hpp"

namespace vellacor::overlay {

namespace {

constexpr std::size_t kPreviewChars = 10;
// How long a history notice waits for the overlay to be free.
constexpr auto kNoticePoll = std::chrono::milliseconds(100);
// 100 polls of 100 ms give a notice about ten seconds to find the overlay free before it gives up.
constexpr int kNoticePolls = 100;

// Returns a copy, so a timer keeps the delay that held when it was scheduled; changing the
// registered delays affects later timers only.
OverlayDelays delays(const desktop::App& app) {
  auto d = app.try_state<OverlayDelays>();
  return d ? *d : OverlayDelays{};
}

// The delayed steps must not keep a closed application alive, nor touch one
// that is gone.
void after(const desktop::App& app, std::chrono::milliseconds delay, std::function<void(const desktop::App&)> fn) {
  // Shared by the thread and the timer fallback, so the step can still run if no thread could be
  // started.
  auto step = std::make_shared<std::function<void(const desktop::App&)>>(std::move(fn));
  if (core::start_detached("a delayed overlay step", [weak = std::weak_ptr<desktop::AppCore>(app.core()), delay, step] {
        std::this_thread::sleep_for(delay);
        if (auto core = weak.lock()) (*step)(desktop::App(std::move(core)));
      }))
    return;
  // Without a thread of its own: the main loop's timer, which holds the
  // application until then.
  app.post_to_main_after(delay, [app, step] { (*step)(app); });
}

void hide_main_window_plain(const desktop::App& app) {
  if (auto main = app.get_window("main")) (void)main->hide_or_minimize();
}

}  // namespace

std::optional<desktop::LogicalPosition> recording_overlay_position(const desktop::App& app) {
  auto monitor = chat_overlay::cursor_monitor(app);
  if (!monitor) return std::nullopt;
  // Monitor geometry is in physical pixels, the result in logical ones; a scale of zero or less
  // counts as 1. For a 2560 x 1440 monitor at x 1920 with scale 1.25, mx is 1536, mw 2048 and mh
  // 1152, so x = 1536 + (2048 - 280) / 2 = 2420 and the bottom y = 1152 - 36 - 15 = 1101.
  double scale = monitor->scale_factor > 0 ? monitor->scale_factor : 1.0;
  double mx = monitor->position.x / scale, my = monitor->position.y / scale;
  double mw = monitor->size.width / scale, mh = monitor->size.height / scale;
  double x = mx + (mw - kOverlayWidth) * 0.5;
  double y = settings::current_settings()->overlay_position == settings::OverlayPosition::top
                 ? my + kOverlayTopMargin
                 : my + mh - kOverlayHeight - kOverlayBottomMargin;
  return desktop::LogicalPosition{x, y};
}

void update_recording_overlay_position(const desktop::App& app) {
  auto window = app.get_window(kRecordingOverlayLabel);
  if (!window) return;
  if (auto pos = recording_overlay_position(app)) (void)window->set_position(*pos);
}

void show_recording_overlay(const desktop::App& app, std::string_view state) {
  // Leaves before touching any state: a copy overlay on screen, its timer and the main window stay
  // as they are.
  if (settings::current_settings()->overlay_position == settings::OverlayPosition::none) return;
  if (auto copy = lookup_copy_overlay_state(app)) {
    copy->visible.store(false);
    copy->generation.fetch_add(1);
    copy->restore_main_window.store(false);
  }
  hide_main_window_plain(app);
  update_recording_overlay_position(app);
  auto window = app.get_window(kRecordingOverlayLabel);
  if (!window) return;
  (void)window->show();
  app.emit("show-overlay", desktop::Json(std::string(state)));
}

void hide_recording_overlay(const desktop::App& app) {
  std::optional<std::uint64_t> generation;
  if (auto copy = lookup_copy_overlay_state(app)) {
    copy->visible.store(false);
    // The number after this hide's own bump. With show, hide, show the counter goes 1, 2, 3: the
    // delayed step holds 2, reads 3 and leaves the panel up.
    generation = copy->generation.fetch_add(1) + 1;
  }
  unregister_cancel_shortcut(app);
  // The flag, the counter and the shortcut are dealt with before this return, so they are settled
  // even without a panel.
  if (!app.get_window(kRecordingOverlayLabel)) return;
  app.emit("hide-overlay", nullptr);
  after(app, delays(app).hide_delay, [generation](const desktop::App& a) {
    // An overlay shown again while the page faded out stays up.
    auto copy = lookup_copy_overlay_state(a);
    if (generation && copy && copy->generation.load() != *generation) {
      log::debug(kLogTarget, "Overlay shown again meanwhile; delayed hide skipped");
      return;
    }
    if (auto window = a.get_window(kRecordingOverlayLabel)) (void)window->hide();
  });
}

void show_copy_overlay(const desktop::App& app, const std::string& text) {
  std::uint64_t generation = 0;
  if (auto copy = lookup_copy_overlay_state(app)) {
    copy->visible.store(true);
    generation = copy->generation.fetch_add(1) + 1;
  }
  register_cancel_shortcut(app);
  hide_main_window_plain(app);
  update_recording_overlay_position(app);
  if (auto window = app.get_window(kRecordingOverlayLabel)) {
    (void)window->show();
    desktop::Json payload = desktop::Json::object();
    payload["state"] = "copy_ready";
    payload["text"] = text;
    payload["preview"] = copy_overlay_preview(text);
    app.emit("show-copy-overlay", std::move(payload));
  }
  // Scheduled even without a panel, since this step also brings the main window back.
  after(app, delays(app).copy_overlay_lifetime, [generation](const desktop::App& a) {
    auto copy = lookup_copy_overlay_state(a);
    if (!copy || !copy->visible.load() || copy->generation.load() != generation) {
      log::debug(kLogTarget, "Copy overlay changed meanwhile; automatic hide skipped");
      return;
    }
    if (!copy->visible.load()) return;
    hide_recording_overlay(a);
    bring_back_main_window(a);
  });
}

void show_history_kept_notice(const desktop::App& app) {
  std::thread([weak = std::weak_ptr<desktop::AppCore>(app.core())] {
    for (int i = 0; i < kNoticePolls; ++i) {
      std::this_thread::sleep_for(kNoticePoll);
      // The application is held for one round only, not during the sleep, so a waiting notice does
      // not keep it alive.
      auto core = weak.lock();
      if (!core) return;
      const desktop::App a(std::move(core));
      auto window = a.get_window(kRecordingOverlayLabel);
      auto copy = lookup_copy_overlay_state(a);
      if (!window || !copy) return;
      // Read before the visibility check: a show that lands between the two changes the counter,
      // and the exchange below then fails.
      std::uint64_t seen = copy->generation.load();
      if (auto visible = window->is_visible(); !visible || *visible) continue;
      // Whatever showed or hid the overlay since the look above comes first.
      if (!copy->generation.compare_exchange_strong(seen, seen + 1)) continue;
      const std::uint64_t generation = seen + 1;
      update_recording_overlay_position(a);
      (void)window->show();
      a.emit("show-overlay", desktop::Json("history_kept"));
      after(a, delays(a).copy_overlay_lifetime, [generation](const desktop::App& later) {
        auto state = lookup_copy_overlay_state(later);
        if (state && state->generation.load() == generation) hide_recording_overlay(later);
      });
      return;
    }
    log::debug(kLogTarget, "Overlay stayed busy; the history notice is left to the main window");
  }).detach();
}

std::string copy_overlay_preview(std::string_view text) {
  std::size_t chars = 0, cut = text.size();
  // Counts code points but cuts at a byte offset, so no character is split: "héllo wörld!" is cut
  // at byte 12, after its tenth character. A text of exactly ten leaves the cut at the end and
  // gets no dots.
  for (std::size_t i = 0; i < text.size(); i += core::decode_utf8(text, i).len) {
    if (chars == kPreviewChars) {
      cut = i;
      break;
    }
    ++chars;
  }
  if (cut == text.size()) return std::string(text);
  return std::string(text.substr(0, cut)) + "...";
}

void unhide_main_window(const desktop::App& app) {
  auto main = app.get_window("main");
  if (!main) return;
  if (auto r = app.set_activation_policy(desktop::ActivationPolicy::regular); !r)
    log::warn(kLogTarget, "Failed to set activation policy to Regular: {}", r.error());
  // Back on the screen, minimised or hidden, but without the keyboard: the
  // user goes on typing in the application the text went to.
  if (auto r = main->show_inactive(); !r) log::warn(kLogTarget, "Failed to show main window: {}", r.error());
}

void bring_back_main_window(const desktop::App& app) {
  auto copy = lookup_copy_overlay_state(app);
  if (copy && copy->restore_main_window.exchange(false)) unhide_main_window(app);
}

// The restore step runs even when no copy overlay shows, so a flag still set is taken here; a
// repeated call finds both flags cleared and does nothing.
void dismiss_copy_overlay(const desktop::App& app) {
  auto copy = lookup_copy_overlay_state(app);
  if (copy && copy->visible.load()) hide_recording_overlay(app);
  bring_back_main_window(app);
}

}  // namespace vellacor::overlay
