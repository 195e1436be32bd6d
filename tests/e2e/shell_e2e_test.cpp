// The real executable as a subprocess: command line, console and log file,
// and the hand-over of a second launch to a running instance.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <csignal>
#include <cstring>

#include <fmt/format.h>

#include "desktop/testing.hpp"
#include "sandbox.hpp"
#include "signal_handle/signal_handle.hpp"
#include "single_instance/single_instance.hpp"
#include "transcription_coordinator/testing.hpp"

using namespace vellacor;
namespace fs = std::filesystem;

namespace {

using e2e::read_file;
using e2e::Run;
using e2e::Sandbox;

// Lines with "[DATE][TIME]" in place of their actual timestamp, which is
// checked for shape: "[dddd-dd-dd][dd:dd:dd]".
std::string without_timestamps(const std::string& text) {
  static constexpr std::string_view kShape = "[dddd-dd-dd][dd:dd:dd]";
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string_view line(text.data() + start, end - start);
    bool stamped = line.size() > kShape.size();
    for (std::size_t i = 0; stamped && i < kShape.size(); ++i) {
      char c = line[i];
      stamped = kShape[i] == 'd' ? (c >= '0' && c <= '9') : c == kShape[i];
    }
    if (stamped) {
      out += "[DATE][TIME]";
      line.remove_prefix(kShape.size());
    }
    out += line;
    start = end;
  }
  return out;
}

std::string started_line_raw(bool start_hidden, bool no_tray, bool debug) {
  return fmt::format("[vellacor_app_lib][INFO] Command line: start_hidden={} no_tray={} debug={}\n", start_hidden,
                     no_tray, debug);
}

std::string started_line(bool start_hidden, bool no_tray, bool debug) {
  return fmt::format("[DATE][TIME][vellacor_app_lib][INFO] Command line: start_hidden={} no_tray={} debug={}\n",
                     start_hidden, no_tray, debug);
}

// Either the whole text (timestamps aside) or pieces it must contain.
struct Text {
  std::optional<std::string> exact;
  std::vector<std::string> pieces;
};
Text exactly(std::string s) { return {std::move(s), {}}; }
Text containing(std::vector<std::string> pieces) { return {std::nullopt, std::move(pieces)}; }

void expect_text(const std::string& actual, const Text& expected) {
  if (expected.exact) {
    EXPECT_EQ(without_timestamps(actual), *expected.exact);
  }
  for (const auto& piece : expected.pieces) EXPECT_NE(actual.find(piece), std::string::npos) << piece << "\n" << actual;
}

struct ArgCase {
  const char* name;
  std::vector<std::string> args;
  std::optional<std::string> log_filter;
  int status;
  Text out;
  Text err;
  bool log_written;
};

TEST(Executable, ArgumentTable) {
  const Text help = containing({"Vellacor - Speech to Text\nUsage: vellacor [OPTIONS]\n", "--start-hidden",
                                "--toggle-post-process", "Print help"});
  auto usage_error = [](std::string mention) {
    return containing({mention, "\n\nUsage: vellacor [OPTIONS]\n\nFor more information, try '--help'.\n"});
  };
  const auto quiet = exactly("");
  const auto started = [](bool hidden, bool no_tray, bool debug) { return containing({started_line_raw(hidden, no_tray, debug)}); };
  constexpr int kTerminated = 0;  // SIGTERM ends the loop as an orderly exit
  const std::vector<ArgCase> cases = {
      {"no arguments", {}, std::nullopt, kTerminated, started(false, false, false), quiet, true},
      {"start flags", {"--start-hidden", "--no-tray", "--debug"}, std::nullopt, kTerminated,
       started(true, true, true), quiet, true},
      {"toggle with no instance running starts normally", {"--toggle-transcription", "--cancel"}, std::nullopt,
       kTerminated, started(false, false, false), quiet, true},
      {"deep link", {"vellacor://open?x=1"}, std::nullopt, kTerminated,
       containing({started_line_raw(false, false, false), "[deep-link] RunEvent::Opened received: [vellacor://open?redacted]"}),
       quiet, true},
      {"help", {"--help"}, std::nullopt, 0, help, quiet, false},
      {"short help after a flag", {"--debug", "-h"}, std::nullopt, 0, help, quiet, false},
      {"version does not exist", {"--version"}, std::nullopt, 2, quiet,
       usage_error("The following argument was not expected: --version"), false},
      {"unknown option", {"--toggle-transcription", "--bogus"}, std::nullopt, 2, quiet, usage_error("--bogus"), false},
      {"flag with a value", {"--debug=yes"}, std::nullopt, 2, quiet, usage_error("--debug"), false},
      {"stray word", {"hello"}, std::nullopt, 2, quiet, usage_error("hello"), false},
      {"console at error hides info", {}, "error", kTerminated, quiet, quiet, true},
      {"unusable filter falls back to info", {}, "x=info=debug", kTerminated, started(false, false, false),
       exactly("Ignoring invalid VELLACOR_LOG value 'x=info=debug': invalid logging spec 'x=info=debug'. Falling "
               "back to info-level console logging\n"),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    auto r = box.run(c.args, c.log_filter,
                     c.log_written ? std::optional<std::string>("Setup finished") : std::nullopt);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.logged) << r.err;
    EXPECT_EQ(r.status, c.status);
    expect_text(r.out, c.out);
    expect_text(r.err, c.err);
    EXPECT_EQ(fs::exists(box.log_file()), c.log_written);
    if (c.log_written) {
      auto log = without_timestamps(read_file(box.log_file()));
      EXPECT_TRUE(log.starts_with("[DATE][TIME][vellacor_app_lib][INFO] Command line: ")) << log;
    }
    // The instance gives its place up when it ends.
    EXPECT_FALSE(fs::exists(box.instance_dir() / "instance.sock"));
  }
}

TEST(Executable, OversizedLogFileIsRestartedByAFirstLaunch) {
  Sandbox box;
  fs::create_directories(box.log_file().parent_path());
  std::ofstream(box.log_file()) << std::string(600000, 'o');
  auto r = box.run({}, std::nullopt, "Setup finished");
  EXPECT_TRUE(r.logged) << r.err;
  EXPECT_EQ(r.status, 0);
  auto log = without_timestamps(read_file(box.log_file()));
  EXPECT_TRUE(log.starts_with(started_line(false, false, false))) << log.substr(0, 200);
  EXPECT_LT(log.size(), 600000u);
}

// The running instance lives in this test process: a headless application
// whose coordinator records what reaches it.
class RunningInstance {
 public:
  explicit RunningInstance(const fs::path& dir) {
    auto claim = single_instance::claim_or_forward(dir, {{"vellacor"}, "/", {}});
    EXPECT_TRUE(claim && std::holds_alternative<std::unique_ptr<single_instance::InstanceGuard>>(*claim));
    if (!claim) return;
    guard_ = std::move(std::get<std::unique_ptr<single_instance::InstanceGuard>>(*claim));
    guard_->serve([this](single_instance::SecondLaunch launch) {
      signal_handle::handle_second_instance(app_.app(), launch.args, launch.cwd,
                                            [this](const desktop::App&) { count_show(); });
      std::lock_guard lock(mutex_);
      launches_.push_back(std::move(launch));
      changed_.notify_all();
    });
  }
  std::vector<single_instance::SecondLaunch> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return launches_.size() >= n; });
    return launches_;
  }
  std::vector<std::string> events() const { return coordinator_->events(); }
  int shows() const {
    std::lock_guard lock(mutex_);
    return shows_;
  }

 private:
  void count_show() {
    std::lock_guard lock(mutex_);
    ++shows_;
  }
  std::shared_ptr<transcription_coordinator::testing::RecordingCoordinator> coordinator_ =
      std::make_shared<transcription_coordinator::testing::RecordingCoordinator>();
  desktop::test_support::HeadlessApp app_{[this](desktop::AppBuilder& b) {
    b.manage<transcription_coordinator::TranscriptionCoordinator>(coordinator_);
  }};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<single_instance::SecondLaunch> launches_;
  int shows_ = 0;
  std::unique_ptr<single_instance::InstanceGuard> guard_;  // last: stops serving first
};

TEST(Executable, SecondLaunchForwardsAndLeavesTheRunningInstancesLogAlone) {
  Sandbox box;
  fs::create_directories(box.log_file().parent_path());
  const std::string existing(600000, 'k');  // oversized: a log set-up would restart it
  std::ofstream(box.log_file()) << existing;
  RunningInstance instance(box.instance_dir());

  auto toggle = box.run({"--toggle-transcription"});
  EXPECT_EQ(toggle.status, 0);
  EXPECT_EQ(toggle.out, "");
  EXPECT_EQ(toggle.err, "");
  // A malformed command line forwards nothing.
  auto bad = box.run({"--bogus", "--cancel"});
  EXPECT_EQ(bad.status, 2);
  auto link = box.run({"--start-hidden", "vellacor://open"});
  EXPECT_EQ(link.status, 0);
  EXPECT_EQ(link.out, "");

  auto launches = instance.wait_for(2);
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_EQ(launches[0].args, (std::vector<std::string>{VELLACOR_EXE, "--toggle-transcription"}));
  EXPECT_EQ(fs::path(launches[0].cwd), box.cwd());
  EXPECT_EQ(launches[1].args, (std::vector<std::string>{VELLACOR_EXE, "--start-hidden", "vellacor://open"}));
  EXPECT_EQ(launches[1].deep_links, std::vector<std::string>{"vellacor://open"});

  EXPECT_EQ(instance.events(), std::vector<std::string>{"input transcribe CLI pressed=true ptt=false"});
  EXPECT_EQ(instance.shows(), 1);
  EXPECT_EQ(read_file(box.log_file()), existing);
}

}  // namespace

namespace {

// A system call of the traced process at its entry or exit stop.
struct SyscallStop {
  pid_t pid;
  bool entry;
  long number;
  unsigned long first_arg, second_arg;
};

// Starts the executable stopped at its exec under this process's trace and
// lets it run system call by system call (through the exec of the program it
// starts) until `moment` answers true for a stop; then sends `signal` and
// lets the process go. Returns its id, or 0 when it ended first.
template <typename Moment>
pid_t spawn_signalled_when(const Sandbox& box, const std::vector<std::string>& args, int signal, Moment moment) {
  std::vector<std::string> env = box.environment();
  std::vector<std::string> argv{VELLACOR_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  auto c_strings = [](std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  };
  auto c_argv = c_strings(argv);
  auto c_env = c_strings(env);
  const std::string out_path = box.stdout_path().string(), err_path = box.stderr_path().string();
  const std::string cwd = box.cwd().string();

  pid_t pid = ::fork();
  if (pid < 0) return 0;
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::execve(VELLACOR_EXE, c_argv.data(), c_env.data());
    ::_exit(127);
  }
  int status = 0;
  // The stop at the exec: nothing of the new program has run yet.
  if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return 0;
  // Later execs stop as events, not as a SIGTRAP that would end the process.
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
  bool inside = false;
  int forward = 0;
  while (true) {
    if (::ptrace(PTRACE_SYSCALL, pid, nullptr, forward) != 0) return 0;
    forward = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return 0;
    if (status >> 16 != 0) continue;  // an event stop (the exec of the next program)
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      forward = WSTOPSIG(status);
      continue;
    }
    inside = !inside;
    user_regs_struct regs{};
    if (::ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) return 0;
    if (!moment(SyscallStop{pid, inside, static_cast<long>(regs.orig_rax), regs.rdi, regs.rsi})) continue;
    ::kill(pid, signal);
    ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    return pid;
  }
}

// The moment the process opens a file whose name holds `needle`.
pid_t spawn_signalled_while_opening(const Sandbox& box, const std::vector<std::string>& args,
                                    std::string_view needle, int signal) {
  return spawn_signalled_when(box, args, signal, [needle](const SyscallStop& stop) {
    if (!stop.entry || stop.number != SYS_openat) return false;
    char name[512] = {};
    std::ifstream mem(fmt::format("/proc/{}/mem", stop.pid), std::ios::binary);
    mem.seekg(static_cast<std::streamoff>(stop.second_arg));
    mem.read(name, sizeof name - 1);
    return std::string_view(name).find(needle) != std::string_view::npos;
  });
}

// Watches a process that was sent a dictation signal: it must stay alive
// until its log shows the toggle reaching the coordinator.
void expect_survives_and_toggles(const Sandbox& box, pid_t pid, int signal) {
  const std::string received = signal == SIGUSR1 ? "Received SIGUSR1" : "Received SIGUSR2";
  const std::string toggled = signal == SIGUSR1 ? "Coordinator: starting recording for 'transcribe_with_post_process'"
                                                : "Coordinator: starting recording for 'transcribe'";
  // Watched here, not reaped by the sandbox's wait: how it ended counts.
  int wstatus = 0;
  bool ended = false, seen = false;
  for (int i = 0; i < 3000 && !seen && !ended; ++i) {
    const std::string log = read_file(box.log_file());
    seen = log.find(received) != std::string::npos && log.find(toggled) != std::string::npos;
    ended = ::waitpid(pid, &wstatus, WNOHANG) == pid;
    if (!seen && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(ended) << "ended by " << (WIFSIGNALED(wstatus) ? strsignal(WTERMSIG(wstatus)) : "exit") << "\n"
                      << read_file(box.stderr_path());
  EXPECT_TRUE(seen) << read_file(box.log_file());
  auto run = box.finish(pid);
  EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace

// A dictation signal sent while the program is still loading its desktop
// libraries, a few milliseconds after the exec, neither ends it nor is lost:
// the toggle reaches the coordinator once set-up is done.
TEST(Executable, DictationSignalWhileTheLibrariesLoadIsHeldNotFatal) {
  for (int signal : {SIGUSR1, SIGUSR2}) {
    SCOPED_TRACE(signal);
    Sandbox box;
    pid_t pid = spawn_signalled_while_opening(box, {"--debug"}, "libgtk-3.so", signal);
    ASSERT_NE(pid, 0) << "the program ended or never loaded the desktop library";
    expect_survives_and_toggles(box, pid, signal);
  }
}

// The executable holds the dictation signals from before its first system
// call: one sent as that call returns (before any loader or library code
// could have run) is held as well.
TEST(Executable, DictationSignalAtTheFirstSystemCallIsHeldNotFatal) {
  for (int signal : {SIGUSR1, SIGUSR2}) {
    SCOPED_TRACE(signal);
    Sandbox box;
    pid_t pid = spawn_signalled_when(box, {"--debug"}, signal, [](const SyscallStop& stop) { return !stop.entry; });
    ASSERT_NE(pid, 0) << "the program ended before its first system call returned";
    expect_survives_and_toggles(box, pid, signal);
  }
}
