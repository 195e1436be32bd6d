// Pasting and typing against a real X display (Xvfb with a window manager):
// a small X application holds the focus and writes down what reaches it,
// reading the keys with the keymap and pasting the clipboard on its paste
// chords. The clipboard is served by the real GTK backend, from its main loop.
#include "clipboard/paste.hpp"
#include "clipboard/testing/script_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "clipboard/child_process.hpp"
#include "clipboard/input_simulator.hpp"
#include "clipboard/keyboard.hpp"
#include "clipboard/testing/key_recorder.hpp"
#include "clipboard/testing/terminal_window.hpp"
#include "core/log.hpp"
#include "desktop/gtk/gtk_testing.hpp"
#include "desktop/testing.hpp"
#include "overlay/copy_overlay_state.hpp"
#include "overlay/recording_overlay.hpp"
#include "settings/testing.hpp"

namespace vellacor::clipboard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::App;
using settings::AutoSubmitKey;
using settings::PasteMethod;
using settings::TypingTool;
using Events = std::vector<std::string>;
using test_support::KeyRecorder;
using test_support::ReceivedPaste;

// Blocks the calling test thread until the callback has run. paste_text moves the work to the main
// thread and the callback fires there, so calling this on the main thread would stop the loop it
// waits for and end in the timeout error.
PasteResult paste(const App& app, std::string text) {
  // PasteDone is a std::function, which needs a copyable callable, and a promise can only be
  // moved. The shared pointer also keeps the promise alive if the callback comes after the wait
  // below has given up.
  auto done = std::make_shared<std::promise<PasteResult>>();
  auto result = done->get_future();
  paste_text(app, std::move(text), [done](PasteResult r) { done->set_value(std::move(r)); });
  if (result.wait_for(30s) != std::future_status::ready) return std::unexpected(std::string("the paste never finished"));
  return result.get();
}

// The paste as a future, for tests that act while it runs.
std::future<PasteResult> start_paste(const App& app, std::string text) {
  // This future comes from a promise, so dropping it does not wait for the paste as one from
  // std::async would. A test has to wait on it itself before the fixture is torn down.
  auto done = std::make_shared<std::promise<PasteResult>>();
  auto result = done->get_future();
  paste_text(app, std::move(text), [done](PasteResult r) { done->set_value(std::move(r)); });
  return result;
}

// PasteRun::start() takes its settings once, so a change has to be made before the paste it is
// meant for. A template, because the tests pass generic lambdas.
template <typename F>
void set(F&& change) {
  settings::update_settings(std::forward<F>(change));
}

using test_support::process_gone;
using TempDir = test_support::ScriptDir;

// The recorder holding the focus, an input simulator registered, settings of
// our own; `App` is the real GTK backend or the headless one.
class PasteFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from this function only. A derived SetUp has to ask IsSkipped() before it
    // goes on, since recorder is still null then.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test starts Xvfb)";
    recorder = std::make_unique<KeyRecorder>();
    ASSERT_EQ(recorder->error(), "");
  }

  // Registers the state that PasteRun::start() looks up and keeps a second reference in the
  // fixture, so that sent_events() sends its marker through the same simulator and under the same
  // mutex as the pastes.
  void add_simulator(App a) {
    auto simulator = InputSimulator::create();
    ASSERT_TRUE(simulator) << simulator.error();
    simulator_state = std::make_shared<InputSimulatorState>(std::move(*simulator));
    a.manage(simulator_state);
  }

  // The key events a paste sent, all of them: a marker key clicked after it
  // arrives after everything the paste sent.
  Events sent_events() {
    {
      // A PasteRun holds this mutex from acquire() to finish(), which unlocks it before calling
      // done. After a finished paste it is therefore free; during one this line waits.
      std::lock_guard lock(simulator_state->mutex);
      auto r = click_key(*simulator_state->simulator, Key::insert);
      EXPECT_TRUE(r) << r.error();
    }
    // A finished chord ends with the release of its modifier, so even Shift+Insert leaves -Shift_L
    // last, and a trailing -Insert means that the marker has arrived.
    bool marked = recorder->wait_until([&] {
      auto e = recorder->events();
      return e.size() >= 2 && e.back() == "-Insert";
    });
    EXPECT_TRUE(marked) << "the marker key never arrived";
    auto events = recorder->events();
    // Drops the marker's own press and release: a Ctrl+V paste gives six events here and four
    // remain. Without a marker the list stays whole, so the failing comparison shows what did
    // arrive.
    if (marked) events.resize(events.size() - 2);
    recorder->clear();
    return events;
  }

  // The pastes the recorder received, once there are `n`.
  std::vector<ReceivedPaste> pastes(std::size_t n) {
    // The result of the wait is ignored on purpose: after a timeout the caller's comparison fails
    // and prints what came. More than n pastes are returned too, so a surplus one also fails it.
    recorder->wait_until([&] { return recorder->pastes().size() >= n; });
    return recorder->pastes();
  }

  // Every key is up again: no modifier stays held for the user's next keys.
  void expect_no_key_down() {
    // Most telling after sent_events(): once the marker has been read, the releases sent before it
    // have been read as well.
    EXPECT_EQ(recorder->keys_down(), Events{});
  }

  // Declared first so that it is destroyed last. The members of derived fixtures, the application
  // among them, are destroyed before any of these.
  settings::test_support::ScopedSettingsStore settings;
  log::Capture capture;
  std::unique_ptr<KeyRecorder> recorder;
  // Shared with the application's managed state. It stays null until add_simulator() has run, and
  // sent_events() dereferences it.
  std::shared_ptr<InputSimulatorState> simulator_state;
};

class GtkPaste : public PasteFixture {
 protected:
  void SetUp() override {
    PasteFixture::SetUp();
    // Skips and fatal assertions in the base SetUp only return from that function, so without this
    // check the setup would continue with no display or a broken recorder.
    if (IsSkipped() || HasFatalFailure()) return;
    gtk = std::make_unique<desktop::test_support::GtkApp>();
    ASSERT_EQ(gtk->error(), "");
    add_simulator(app());
  }
  // GoogleTest calls this even after a skipped or failed SetUp, when gtk may still be null.
  void TearDown() override {
    if (gtk) gtk->stop();
  }
  App app() const { return gtk->app(); }

  std::unique_ptr<desktop::test_support::GtkApp> gtk;
};

// ------------------------------------------------------------ clipboard ----

TEST_F(GtkPaste, ClipboardMethodsPasteWithTheirChordAndPutTheClipboardBack) {
  struct Row {
    PasteMethod method;
    std::string chord;
    Events events;
  };
  // The modifiers go up in the reverse order of going down: chord_up() releases Shift before
  // Control for Ctrl+Shift+V.
  const std::vector<Row> rows{
      {PasteMethod::ctrl_v, "ctrl+v", {"+Control_L", "+v", "-v", "-Control_L"}},
      {PasteMethod::ctrl_shift_v, "ctrl+shift+v", {"+Control_L", "+Shift_L", "+v", "-v", "-Shift_L", "-Control_L"}},
      {PasteMethod::shift_insert, "shift+insert", {"+Shift_L", "+Insert", "-Insert", "-Shift_L"}},
  };
  const std::string text = "Grüße, 你好 ✓ \"quoted\" $HOME";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.chord);
    recorder->clear();
    // Another X client owns the clipboard here, so the paste has to fetch the old text from it and
    // take the ownership over.
    recorder->own_clipboard("copied before ✓");
    set([&](auto& s) { s.paste_method = row.method; });

    auto result = paste(app(), text);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(pastes(1), (std::vector<ReceivedPaste>{{row.chord, text}}));
    EXPECT_EQ(sent_events(), row.events);
    expect_no_key_down();
    // By now the application owns the clipboard again with the saved text, and its main loop
    // answers this read.
    EXPECT_EQ(recorder->read_clipboard(), "copied before ✓");
  }
  // Checked after the loop because the capture spans all rows. No row sets a delay, so the 60ms
  // come from the settings store.
  EXPECT_TRUE(capture.contains(log::Level::info, "Using paste method: CtrlShiftV, delay: 60ms"));
}

TEST_F(GtkPaste, TrailingSpaceWithoutDelayAndAnEmptyClipboardBefore) {
  set([](auto& s) {
    s.append_trailing_space = true;
    // With no delay clipboard_write() calls chord_press() directly instead of through a delayed
    // call, so this covers the other branch.
    s.paste_delay_ms = 0;
  });
  // Owning the selection and then letting go leaves it without an owner, whatever an earlier test
  // had put there. The assertion below makes sure of that starting point.
  recorder->own_clipboard("soon gone");
  recorder->release_clipboard();
  ASSERT_EQ(recorder->read_clipboard(), std::nullopt);

  auto result = paste(app(), "hello");
  ASSERT_TRUE(result) << result.error();
  // The space is part of text_ from start() on, so the comparison in clipboard_restore() also runs
  // against "hello " and still recognises the paste's own text.
  EXPECT_EQ(pastes(1), (std::vector<ReceivedPaste>{{"ctrl+v", "hello "}}));
  // Only text is kept: what held no text holds an empty text now.
  EXPECT_EQ(recorder->read_clipboard(), "");
  EXPECT_TRUE(capture.contains(log::Level::info, "Using paste method: CtrlV, delay: 0ms"));
}

TEST_F(GtkPaste, ACopyMadeDuringThePasteIsNotOverwritten) {
  recorder->own_clipboard("old clipboard");
  // The recorder takes the clipboard once it has received the paste. clipboard_restore() then
  // reads a text that differs from "dictated" and writes nothing; without that comparison "old
  // clipboard" would come back.
  recorder->copy_after_paste("copied by the user meanwhile");
  auto result = paste(app(), "dictated");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(pastes(1), (std::vector<ReceivedPaste>{{"ctrl+v", "dictated"}}));
  EXPECT_EQ(recorder->read_clipboard(), "copied by the user meanwhile");
}

TEST_F(GtkPaste, PastesAskedTogetherRunOneAfterAnother) {
  recorder->own_clipboard("before both");
  // Both calls are posted from this thread in order. The second finds the queue busy and waits in
  // it until the first one's callback has returned.
  auto first = start_paste(app(), "first");
  auto second = start_paste(app(), "second");
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(pastes(2), (std::vector<ReceivedPaste>{{"ctrl+v", "first"}, {"ctrl+v", "second"}}));
  // Two complete chords with nothing interleaved: the second may not press Control before the
  // first has released it.
  EXPECT_EQ(sent_events(), (Events{"+Control_L", "+v", "-v", "-Control_L", "+Control_L", "+v", "-v", "-Control_L"}));
  // The second paste saves the clipboard only after the first has put it back. Had they
  // overlapped, the second could have saved "first" and restored that.
  EXPECT_EQ(recorder->read_clipboard(), "before both");
}

// A key that fails leaves no key down and the clipboard as it was.
TEST_F(GtkPaste, AFailedKeyReleasesWhatWasPressedAndPutsTheClipboardBack) {
  // An empty submit turns auto submit off. The keys in removed are taken out of the keymap for the
  // length of one paste.
  struct Row {
    std::string name;
    PasteMethod method;
    std::optional<AutoSubmitKey> submit;
    std::vector<std::uint32_t> removed;
    std::string error;
    Events events;
  };
  // Insert missing: Shift is down and in held_ when the click fails, so release_held() lets it go.
  // Control missing: the first step fails with held_ empty, so no event is sent; both Control keys
  // are removed because either would do. Return missing: the paste itself is complete, then the
  // submit presses Control, fails on Return and releases Control.
  const std::vector<Row> rows{
      {"insert missing", PasteMethod::shift_insert, std::nullopt, {XKB_KEY_Insert},
       "Failed to click Insert key: no key of the keyboard produces Insert", {"+Shift_L", "-Shift_L"}},
      {"control missing", PasteMethod::ctrl_shift_v, std::nullopt, {XKB_KEY_Control_L, XKB_KEY_Control_R},
       "Failed to press modifier key: no key of the keyboard produces Control", {}},
      {"return missing", PasteMethod::ctrl_v, AutoSubmitKey::ctrl_enter, {XKB_KEY_Return},
       "Failed to press Return key: no key of the keyboard produces Return",
       {"+Control_L", "+v", "-v", "-Control_L", "+Control_L", "-Control_L"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    recorder->clear();
    recorder->own_clipboard("the user's clipboard");
    set([&](auto& s) {
      s.paste_method = row.method;
      s.auto_submit = row.submit.has_value();
      s.auto_submit_key = row.submit.value_or(AutoSubmitKey::enter);
    });
    for (auto ks : row.removed) recorder->remove_key(ks);

    auto result = paste(app(), "text");
    // Has to come before sent_events(), whose marker is the Insert key that the first row removed,
    // and before the assertions, so that a failing one does not return with the keymap still
    // changed.
    recorder->restore_keymap();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), row.error);
    EXPECT_EQ(sent_events(), row.events);
    expect_no_key_down();
    EXPECT_EQ(recorder->read_clipboard(), "the user's clipboard");
  }
}

// The default method in real terminals: xterm and a VTE terminal take the
// paste on Shift+Insert from PRIMARY (Ctrl+V would reach the program inside
// as ^V). The user's clipboard and selection are as they were afterwards.
TEST_F(GtkPaste, TheDefaultMethodPastesIntoTerminals) {
  const std::string text = "Grüße, dictated ✓ $HOME";
  for (const std::string program : {"xterm", "sakura"}) {
    SCOPED_TRACE(program);
    ASSERT_TRUE(find_on_path(program)) << program << " is missing (scripts/apt-packages.txt lists it)";
    // Lives for one row and takes the focus from the recorder, so what the paste sends is checked
    // through the terminal and not through recorder events.
    test_support::TerminalWindow terminal(program);
    ASSERT_TRUE(terminal.wait_ready()) << program << " never took the focus";
    // Different texts in the two selections show which one was touched. The terminal path saves,
    // overwrites and restores PRIMARY and leaves the clipboard alone.
    ASSERT_TRUE(app().write_clipboard_text("copied before"));
    ASSERT_TRUE(app().write_primary_text("selected before"));
    // A capture for each program: the fixture's own would still hold the line from xterm when
    // sakura is checked.
    log::Capture rows_capture;

    auto result = paste(app(), text);
    ASSERT_TRUE(result) << result.error();
    // The paste's result says only that the keys were sent and the selection was put back, so the
    // terminal's output has to be waited for separately.
    EXPECT_TRUE(terminal.wait_received(text)) << "the terminal got: " << terminal.received();
    EXPECT_TRUE(rows_capture.contains(log::Level::info, "Pasting into a terminal"));
    EXPECT_EQ(app().read_clipboard_text(), desktop::Expected<std::string>("copied before"));
    EXPECT_EQ(app().read_primary_text(), desktop::Expected<std::string>("selected before"));
    EXPECT_TRUE(terminal.active()) << "the terminal lost the focus";
  }
}

// ---------------------------------------------------------- direct typing --

TEST_F(GtkPaste, DirectTypingEntersEveryCharacterAndGivesTheKeyboardBack) {
  struct Row {
    std::string name;
    TypingTool tool;
    bool caps_lock;
    std::string log_line;
    std::string text;
  };
  // Every character no key produces costs two keymap changes, which the
  // window manager answers slowly on Xvfb: a few of them make the point.
  const std::string text = "Grüße 你好 Ω €\nZweite Zeile: Ä <tab>\tend 🎉";
  // The Caps Lock row mixes upper and lower case because a lock left on would swap them. The last
  // row asks for a tool that is absent, so type_text() warns and falls back to TextEntry.
  const std::vector<Row> rows{
      {"input simulator", TypingTool::automatic, false, "", text},
      {"caps lock on", TypingTool::automatic, true, "", "Hello World, é!"},
      // xdotool borrows a spare key for every character the layout lacks and
      // gives it back at once; this recorder reads the key map after the
      // fact and can miss such a character, so the row stays with keys the
      // layout has (the borrowing itself is covered by the first row).
      {"xdotool", TypingTool::xdotool, false, "Typing through ", "Hallo Welt\nzweite zeile\tend"},
      {"tool not installed", TypingTool::ydotool, false, "Typing tool ydotool not found on PATH", "Fallback ok"},
  };
  set([](auto& s) { s.paste_method = PasteMethod::direct; });
  // Taken once before the loop, so a key code that one row failed to give back would also show in
  // the rows after it.
  const auto keymap_before = recorder->keymap();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The xdotool row needs the program and the ydotool row needs its absence. Either is passed
    // over without failing where the machine does not fit.
    if (row.tool == TypingTool::xdotool && !find_on_path("xdotool")) continue;
    if (row.tool == TypingTool::ydotool && find_on_path("ydotool")) continue;
    recorder->clear();
    recorder->set_caps_lock(row.caps_lock);
    set([&](auto& s) { s.typing_tool = row.tool; });

    auto result = paste(app(), row.text);
    ASSERT_TRUE(result) << result.error();
    // Key events reach the recorder asynchronously, so the full text may come a little after the
    // paste has reported success.
    EXPECT_TRUE(recorder->wait_until([&] { return recorder->typed() == row.text; })) << recorder->typed();
    if (!row.log_line.empty()) {
      auto level = row.tool == TypingTool::ydotool ? log::Level::warn : log::Level::info;
      EXPECT_TRUE(capture.contains(level, row.log_line));
    }
    // Read before the next line switches the lock off. TextEntry releases a locked Caps Lock to
    // type and locks it again in finish(), so the state has to match what the row began with.
    EXPECT_EQ(recorder->caps_lock(), row.caps_lock);
    recorder->set_caps_lock(false);
    expect_no_key_down();
    EXPECT_EQ(recorder->keymap(), keymap_before) << "borrowed key codes are given back";
  }
}

TEST_F(GtkPaste, SubmitKeysFollowTheDeliveredText) {
  struct Row {
    PasteMethod method;
    AutoSubmitKey key;
    Events events;
  };
  // "go" needs no Shift, so the typed part is four plain events. The method none ends in finish()
  // without passing through delivered(), which is where the submit is scheduled, so its list is
  // empty although auto submit is on.
  const std::vector<Row> rows{
      {PasteMethod::direct, AutoSubmitKey::enter, {"+g", "-g", "+o", "-o", "+Return", "-Return"}},
      {PasteMethod::direct, AutoSubmitKey::ctrl_enter,
       {"+g", "-g", "+o", "-o", "+Control_L", "+Return", "-Return", "-Control_L"}},
      {PasteMethod::direct, AutoSubmitKey::cmd_enter,
       {"+g", "-g", "+o", "-o", "+Super_L", "+Return", "-Return", "-Super_L"}},
      {PasteMethod::ctrl_v, AutoSubmitKey::enter, {"+Control_L", "+v", "-v", "-Control_L", "+Return", "-Return"}},
      {PasteMethod::none, AutoSubmitKey::enter, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(settings::enum_text(row.method)) + " " + std::string(settings::enum_text(row.key)));
    recorder->clear();
    set([&](auto& s) {
      s.paste_method = row.method;
      s.auto_submit = true;
      s.auto_submit_key = row.key;
    });
    auto result = paste(app(), "go");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(sent_events(), row.events);
    expect_no_key_down();
  }
}

// -------------------------------------------------------- external script --

TEST_F(GtkPaste, ExternalScriptGetsTheTextAsItsOnlyArgument) {
  TempDir dir;
  // The script stores its argument count and first argument. printf '%s' adds no line break, so
  // both files can be compared exactly, and they are complete because the paste reports only after
  // the script has ended.
  auto script = dir.script("paste.sh", "printf '%s' \"$#\" > '" + (dir.path / "count").string() + "'\nprintf '%s' \"$1\" > '" +
                                           (dir.path / "text").string() + "'");
  set([&](auto& s) {
    s.paste_method = PasteMethod::external_script;
    s.external_script_path = script.string();
    s.append_trailing_space = true;
    s.auto_submit = true;
  });
  // Full of characters a shell would act on. run_script() passes the text as one element of the
  // argument list, so nothing is expanded or split, and the count stays 1 despite the spaces and
  // the line break.
  const std::string text = "it's \"quoted\"; $(rm -rf /) `x` * \n second line";
  auto result = paste(app(), text);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(dir.read("count"), "1");
  EXPECT_EQ(dir.read("text"), text + " ");
  EXPECT_TRUE(capture.contains(log::Level::info, "Pasting via external script: " + script.string()));
  // The script sends no keys, so what arrives is the submit alone.
  EXPECT_EQ(sent_events(), (Events{"+Return", "-Return"}));
}

TEST_F(GtkPaste, ExternalScriptFailuresAreDescribed) {
  TempDir dir;
  struct Row {
    std::string name;
    std::optional<std::string> path;
    std::string error;
  };
  auto failing = dir.script("fails.sh", "echo '  some output  '\necho ' bad thing ' >&2\nexit 3");
  // The shell kills itself, so the outcome has no exit code and the text says None instead of
  // Some(n). What it printed before is still reported.
  auto killed = dir.script("killed.sh", "echo partial\nkill -9 $$");
  // Octal 351 is the byte E9, which is not valid UTF-8 on its own. utf8_lossy() turns it into
  // U+FFFD, the bytes EF BF BD in the expected text, and the blank after it is trimmed.
  auto garbled = dir.script("garbled.sh", "printf 'caf\\351 \\n' >&2\nexit 1");
  // Readable and writable but not executable, so starting it fails. That is reported as "Failed to
  // execute", apart from a script that ran and failed.
  auto plain = dir.script("plain.sh", "exit 0", fs::perms::owner_read | fs::perms::owner_write);
  const std::vector<Row> rows{
      {"exit code", failing.string(),
       "External script '" + failing.string() + "' failed with exit code Some(3). stderr: bad thing, stdout: some output"},
      {"signal", killed.string(),
       "External script '" + killed.string() + "' failed with exit code None. stderr: , stdout: partial"},
      {"invalid UTF-8", garbled.string(),
       "External script '" + garbled.string() + "' failed with exit code Some(1). stderr: caf\xEF\xBF\xBD, stdout: "},
      {"not set", std::nullopt, "External script path is not configured"},
      {"empty", std::string(), "External script path is not configured"},
      {"missing", "/nonexistent/paste.sh",
       "Failed to execute external script '/nonexistent/paste.sh': No such file or directory"},
      {"not executable", plain.string(), "Failed to execute external script '" + plain.string() + "': Permission denied"},
  };
  set([](auto& s) { s.paste_method = PasteMethod::external_script; });
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    set([&](auto& s) { s.external_script_path = row.path; });
    auto result = paste(app(), "text");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), row.error);
  }
  // Seven rows less the unset and the empty path make five: run_script() returns for those two
  // before it logs.
  EXPECT_EQ(capture.count(log::Level::info, "Pasting via external script: "), 5u) << "an unset path starts nothing";
}

TEST_F(GtkPaste, AScriptThatDoesNotEndIsStoppedAndTheLoopServesMeanwhile) {
  TempDir dir;
  // Replaces the 30 s default, which would use up the whole wait below. It still has to leave the
  // script time to start and the checks on the main loop time to finish.
  app().manage(std::make_shared<PasteLimits>(PasteLimits{.program_timeout = 1500ms}));
  // It waits for a sign that only a working main loop can give, then hangs
  // with a child of its own.
  auto script = dir.script("hangs.sh", "sleep 1000 &\necho $! > '" + (dir.path / "child").string() +
                                           "'\necho started > '" + (dir.path / "started").string() + "'\nwait");
  set([&](auto& s) {
    s.paste_method = PasteMethod::external_script;
    s.external_script_path = script.string();
  });
  // Makes the application the clipboard's owner, so the recorder's read below can be answered only
  // by its main loop. Blocking that loop on the script would fail the read.
  ASSERT_TRUE(app().write_clipboard_text("served while the script runs"));
  auto pasting = start_paste(app(), "text");
  // Without this wait the checks below could run before the script has started and would prove
  // nothing.
  ASSERT_TRUE(desktop::test_support::wait_until([&] { return dir.read("started") == "started\n"; }));

  // The clipboard we own is still served, and posted work still runs.
  EXPECT_EQ(recorder->read_clipboard(), "served while the script runs");
  std::promise<void> ran;
  app().post_to_main([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);

  ASSERT_EQ(pasting.wait_for(30s), std::future_status::ready);
  auto result = pasting.get();
  ASSERT_FALSE(result);
  // Both outputs are empty because the script sends its echoes to files. The limit of 1500ms is
  // printed as 1.5s.
  EXPECT_EQ(result.error(), "External script '" + script.string() +
                                "' did not finish within 1.5s and was stopped. stderr: , stdout: ");
  // The script writes this file before "started", so it is there by now. std::stoi stops at the
  // line break after the number.
  pid_t child = std::stoi(dir.read("child"));
  // Stopping the shell alone would leave its background sleep running, so the child's own process
  // id is checked. It may take a moment to disappear, hence the wait.
  EXPECT_TRUE(desktop::test_support::wait_until([&] { return process_gone(child); }, 5s))
      << "what the script started ends with it";
}

// ------------------------------------------------------------- the report --

// The headless backend records the copy overlay's events; the keys still go
// to the real display.
class PasteReport : public PasteFixture {
 protected:
  // May be called several times in one test. The old application goes first, while the state
  // registered with it still exists. A failed assertion in here returns from this function only,
  // not from the test.
  void start_app(bool with_simulator) {
    headless.reset();
    copy_state = std::make_shared<overlay::CopyOverlayState>();
    headless = std::make_unique<desktop::test_support::HeadlessApp>(
        [this](desktop::AppBuilder& b) { b.manage(copy_state); });
    ASSERT_TRUE(app().create_window(desktop::WindowConfig{.label = "main"}));
    ASSERT_TRUE(app().create_window(desktop::WindowConfig{
        .label = overlay::kRecordingOverlayLabel, .size = {overlay::kOverlayWidth, overlay::kOverlayHeight},
        .visible = false, .panel = true}));
    // Without it try_state<InputSimulatorState>() finds nothing, which is the case start() reports
    // as not initialized.
    if (with_simulator) add_simulator(app());
  }
  App app() const { return headless->app(); }

  // Posts the request as the dictation does and waits for the copy overlay.
  std::optional<desktop::Json> paste_and_show(std::string text, std::string overlay_text) {
    PasteRequest request{app(), std::move(text), std::move(overlay_text), std::chrono::steady_clock::now()};
    // paste_on_main_thread() belongs on the main thread. The lambda is mutable so that the request
    // can be moved on rather than copied.
    app().post_to_main([request = std::move(request)]() mutable { paste_on_main_thread(std::move(request)); });
    if (!headless->backend().wait_for_page_event("show-copy-overlay", 20s)) return std::nullopt;
    // Takes the first event of that name, which is the right one because each row starts a new
    // application with no earlier events.
    for (auto& e : headless->backend().page_events())
      if (e.event == "show-copy-overlay") return e.payload;
    return std::nullopt;
  }

  std::shared_ptr<overlay::CopyOverlayState> copy_state;
  std::unique_ptr<desktop::test_support::HeadlessApp> headless;
};

TEST_F(PasteReport, TheCopyOverlayShowsTheTextAfterEveryOutcome) {
  struct Row {
    std::string name;
    bool simulator;
    PasteMethod method;
    std::optional<std::string> log_line;  // error line when the paste fails
  };
  // The second row fails although its method is none: start() looks for the simulator before the
  // method is considered.
  const std::vector<Row> rows{
      {"none", true, PasteMethod::none, std::nullopt},
      {"no input simulator", false, PasteMethod::none,
       "Failed to paste transcription: Input simulator state is not initialized"},
      {"script not configured", true, PasteMethod::external_script,
       "Failed to paste transcription: External script path is not configured"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row on a fresh application: the simulator cannot be taken away.
    start_app(row.simulator);
    // A capture for each row, so that the lines which must be absent are not found from the row
    // before.
    log::Capture rows_capture;
    set([&](auto& s) {
      s.paste_method = row.method;
      s.append_trailing_space = true;
      s.auto_submit = true;
      s.external_script_path.reset();
    });

    auto payload = paste_and_show("Hallo Welt", "Hallo Welt");
    ASSERT_TRUE(payload);
    // No trailing space although the setting is on: PasteRun adds it to its own copy of the text,
    // and the overlay text travels separately in the request.
    EXPECT_EQ(*payload, (desktop::Json{{"state", "copy_ready"}, {"text", "Hallo Welt"}, {"preview", "Hallo Welt"}}));
    EXPECT_TRUE(copy_state->visible.load());
    // Logged before the check for the simulator, so the failing rows have this line too. The
    // outcome is logged before the overlay is shown, so once the overlay event is here these lines
    // can be checked without waiting.
    EXPECT_TRUE(rows_capture.contains(log::Level::info,
                                      "Using paste method: " + std::string(settings::variant_name(row.method))));
    if (row.log_line) {
      EXPECT_TRUE(rows_capture.contains(log::Level::error, *row.log_line));
      EXPECT_FALSE(rows_capture.contains(log::Level::debug, "Text pasted successfully in "));
    } else {
      EXPECT_TRUE(rows_capture.contains(log::Level::info, "PasteMethod::None selected - skipping paste action"));
      EXPECT_TRUE(rows_capture.contains(log::Level::debug, "Text pasted successfully in "));
      EXPECT_EQ(rows_capture.count(log::Level::error, ""), 0u);
    }
    // The method none sends no submit key either.
    if (row.simulator) {
      // Skipped for the row without a simulator: simulator_state would still be the one from the
      // row before, not one this application uses.
      EXPECT_EQ(sent_events(), Events{});
    }
  }
}

}  // namespace
}  // namespace vellacor::clipboard
