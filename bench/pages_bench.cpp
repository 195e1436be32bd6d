// The embedded pages in WebKitGTK (needs an X display: source
// scripts/services.sh; start_xvfb): time from creating and showing the main
// window until its page is interactive (its first command arrives), and the
// proportional set size of the whole process tree with all three pages loaded.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>

#include <fmt/format.h>

#include "app_context/app_context.hpp"
#include "desktop/gtk/gtk_testing.hpp"

namespace {

using namespace vellacor;
using namespace vellacor::desktop;
using namespace vellacor::desktop::test_support;
namespace fs = std::filesystem;

// Page calls by window, with a waiter for the first one of each window.
struct FirstCalls {
  // The three methods below take this lock for their whole body, so a command may arrive on a
  // different thread from the one that waits.
  std::mutex m;
  std::map<std::string, std::promise<void>> waiting;
  void expect(const std::string& label) {
    std::lock_guard lock(m);
    // Must run before the window is created: arrived() drops a call whose label has no entry here.
    // Expecting the same label again replaces its promise.
    waiting[label] = std::promise<void>();
  }
  std::future<void> future(const std::string& label) {
    std::lock_guard lock(m);
    // A promise gives out its future only once, so ask once per expect(), and before the window
    // can make its first call, because arrived() removes the entry.
    return waiting[label].get_future();
  }
  void arrived(const std::string& label) {
    std::lock_guard lock(m);
    auto it = waiting.find(label);
    // Second and later commands of a window end here, as do those of windows nobody waits for;
    // setting the same promise twice would throw.
    if (it == waiting.end()) return;
    it->second.set_value();
    // The waiter's future shares ownership of the result, so it stays readable after the promise
    // is gone.
    waiting.erase(it);
  }
};

// The handler keeps a reference to calls, so calls must outlive the returned app. Both benchmarks
// declare it first, which destroys it last.
std::unique_ptr<GtkApp> start(FirstCalls& calls) {
  auto pages = app_context::make_page_server(app_context::build_application_context());
  return std::make_unique<GtkApp>(
      [&calls](AppBuilder& b) {
        b.invoke_handler([&calls](CommandRequest& req) {
          calls.arrived(req.window_label);
          // Every command gets a null reply at once, so no real command work enters the
          // measurements.
          req.reply.resolve(nullptr);
          return true;
        });
      },
      pages);
}

WindowConfig window(std::string label, std::string url, bool visible) {
  WindowConfig c;
  c.label = std::move(label);
  c.url = std::move(url);
  // Reads the label back from c, because the parameter was moved from two lines above.
  c.title = c.label;
  c.size = {680, 570};
  c.visible = visible;
  return c;
}

// Proportional size splits each shared page among the processes that map it, so sums over a tree
// do not count shared libraries several times. From "Pss:   1234 kB" the number parser skips the
// blanks and stops before the unit, giving 1234. A process that has gone or cannot be read counts
// as 0.
std::uint64_t pss_kib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Pss:")) return std::stoull(line.substr(4));
  return 0;
}

// This process and every descendant (the web, network and other WebKit processes).
std::uint64_t tree_pss_kib(int* processes) {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    // Only all-digit names are processes; this skips entries such as "self" and "meminfo".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The command name stands in parentheses and may itself hold blanks or a ")", so the fields
    // are counted from the last one: "42 (a) b) S 7" leaves "S 7", state S and parent 7.
    auto close = text.rfind(')');
    // A process that ended since the directory was listed gives an empty text and is left out.
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  auto in_tree = [&](pid_t p) {
    // Climbs from p towards init. The entries are read one after another, not at one instant, so
    // the hop limit guarantees an end even if reused pids formed a loop.
    for (int hops = 0; p > 1 && hops < 64; ++hops) {
      if (p == getpid()) return true;
      // The count() check keeps operator[] from inserting unknown parents while the loop below
      // walks the same map.
      p = parent.count(p) ? parent[p] : 0;
    }
    return false;
  };
  std::uint64_t total = 0;
  *processes = 0;
  for (const auto& [pid, ppid] : parent)
    if (in_tree(pid)) {
      total += pss_kib(pid);
      ++*processes;
    }
  return total;
}

void BM_MainPageInteractive(benchmark::State& state) {
  FirstCalls calls;
  auto app = start(calls);
  if (!app->error().empty()) {
    state.SkipWithError("no X display");
    return;
  }
  int n = 0;
  for (auto _ : state) {
    // A fresh label per iteration (main0, main1, ...) keeps late commands of an earlier window
    // from ending this wait.
    std::string label = fmt::format("main{}", n++);
    calls.expect(label);
    auto first = calls.future(label);
    auto begin = std::chrono::steady_clock::now();
    auto created = app->app().create_window(window(label, "/", true));
    if (!created) {
      state.SkipWithError(created.error().c_str());
      return;
    }
    if (first.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      state.SkipWithError("the main page never became interactive");
      return;
    }
    // Taken before the window is hidden, so hiding it stays out of the reported time.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    (void)created->hide();
  }
}
BENCHMARK(BM_MainPageInteractive)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_IdleTreeMemory(benchmark::State& state) {
  FirstCalls calls;
  auto app = start(calls);
  if (!app->error().empty()) {
    state.SkipWithError("no X display");
    return;
  }
  // As the application holds them: main shown, the two panels hidden. The
  // panels call nothing, so they get time to load.
  calls.expect("main");
  auto first = calls.future("main");
  (void)app->app().create_window(window("main", "/", true));
  (void)app->app().create_window(window("recording_overlay", "/src/overlay/index.html", false));
  (void)app->app().create_window(window("chat_overlay", "/src/chat/index.html", false));
  first.wait_for(std::chrono::seconds(30));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  int processes = 0;
  std::uint64_t kib = 0;
  // The counters are the result here; the time reported is merely that of one scan of /proc.
  for (auto _ : state) kib = tree_pss_kib(&processes);
  state.counters["pss_MiB"] = static_cast<double>(kib) / 1024.0;
  state.counters["processes"] = processes;
}
BENCHMARK(BM_IdleTreeMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
