// The web view's JavaScript engine runs inside our process and suspends
// threads for its garbage collector with a signal. These tests run the
// engine's collector in a child process next to our dictation-signal
// handlers, in both orders of start-up, and check that the collection
// finishes and that SIGUSR1 / SIGUSR2 still reach us.
#include <JavaScriptCore/JavaScript.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "signal_handle/signal_handle.hpp"

using namespace vellacor;

namespace {

// Several threads of one engine heap allocate and collect: a collection
// then has to suspend the other threads to scan their stacks. Nothing is
// released: the child ends with _exit, and tearing an engine down runs its
// code against the sanitizers' copies of shared library templates.
void collect_across_threads() {
  JSContextGroupRef group = JSContextGroupCreate();
  auto work = [group] {
    JSGlobalContextRef ctx = JSGlobalContextCreateInGroup(group, nullptr);
    JSStringRef script =
        JSStringCreateWithUTF8CString("let a = []; for (let i = 0; i < 20000; i++) a.push({x: i, s: 'v' + i}); a.length");
    for (int round = 0; round < 120; ++round) {
      JSEvaluateScript(ctx, script, nullptr, nullptr, 1, nullptr);
      if (round % 10 == 0) JSGarbageCollect(ctx);
    }
    JSStringRelease(script);
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back(work);
  for (auto& t : threads) t.join();
}

// Exit codes of the child.
constexpr int kOk = 0;
constexpr int kInstallFailed = 3;
constexpr int kSignalLost = 4;

// Our handlers must still take both dictation signals.
int check_dictation_signals(signal_handle::SignalRegistration& registration) {
  ::raise(SIGUSR1);
  ::raise(SIGUSR2);
  auto batch = registration.wait();
  if (!batch || *batch != std::vector<int>{SIGUSR1, SIGUSR2}) return kSignalLost;
  return kOk;
}

enum class Order { handlers_first, engine_first };

int child(Order order) {
  signal_handle::reserve_dictation_signals();
  if (order == Order::engine_first) JSGlobalContextCreate(nullptr);
  auto registration = signal_handle::SignalRegistration::create();
  if (!registration) return kInstallFailed;
  if (order == Order::handlers_first) JSGlobalContextCreate(nullptr);
  collect_across_threads();
  return check_dictation_signals(**registration);
}

// Runs `order` in a child process; a child that has not finished after the
// deadline is locked up and is killed.
std::string run_child(Order order) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(child(order));
  if (pid < 0) return "fork failed";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
      switch (WEXITSTATUS(status)) {
        case kOk: return "";
        case kInstallFailed: return "the signal handlers could not be installed";
        case kSignalLost: return "a dictation signal did not reach our handler";
        default: return "exit status " + std::to_string(WEXITSTATUS(status));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return "the garbage collection locked up";
}

class EngineGcSignal : public ::testing::TestWithParam<Order> {
 protected:
  void SetUp() override { ::unsetenv("JSC_SIGNAL_FOR_GC"); }
  void TearDown() override { ::unsetenv("JSC_SIGNAL_FOR_GC"); }
};

TEST_P(EngineGcSignal, CollectionFinishesAndDictationSignalsStillArrive) { EXPECT_EQ(run_child(GetParam()), ""); }

INSTANTIATE_TEST_SUITE_P(BothStartOrders, EngineGcSignal,
                         ::testing::Values(Order::handlers_first, Order::engine_first),
                         [](const auto& info) {
                           return info.param == Order::handlers_first ? "HandlersFirst" : "EngineFirst";
                         });

TEST(ReserveDictationSignals, KeepsAnotherSignalAndRemovesOnesWeUse) {
  struct Row {
    const char* preset;  // nullptr: unset
    bool kept;
  };
  const Row rows[] = {
      {nullptr, false}, {"10", false} /* SIGUSR1 */, {"12", false} /* SIGUSR2 */, {"15", false} /* SIGTERM */,
      {"abc", false},   {"0", false},  {"-3", false},  {"9999", false},  {"44", true},
  };
  const std::string ours = std::to_string(signal_handle::engine_gc_signal());
  for (const auto& row : rows) {
    if (row.preset) ::setenv("JSC_SIGNAL_FOR_GC", row.preset, 1);
    else ::unsetenv("JSC_SIGNAL_FOR_GC");
    signal_handle::reserve_dictation_signals();
    const char* now = std::getenv("JSC_SIGNAL_FOR_GC");
    if (row.kept) {
      ASSERT_NE(now, nullptr);
      EXPECT_STREQ(now, row.preset);
    } else {
      // Configured through the engine's switch (no variable left), or
      // through the variable where the library has no switch.
      EXPECT_TRUE(now == nullptr || now == ours) << (row.preset ? row.preset : "(unset)") << " -> " << now;
    }
  }
  ::unsetenv("JSC_SIGNAL_FOR_GC");
  EXPECT_NE(signal_handle::engine_gc_signal(), SIGUSR1);
  EXPECT_NE(signal_handle::engine_gc_signal(), SIGUSR2);
}

}  // namespace
