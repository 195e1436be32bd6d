#include "clipboard/paste.hpp"

#include "core/elapsed.hpp"

#include <fmt/format.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "clipboard/child_process.hpp"
#include "clipboard/focused_window.hpp"
#include "clipboard/input_simulator.hpp"
#include "clipboard/keyboard.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "overlay/recording_overlay.hpp"
#include "settings/store.hpp"
#include "tray/tray.hpp"

namespace vellacor::clipboard {

namespace {

using namespace std::chrono_literals;
using settings::AutoSubmitKey;
using settings::PasteMethod;
using settings::TypingTool;

constexpr auto kChordHold = 100ms;
constexpr auto kBeforeRestore = 50ms;
constexpr auto kBeforeSubmit = 50ms;
// How often a paste looks again for an input simulator that another thread holds.
constexpr auto kLockRetry = 5ms;

// Pastes wait here for the one before them to finish (main thread only).
struct PasteQueue {
  bool busy = false;
  std::deque<std::function<void()>> waiting;
};

std::shared_ptr<PasteQueue> paste_queue(const desktop::App& app) {
  if (auto queue = app.try_state<PasteQueue>()) return queue;
  desktop::App(app).manage(std::make_shared<PasteQueue>());
  return app.try_state<PasteQueue>();
}

std::chrono::milliseconds program_timeout(const desktop::App& app) {
  auto limits = app.try_state<PasteLimits>();
  return limits ? limits->program_timeout : PasteLimits{}.program_timeout;
}

// One step of a key sequence and what its failure is called.
struct KeyStep {
  enum class Action { press, release, click };
  Action action;
  Key key;
  std::string_view failure;
};

std::vector<KeyStep> chord_down(PasteMethod method) {
  using A = KeyStep::Action;
  switch (method) {
    case PasteMethod::ctrl_v:
      return {{A::press, Key::control, "Failed to press modifier key: "}, {A::click, Key::v, "Failed to click V key: "}};
    case PasteMethod::shift_insert:
      return {{A::press, Key::shift, "Failed to press Shift key: "},
              {A::click, Key::insert, "Failed to click Insert key: "}};
    case PasteMethod::ctrl_shift_v:
      return {{A::press, Key::control, "Failed to press modifier key: "},
              {A::press, Key::shift, "Failed to press Shift key: "},
              {A::click, Key::v, "Failed to click V key: "}};
    default: return {};
  }
}

std::vector<KeyStep> chord_up(PasteMethod method) {
  using A = KeyStep::Action;
  switch (method) {
    case PasteMethod::ctrl_v: return {{A::release, Key::control, "Failed to release modifier key: "}};
    case PasteMethod::shift_insert: return {{A::release, Key::shift, "Failed to release Shift key: "}};
    case PasteMethod::ctrl_shift_v:
      return {{A::release, Key::shift, "Failed to release Shift key: "},
              {A::release, Key::control, "Failed to release modifier key: "}};
    default: return {};
  }
}

// Command is Control in the paste chords and Super for the submit key.
std::vector<KeyStep> submit_steps(AutoSubmitKey key) {
  using A = KeyStep::Action;
  switch (key) {
    case AutoSubmitKey::enter:
      return {{A::press, Key::return_key, "Failed to press Return key: "},
              {A::release, Key::return_key, "Failed to release Return key: "}};
    case AutoSubmitKey::ctrl_enter:
      return {{A::press, Key::control, "Failed to press Control key: "},
              {A::press, Key::return_key, "Failed to press Return key: "},
              {A::release, Key::return_key, "Failed to release Return key: "},
              {A::release, Key::control, "Failed to release Control key: "}};
    case AutoSubmitKey::cmd_enter:
      return {{A::press, Key::super, "Failed to press Meta/Cmd key: "},
              {A::press, Key::return_key, "Failed to press Return key: "},
              {A::release, Key::return_key, "Failed to release Return key: "},
              {A::release, Key::super, "Failed to release Meta/Cmd key: "}};
  }
  return {};
}

// The argument list (and standard input) that makes a typing tool type text.
struct ToolCommand {
  std::vector<std::string> argv;
  std::optional<std::string> input;
};

ToolCommand typing_tool_command(TypingTool tool, const std::string& exe, const std::string& text) {
  switch (tool) {
    case TypingTool::xdotool: return {{exe, "type", "--", text}, std::nullopt};
    case TypingTool::ydotool: return {{exe, "type", "--", text}, std::nullopt};
    case TypingTool::wtype: return {{exe, "--", text}, std::nullopt};
    case TypingTool::kwtype: return {{exe, text}, std::nullopt};
    case TypingTool::dotool: {
      // One command a line: lines of text typed, the breaks between them as Enter.
      std::string script;
      std::size_t start = 0;
      for (;;) {
        auto nl = text.find('\n', start);
        script += "type " + text.substr(start, nl == std::string::npos ? std::string::npos : nl - start) + "\n";
        if (nl == std::string::npos) break;
        script += "key enter\n";
        start = nl + 1;
      }
      return {{exe}, script};
    }
    case TypingTool::automatic: break;
  }
  return {};
}

std::string describe_outputs(const ChildOutcome& o) {
  return fmt::format("stderr: {}, stdout: {}", trim_white_space(utf8_lossy(o.err)),
                     trim_white_space(utf8_lossy(o.out)));
}

// One paste from the settings read to the release of the input simulator.
// Each step runs on the main thread; waits are delayed calls on its loop.
class PasteRun : public std::enable_shared_from_this<PasteRun> {
 public:
  PasteRun(desktop::App app, std::string text, PasteDone done)
      : app_(std::move(app)), text_(std::move(text)), done_(std::move(done)) {}
  // A paste cut short between its steps (the loop ended while a wait was
  // pending) still lets go of its keys: X keeps synthetic presses down after
  // their client has gone, and the user's next strokes would carry them.
  ~PasteRun() {
    if (state_ && state_->simulator && !held_.empty()) release_held();
  }

  void start() {
    // Shared, not copied: the custom words may be a long list.
    settings_ = settings::current_settings();
    if (settings_->append_trailing_space) text_ += ' ';
    log::info(kLogTarget, "Using paste method: {}, delay: {}ms", settings::variant_name(settings_->paste_method),
              settings_->paste_delay_ms);
    state_ = app_.try_state<InputSimulatorState>();
    if (!state_ || !state_->simulator) return finish(std::unexpected(std::string(
                                             "Input simulator state is not initialized (the accessibility "
                                             "permission has not been granted yet)")));
    acquire();
  }

 private:
  using Step = void (PasteRun::*)();

  InputSimulator& simulator() { return *state_->simulator; }

  void after(std::chrono::milliseconds delay, Step step) {
    app_.post_to_main_after(delay, [self = shared_from_this(), step] { ((*self).*step)(); });
  }

  // Another thread may hold the simulator; the main thread must not wait for it.
  void acquire() {
    lock_ = std::unique_lock(state_->mutex, std::try_to_lock);
    if (!lock_.owns_lock()) return after(kLockRetry, &PasteRun::acquire);
    deliver();
  }

  void deliver() {
    switch (settings_->paste_method) {
      case PasteMethod::ctrl_v:
      case PasteMethod::shift_insert:
      case PasteMethod::ctrl_shift_v: return clipboard_write();
      case PasteMethod::direct: return type_text();
      case PasteMethod::none:
        log::info(kLogTarget, "PasteMethod::None selected - skipping paste action");
        return finish({});
      case PasteMethod::external_script: return run_script();
    }
  }

  // --- key steps ------------------------------------------------------------

  // Runs the steps in order; stops at the first failure and returns its text.
  // Keys it pressed stay in held_ until released.
  PasteResult run_steps(const std::vector<KeyStep>& steps) {
    for (const KeyStep& s : steps) {
      KeyResult r;
      switch (s.action) {
        case KeyStep::Action::press: r = press_key(simulator(), s.key); break;
        case KeyStep::Action::release: r = release_key(simulator(), s.key); break;
        case KeyStep::Action::click: r = click_key(simulator(), s.key); break;
      }
      if (!r) return std::unexpected(std::string(s.failure) + r.error());
      if (s.action == KeyStep::Action::press) held_.push_back(s.key);
      if (s.action == KeyStep::Action::release) std::erase(held_, s.key);
    }
    return {};
  }

  // After a failed step no key may stay down: the user's next key strokes
  // would otherwise arrive with Control or Shift.
  void release_held() {
    while (!held_.empty()) {
      Key key = held_.back();
      held_.pop_back();
      if (auto r = release_key(simulator(), key); !r)
        log::warn(kLogTarget, "Could not release the {} key after a failed paste: {}", key_name(key), r.error());
    }
  }

  // --- clipboard methods ------------------------------------------------------

  // The default method reaches terminals too: there Ctrl+V is a control
  // character for the program inside, and the paste is Shift+Insert, which
  // every common terminal takes from the PRIMARY selection. The other
  // methods are the user's explicit choice and stay as they are.
  void clipboard_write() {
    if (settings_->paste_method == PasteMethod::ctrl_v) {
      if (auto window = focused_window_class(simulator()); window && is_terminal(*window)) {
        to_terminal_ = true;
        log::info(kLogTarget, "Pasting into a terminal ({}) with Shift+Insert from the primary selection",
                  window->name.empty() ? window->instance : window->name);
      }
    }
    saved_ = read_selection().value_or("");
    if (auto w = write_selection(text_); !w)
      return finish(std::unexpected("Failed to write to clipboard: " + w.error()));
    wrote_clipboard_ = true;
    if (settings_->paste_delay_ms > 0)
      return after(std::chrono::milliseconds(settings_->paste_delay_ms), &PasteRun::chord_press);
    chord_press();
  }

  desktop::Expected<std::string> read_selection() const {
    return to_terminal_ ? app_.read_primary_text() : app_.read_clipboard_text();
  }
  desktop::Result write_selection(const std::string& text) const {
    return to_terminal_ ? app_.write_primary_text(text) : app_.write_clipboard_text(text);
  }
  PasteMethod chord() const { return to_terminal_ ? PasteMethod::shift_insert : settings_->paste_method; }

  void chord_press() {
    if (auto r = run_steps(chord_down(chord())); !r) {
      error_ = r.error();
      release_held();
      return after(kBeforeRestore, &PasteRun::clipboard_restore);
    }
    after(kChordHold, &PasteRun::chord_release);
  }

  void chord_release() {
    if (auto r = run_steps(chord_up(chord())); !r) {
      error_ = r.error();
      release_held();
    }
    after(kBeforeRestore, &PasteRun::clipboard_restore);
  }

  // Puts back what the clipboard held before, unless someone copied
  // something else meanwhile: that copy is the user's and stays.
  void clipboard_restore() {
    auto now = read_selection();
    if (now && *now == text_) {
      (void)write_selection(saved_);
    } else {
      log::debug(kLogTarget, "The clipboard changed during the paste; it is left as it is");
    }
    delivered();
  }

  // --- direct typing --------------------------------------------------------

  void type_text() {
    if (settings_->typing_tool != TypingTool::automatic) {
      auto tool = settings::enum_text(settings_->typing_tool);
      if (auto exe = find_on_path(tool)) {
        log::info(kLogTarget, "Typing through {}", exe->string());
        ToolCommand cmd = typing_tool_command(settings_->typing_tool, exe->string(), text_);
        return run_program(std::move(cmd.argv), std::move(cmd.input), &PasteRun::tool_finished);
      }
      log::warn(kLogTarget, "Typing tool {} not found on PATH; typing through the input simulator", tool);
    }
    auto entry = TextEntry::prepare(simulator(), text_);
    if (!entry) return finish(std::unexpected("Failed to send text directly: " + entry.error()));
    entry_.emplace(std::move(*entry));
    type_batches();
  }

  void type_batches() {
    while (!entry_->done()) {
      auto r = entry_->type_next();
      if (!r) {
        error_ = "Failed to send text directly: " + r.error();
        // Keys already sent may still be read with the borrowed symbols.
        return after(kKeymapSettle, &PasteRun::typing_finished);
      }
      if (*r) return after(kKeymapSettle, &PasteRun::type_batches);
    }
    typing_finished();
  }

  void typing_finished() {
    if (auto r = entry_->finish(); !r) log::warn(kLogTarget, "Could not restore the keyboard after typing: {}", r.error());
    entry_.reset();
    delivered();
  }

  void tool_finished() {
    auto tool = settings::enum_text(settings_->typing_tool);
    if (!outcome_) {
      error_ = fmt::format("Failed to send text directly: {} could not be started: {}", tool, outcome_.error());
    } else if (outcome_->end == ChildOutcome::End::timed_out) {
      error_ = fmt::format("Failed to send text directly: {} did not finish within {} and was stopped", tool,
                           core::format_elapsed(program_timeout(app_)));
    } else if (!outcome_->success()) {
      error_ = fmt::format("Failed to send text directly: {} failed: {}", tool, describe_outputs(*outcome_));
    }
    delivered();
  }

  // --- external script ------------------------------------------------------

  void run_script() {
    script_ = settings_->external_script_path.value_or("");
    if (script_.empty()) return finish(std::unexpected(std::string("External script path is not configured")));
    log::info(kLogTarget, "Pasting via external script: {}", script_);
    run_program({script_, text_}, std::nullopt, &PasteRun::script_finished);
  }

  void script_finished() {
    if (!outcome_) {
      error_ = fmt::format("Failed to execute external script '{}': {}", script_, outcome_.error());
    } else if (outcome_->end == ChildOutcome::End::timed_out) {
      error_ = fmt::format("External script '{}' did not finish within {} and was stopped. {}", script_,
                           core::format_elapsed(program_timeout(app_)), describe_outputs(*outcome_));
    } else if (!outcome_->success()) {
      std::string code = outcome_->end == ChildOutcome::End::exited ? fmt::format("Some({})", outcome_->exit_code)
                                                                    : std::string("None");
      error_ = fmt::format("External script '{}' failed with exit code {}. {}", script_, code,
                           describe_outputs(*outcome_));
    }
    delivered();
  }

  // The program runs on a worker thread; the main loop goes on meanwhile.
  void run_program(std::vector<std::string> argv, std::optional<std::string> input, Step then) {
    auto timeout = program_timeout(app_);
    core::Runtime::global().spawn_dictation(
        [self = shared_from_this(), argv = std::move(argv), input = std::move(input), timeout, then] {
          auto outcome = run_child(argv, input, timeout);
          self->app_.post_to_main([self, outcome = std::move(outcome), then]() mutable {
            self->outcome_ = std::move(outcome);
            ((*self).*then)();
          });
        });
  }

  // --- submit and end -------------------------------------------------------

  void delivered() {
    if (error_) return finish(std::unexpected(*error_));
    if (settings_->auto_submit) return after(kBeforeSubmit, &PasteRun::submit);
    finish({});
  }

  void submit() {
    if (auto r = run_steps(submit_steps(settings_->auto_submit_key)); !r) {
      release_held();
      return finish(std::unexpected(r.error()));
    }
    finish({});
  }

  void finish(PasteResult result) {
    if (lock_.owns_lock()) lock_.unlock();
    PasteDone done = std::move(done_);
    if (done) done(std::move(result));
  }

  desktop::App app_;
  std::string text_;
  PasteDone done_;
  std::shared_ptr<const settings::AppSettings> settings_;
  std::shared_ptr<InputSimulatorState> state_;
  std::unique_lock<std::mutex> lock_;
  std::vector<Key> held_;
  std::string saved_;
  bool wrote_clipboard_ = false;
  bool to_terminal_ = false;  // the default method, into a terminal
  std::optional<std::string> error_;
  std::optional<TextEntry> entry_;
  std::string script_;
  std::expected<ChildOutcome, std::string> outcome_;
};

void start_queued(const desktop::App& app, std::string text, PasteDone done) {
  auto queue = paste_queue(app);
  auto run = [app, queue, text = std::move(text), done = std::move(done)]() mutable {
    queue->busy = true;
    auto paste = std::make_shared<PasteRun>(
        app, std::move(text), [app, queue, done = std::move(done)](PasteResult result) {
          // The next paste starts only after this one's own follow-up ran.
          if (done) done(std::move(result));
          queue->busy = false;
          if (!queue->waiting.empty()) {
            auto next = std::move(queue->waiting.front());
            queue->waiting.pop_front();
            app.post_to_main(std::move(next));
          }
        });
    paste->start();
  };
  if (queue->busy) {
    queue->waiting.push_back(std::move(run));
    return;
  }
  run();
}

}  // namespace

void paste_text(const desktop::App& app, std::string text, PasteDone done) {
  if (!app.is_main_thread()) {
    app.post_to_main([app, text = std::move(text), done = std::move(done)]() mutable {
      start_queued(app, std::move(text), std::move(done));
    });
    return;
  }
  start_queued(app, std::move(text), std::move(done));
}

void paste_on_main_thread(PasteRequest request) {
  desktop::App app = request.app;
  std::string text = std::move(request.text);
  paste_text(app, std::move(text), [request = std::move(request)](PasteResult result) {
    if (result) {
      log::debug(kLogTarget, "Text pasted successfully in {}",
                 core::format_elapsed(std::chrono::steady_clock::now() - request.requested_at));
    } else {
      log::error(kLogTarget, "Failed to paste transcription: {}", result.error());
    }
    overlay::show_copy_overlay(request.app, request.overlay_text);
    tray::reset_tray_icon_to_idle(request.app);
  });
}

}  // namespace vellacor::clipboard
