// How early a dictation signal may reach a starting Vellacor. While it runs,
// every core the bench may use (its affinity mask) is kept busy by spinning
// processes, two per core (VELLACOR_BUSY=0: none). A launch is a plain fork
// and exec, as a shell starts a program, each in a private home.
//
// BM_HoldWindow/<program>: for VELLACOR_LAUNCHES (100) launches, the time
// from the moment /proc/<pid>/exe names the new image until /proc/<pid>/status
// shows SIGUSR1 and SIGUSR2 blocked (window_us_p50, _p90, _max; a round of
// polling takes a few microseconds). No signal is sent; the process is killed
// as soon as the mask shows.
// BM_DeathsAfterImage/<program>/<delay in us>: as many launches, each sent
// SIGUSR2 that long after its new image appears; died counts those it ended
// (the others are killed once the mask shows).
// BM_SignalAtNewImage/<program>: as many launches sent SIGUSR2 the moment the
// new image appears, each then left to start: survived counts those still
// there once their log shows the signal received, toggled those whose
// coordinator then starts a recording for "transcribe" (needs the X display
// and sound server of the test services); each is ended with SIGTERM.
// Program 0 is the executable (vellacor); program 1 is the application
// program (vellacor-app) started directly, which holds the signals only once
// the dynamic loader has mapped the C library: how the executable was before.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.hpp"

namespace {

using namespace vellacor::e2e;
using Clock = std::chrono::steady_clock;

int launches() {
  if (const char* s = std::getenv("VELLACOR_LAUNCHES")) return std::max(1, std::atoi(s));
  return 100;
}

// The image /proc/<pid>/exe names: the program's path with its links resolved.
std::string program(int which) {
  std::error_code ec;
  auto path = fs::canonical(which == 0 ? VELLACOR_EXE : VELLACOR_APP_PROGRAM, ec);
  return ec ? std::string() : path.string();
}

// Spinning processes on every core of this process's mask, two each
// (none with VELLACOR_BUSY=0, for the figures of a quiet machine).
class BusyCores {
 public:
  BusyCores() {
    if (const char* busy = std::getenv("VELLACOR_BUSY"); busy && std::string_view(busy) == "0") return;
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    for (int i = 0; i < 2 * cores; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        volatile unsigned long n = 0;
        for (;;) n = n + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyCores() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  std::size_t count() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

struct Launch {
  pid_t pid = 0;
  Clock::time_point image_at{};
  bool image_seen = false;
};

// Forks and execs `exe` in the sandbox, and watches /proc/<pid>/exe until it
// names the image; `at_image` runs at that moment.
template <typename AtImage>
Launch launch(const Sandbox& box, const std::string& exe, AtImage at_image) {
  std::vector<std::string> env = box.environment();
  std::vector<std::string> argv{exe, "--debug"};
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
  Launch l;
  l.pid = ::fork();
  if (l.pid == 0) {
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(exe.c_str(), c_argv.data(), c_env.data());
    ::_exit(127);
  }
  if (l.pid < 0) return {};
  const std::string link = fmt::format("/proc/{}/exe", l.pid);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  char target[4096];
  for (long spins = 0; spins < 50'000'000; ++spins) {
    ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n <= 0) break;
    const std::string_view now(target, static_cast<std::size_t>(n));
    if (now == exe) {
      l.image_at = Clock::now();
      l.image_seen = true;
      at_image(l.pid);
      break;
    }
    if (now != self) break;  // past it already (the program it starts)
  }
  return l;
}

// Whether /proc/<pid>/status shows both dictation signals blocked; nothing
// once the process has ended (a zombie until it is reaped).
std::optional<bool> dictation_signals_blocked(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("State:") && line.find_first_of("ZX", 6) != std::string::npos) return std::nullopt;
    if (!line.starts_with("SigBlk:")) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    const unsigned long long both = (1ull << (SIGUSR1 - 1)) | (1ull << (SIGUSR2 - 1));
    return (mask & both) == both;
  }
  return std::nullopt;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// Waits until the process shows both signals blocked or has ended; true
// when it was still there with them blocked.
bool wait_until_held(pid_t pid) {
  for (;;) {
    auto blocked = dictation_signals_blocked(pid);
    if (!blocked) return false;
    if (*blocked) return true;
  }
}

void end(pid_t pid, int* wstatus = nullptr) {
  ::kill(pid, SIGKILL);
  int ignored = 0;
  ::waitpid(pid, wstatus ? wstatus : &ignored, 0);
}

void BM_HoldWindow(benchmark::State& state) {
  const std::string exe = program(static_cast<int>(state.range(0)));
  BusyCores busy;
  std::vector<double> windows_us;
  for (auto _ : state) {
    for (int i = 0; i < launches(); ++i) {
      Sandbox box;
      Launch l = launch(box, exe, [](pid_t) {});
      if (!l.pid) continue;
      if (l.image_seen && wait_until_held(l.pid))
        windows_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - l.image_at).count());
      end(l.pid);
    }
  }
  state.counters["busy_processes"] = static_cast<double>(busy.count());
  state.counters["measured"] = static_cast<double>(windows_us.size());
  state.counters["window_us_p50"] = percentile(windows_us, 0.5);
  state.counters["window_us_p90"] = percentile(windows_us, 0.9);
  state.counters["window_us_max"] = percentile(windows_us, 1.0);
}

void BM_DeathsAfterImage(benchmark::State& state) {
  const std::string exe = program(static_cast<int>(state.range(0)));
  const auto delay = std::chrono::microseconds(state.range(1));
  BusyCores busy;
  int died = 0, sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < launches(); ++i) {
      Sandbox box;
      Launch l = launch(box, exe, [delay](pid_t pid) {
        const auto at = Clock::now() + delay;
        while (Clock::now() < at) {
        }
        ::kill(pid, SIGUSR2);
      });
      if (!l.pid) continue;
      if (!l.image_seen) {
        end(l.pid);
        continue;
      }
      ++sent;
      wait_until_held(l.pid);
      int wstatus = 0;
      end(l.pid, &wstatus);
      died += WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGUSR2;
    }
  }
  state.counters["busy_processes"] = static_cast<double>(busy.count());
  state.counters["sent"] = sent;
  state.counters["died"] = died;
}

void BM_SignalAtNewImage(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs the X display and sound server of the test services");
    return;
  }
  const std::string exe = program(static_cast<int>(state.range(0)));
  BusyCores busy;
  int survived = 0, toggled = 0, died = 0, unseen = 0;
  for (auto _ : state) {
    for (int i = 0; i < launches(); ++i) {
      Sandbox box;
      Launch l = launch(box, exe, [](pid_t pid) { ::kill(pid, SIGUSR2); });
      if (!l.pid) continue;
      if (!l.image_seen) {
        ++unseen;
        end(l.pid);
        continue;
      }
      int wstatus = 0;
      bool ended = false, received = false, started = false;
      const auto deadline = Clock::now() + std::chrono::seconds(120);
      while (!started && !ended && Clock::now() < deadline) {
        const std::string log = read_file(box.log_file());
        received = log.find("Received SIGUSR2") != std::string::npos;
        started = received && log.find("Coordinator: starting recording for 'transcribe'") != std::string::npos;
        ended = ::waitpid(l.pid, &wstatus, WNOHANG) == l.pid;
        if (!started && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (ended) {
        ++died;
        continue;
      }
      survived += received;
      toggled += started;
      box.finish(l.pid);
    }
  }
  state.counters["busy_processes"] = static_cast<double>(busy.count());
  state.counters["survived"] = survived;
  state.counters["toggled"] = toggled;
  state.counters["died"] = died;
  state.counters["image_unseen"] = unseen;
}

}  // namespace

BENCHMARK(BM_HoldWindow)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_DeathsAfterImage)
    ->ArgsProduct({{0, 1}, {0, 100, 300, 1000, 3000, 10000}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_SignalAtNewImage)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);
