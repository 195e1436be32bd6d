// Helper programs run without a shell, with a time limit that ends them and
// what they started; and the elapsed-time format of the paste log.
#include "clipboard/child_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "clipboard/paste.hpp"
#include "clipboard/testing/script_dir.hpp"

namespace vellacor::clipboard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using End = ChildOutcome::End;

using test_support::process_gone;
using TempDir = test_support::ScriptDir;

// Polls for up to about 5 seconds (500 tries, 10 ms apart) and returns as soon as the condition
// holds, for effects that another process brings about at its own pace.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// One script per way of ending, each compared on end, code or signal, and both outputs.
TEST(ChildProcess, ReportsHowTheProgramEndedAndWhatItWrote) {
  TempDir dir;
  struct Row {
    std::string name;
    std::string body;
    End end;
    // Holds the exit code when the row's end is exited, else the signal number; the check below
    // picks the matching field of the outcome.
    int code_or_signal;
    std::string out, err;
  };
  // The large row writes more than a pipe holds by default, first to one stream and then to the
  // other, so it ends only if both are drained while the program runs. Its zero bytes also show
  // that output is not cut at a NUL.
  const std::vector<Row> rows{
      {"success", "printf 'out'; printf 'err' >&2", End::exited, 0, "out", "err"},
      {"exit code", "echo line; exit 42", End::exited, 42, "line\n", ""},
      {"signal", "echo before; kill -TERM $$", End::signalled, SIGTERM, "before\n", ""},
      {"large output", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2", End::exited, 0,
       std::string(300000, '\0'), std::string(200000, '\0')},
      // Standard input is empty, not the test's terminal.
      {"no input", "cat; echo done", End::exited, 0, "done\n", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto outcome = run_child({dir.script("s.sh", row.body)}, std::nullopt, 20s);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->end, row.end);
    EXPECT_EQ(row.end == End::exited ? outcome->exit_code : outcome->signal, row.code_or_signal);
    EXPECT_EQ(outcome->success(), row.end == End::exited && row.code_or_signal == 0);
    // Compared as a bool with the size as message, so that a mismatch does not print hundreds of
    // thousands of bytes.
    EXPECT_TRUE(outcome->out == row.out) << outcome->out.size();
    EXPECT_TRUE(outcome->err == row.err) << outcome->err.size();
  }
}

// The script prints each argument in brackets and then copies its input to standard error, so one
// run shows both paths.
TEST(ChildProcess, ArgumentsArriveUnchangedAndInputIsFed) {
  TempDir dir;
  auto script = dir.script("args.sh", "for a in \"$@\"; do printf '[%s]' \"$a\"; done; cat >&2");
  std::string input(100000, 'i');
  input += "\nlast line";
  // A space, a command substitution, a quote and an empty string: a shell in between would split,
  // expand or drop these.
  auto outcome = run_child({script, "two words", "$(echo no)", "'; rm -rf /", ""}, input, 20s);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->out, "[two words][$(echo no)]['; rm -rf /][]");
  EXPECT_TRUE(outcome->err == input);
}

// A failed start must come back as the error value with the system's text, not as an outcome with
// an exit code.
TEST(ChildProcess, AProgramThatCannotStartIsAnError) {
  TempDir dir;
  auto missing = run_child({(dir.path / "missing").string()}, std::nullopt, 5s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");

  std::ofstream(dir.path / "plain") << "#!/bin/sh\n";
  // The file exists but has no execute bit, so starting it fails on permission and not on the
  // missing name.
  fs::permissions(dir.path / "plain", fs::perms::owner_read | fs::perms::owner_write);
  auto plain = run_child({(dir.path / "plain").string()}, std::nullopt, 5s);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "Permission denied");
}

// The script records the PID of its background sleep before it waits, which lets the test look for
// that process after the time-out. Output written before the kill must survive, and input nobody
// reads must not block the caller.
TEST(ChildProcess, ATimeOutEndsTheProgramAndWhatItStarted) {
  TempDir dir;
  auto script = dir.script("hang.sh", "sleep 1000 &\necho $! > '" + (dir.path / "child").string() +
                                          "'\necho waiting\nwait");
  auto outcome = run_child({script}, std::string("never read"), 500ms);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->end, End::timed_out);
  EXPECT_FALSE(outcome->success());
  EXPECT_EQ(outcome->out, "waiting\n");
  pid_t child = std::stoi(dir.read("child"));
  // Polled because the killed process may take a moment to disappear after the call has returned.
  EXPECT_TRUE(eventually([&] { return process_gone(child); }));
}

// A program may leave something running that keeps its output open; its
// own end is what counts.
TEST(ChildProcess, ADescendantHoldingTheOutputDoesNotHoldTheCaller) {
  TempDir dir;
  // The sleep inherits the output pipe, so end of file would not come for 1000 seconds although
  // the script itself exits at once.
  auto script = dir.script("detach.sh", "sleep 1000 &\necho $! > '" + (dir.path / "child").string() +
                                            "'\necho finished\nexit 0");
  auto outcome = run_child({script}, std::nullopt, 20s);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->end, End::exited) << "the caller waited for the descendant";
  EXPECT_EQ(outcome->out, "finished\n");
  // The script ended normally, so its sleep is still running and the test has to end it.
  pid_t child = std::stoi(dir.read("child"));
  ::kill(child, SIGKILL);
}

TEST(ChildProcess, FindsProgramsOnThePath) {
  auto sh = find_on_path("sh");
  ASSERT_TRUE(sh);
  EXPECT_TRUE(sh->is_absolute());
  EXPECT_FALSE(find_on_path("vellacor-no-such-tool"));
  EXPECT_FALSE(find_on_path("bin/sh")) << "names only, no paths";
  // Joined to a directory, an empty name would give the directory itself, which must not count as
  // a program.
  EXPECT_FALSE(find_on_path(""));
}

TEST(ChildProcess, OutputTextIsRepairedAndTrimmed) {
  // E9 opens a three-byte sequence but "!" does not continue it: one replacement character, and
  // the "!" stays.
  EXPECT_EQ(utf8_lossy("caf\xE9!"), "caf\xEF\xBF\xBD!");
  EXPECT_EQ(utf8_lossy("ok ✓"), "ok ✓");
  // A four-byte sequence cut after three bytes gives one replacement character, not three.
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x8E"), "\xEF\xBF\xBD");
  EXPECT_EQ(trim_white_space(" \t\n text with  inner space \r\n"), "text with  inner space");
  // U+3000 and U+00A0 are white space outside ASCII, so a test on ASCII blanks alone would leave
  // them.
  EXPECT_EQ(trim_white_space("\u3000全角\u00A0"), "全角");
  EXPECT_EQ(trim_white_space(" \n "), "");
}

}  // namespace
}  // namespace vellacor::clipboard
