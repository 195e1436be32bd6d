/*
 * Checks the desktop App, Window and AppBuilder behaviour against the headless backend, so no
 * display is needed. A test builds a HeadlessApp, whose loop runs on a thread other than the
 * test's own, makes requests through app() and plays the page or the window system through
 * backend(). Builder hooks such as setup, invoke_handler and on_window_event are installed by the
 * callable given to the constructor. Because handlers, listeners and posted calls run on other
 * threads, results come back through latches, futures, atomics or mutex-guarded vectors, and the
 * assertions wait on these first.
 */
#include "desktop/app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "core/testing/task_limit.hpp"
#include "desktop/testing.hpp"

using namespace vellacor::desktop;
using test_support::HeadlessApp;
using namespace std::chrono_literals;

namespace {
// Managed state is keyed by type, so both registrations below compete for one slot; the value
// tells which of them was kept.
struct Counter {
  int value;
};
}  // namespace

TEST(DesktopState, FirstRegistrationWins) {
  HeadlessApp h;
  auto app = h.app();
  // A type nobody registered yields a null pointer, not an error.
  EXPECT_EQ(app.try_state<Counter>(), nullptr);
  EXPECT_TRUE(app.manage(std::make_shared<Counter>(Counter{1})));
  EXPECT_FALSE(app.manage(std::make_shared<Counter>(Counter{2})));
  ASSERT_NE(app.try_state<Counter>(), nullptr);
  EXPECT_EQ(app.try_state<Counter>()->value, 1);
}

TEST(DesktopMainThread, RunOnMainSyncFromWorkerAndFromMain) {
  HeadlessApp h;
  auto app = h.app();
  EXPECT_FALSE(app.is_main_thread());
  std::thread::id seen;
  bool nested_inline = false;
  // The call returns only once the lambda has finished, so seen and nested_inline can be plain
  // variables read straight afterwards.
  app.run_on_main_sync([&] {
    seen = std::this_thread::get_id();
    // Already on the main thread: runs inline instead of deadlocking.
    app.run_on_main_sync([&] { nested_inline = app.is_main_thread(); });
  });
  EXPECT_NE(seen, std::this_thread::get_id());
  EXPECT_TRUE(nested_inline);
  // A callable with a result takes the other branch of on_main, which carries the value back
  // through an optional.
  EXPECT_EQ(app.on_main([] { return 5; }), 5);
}

TEST(DesktopMainThread, DelayedCallsRunOnMainInDueOrderWithoutHoldingTheLoop) {
  HeadlessApp h;
  auto app = h.app();
  std::mutex m;
  std::vector<std::pair<std::string, bool>> ran;  // name, on the main thread
  // One count for each of the three delayed calls and one for the immediate call.
  std::latch all(4);
  // Taken before anything is posted, so the time measured from here is never shorter than a call's
  // real wait, and a punctual call cannot be flagged as early.
  auto posted = std::chrono::steady_clock::now();
  // Collects the delays of calls that ran too soon; it stays empty when timing is right.
  std::vector<std::chrono::milliseconds> late;
  auto record = [&](std::string name, std::chrono::milliseconds delay) {
    // name and delay are copied because the closure outlives this call of record. The count drops
    // after the vectors are written, so all.wait() also makes them readable without the lock.
    return [&, name, delay] {
      std::lock_guard lock(m);
      ran.emplace_back(name, app.is_main_thread());
      if (std::chrono::steady_clock::now() - posted < delay) late.push_back(delay);
      all.count_down();
    };
  };
  // Posted as 60, 20, 40 and then the immediate one, so the expected order of now, 20, 40, 60
  // cannot come from posting order.
  app.post_to_main_after(60ms, record("60ms", 60ms));
  app.post_to_main_after(20ms, record("20ms", 20ms));
  app.post_to_main_after(40ms, record("40ms", 40ms));
  app.post_to_main(record("now", 0ms));
  all.wait();
  EXPECT_EQ(ran, (std::vector<std::pair<std::string, bool>>{{"now", true}, {"20ms", true}, {"40ms", true}, {"60ms", true}}));
  EXPECT_TRUE(late.empty()) << "a delayed call ran before its time";

  // Still pending when the loop ends: dropped, never run.
  auto token = std::make_shared<int>(0);
  std::atomic<bool> ran_late{false};
  // The closure holds a second reference to token. A count back at 1 after stop() proves the
  // closure was destroyed, not just left unrun in a queue.
  app.post_to_main_after(1h, [token, &ran_late] { ran_late = true; });
  h.stop();
  EXPECT_FALSE(ran_late.load());
  EXPECT_EQ(token.use_count(), 1) << "the dropped call is released";
}

TEST(DesktopMainThread, SetupRunsOnMainThreadAndFailureEndsTheLoop) {
  std::atomic<bool> on_main{false};
  {
    HeadlessApp h([&](AppBuilder& b) {
      b.setup([&](App& a) -> Result {
        on_main = a.is_main_thread();
        return {};
      });
    });
    h.stop();
    EXPECT_TRUE(on_main.load());
  }
  // No stop() is needed here: the failing setup ends the loop by itself, and its error text comes
  // back unchanged as the result of the run.
  HeadlessApp failing([](AppBuilder& b) { b.setup([](App&) -> Result { return std::unexpected("no window"); }); });
  auto& r = failing.result();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no window");
}

TEST(DesktopEvents, EmitFromWorkerWhileMainThreadIsBlockedDoesNotDeadlock) {
  std::latch emitted(1);
  HeadlessApp h;
  auto app = h.app();
  std::atomic<int> listener_calls{0};
  app.listen("mic-level", [&](const Json&) { ++listener_calls; });
  std::thread worker;
  // The main thread blocks until a worker has emitted: emit must not need it.
  app.run_on_main_sync([&] {
    // Started inside the main-thread call but stored outside it, so that the join happens after
    // the main thread is free again.
    worker = std::thread([&] {
      app.emit("mic-level", Json::array({0.1, 0.2}));
      emitted.count_down();
    });
    // The expression is true as soon as wait() returns, so an emit that needed the main thread
    // would show up as a hang here, not as a failed expectation.
    EXPECT_TRUE(emitted.try_wait() || (emitted.wait(), true));
  });
  worker.join();
  EXPECT_TRUE(h.backend().wait_for_page_event("mic-level", 2s));
  // The listener runs on the event thread some time after emit returns, so this polls for up to
  // 200 times 5 ms, about a second, before the count is checked.
  for (int i = 0; i < 200 && listener_calls == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(listener_calls.load(), 1);
}

TEST(DesktopEvents, ListenersRunInEmissionOrderAndUnlistenStops) {
  HeadlessApp h;
  auto app = h.app();
  std::mutex m;
  std::vector<int> got;
  std::latch three(3);
  auto id = app.listen("n", [&](const Json& j) {
    // Listeners run on the event thread while the test thread owns got, hence the lock on both
    // sides.
    std::lock_guard lock(m);
    got.push_back(j.get<int>());
    three.count_down();
  });
  for (int i = 0; i < 3; ++i) app.emit("n", i);
  three.wait();
  app.unlisten(id);
  app.emit("n", 99);
  // Leaves time for a listener that was still registered to run; its 99 would then appear in got.
  std::this_thread::sleep_for(20ms);
  std::lock_guard lock(m);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

TEST(DesktopEvents, EmitToReachesOnlyThatPage) {
  HeadlessApp h;
  // No window is created first: the headless backend records the event under the given label, and
  // the check below relies on it being there once emit_to returns.
  h.app().emit_to("recording_overlay", "show-overlay", "recording");
  auto ev = h.backend().page_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].label, "recording_overlay");
  EXPECT_EQ(ev[0].payload, "recording");
}

TEST(DesktopWindows, RequestsAreRecordedAndInjectedFailuresReported) {
  HeadlessApp h;
  auto app = h.app();
  WindowConfig cfg;
  cfg.label = "main";
  cfg.visible = false;
  auto w = app.create_window(cfg);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w->is_visible(), false);
  // Arms one failure for the request with exactly this text. The show in between is not affected,
  // the first set_focus uses the failure up, and the second succeeds.
  h.backend().fail_next("focus main", "no focus today");
  EXPECT_TRUE(w->show().has_value());
  auto f = w->set_focus();
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error(), "no focus today");
  EXPECT_TRUE(w->set_focus().has_value());  // only the next one failed
  EXPECT_EQ(*w->is_visible(), true);
  auto reqs = h.backend().requests();
  EXPECT_NE(std::find(reqs.begin(), reqs.end(), "show main"), reqs.end());
  EXPECT_FALSE(app.get_window("nope").has_value());
  EXPECT_EQ(app.window_labels(), std::vector<std::string>{"main"});
}

TEST(DesktopWindows, CloseRequestedCanBePrevented) {
  HeadlessApp h([](AppBuilder& b) {
    b.on_window_event([](Window& w, const WindowEvent& e) {
      if (e.kind == WindowEventKind::close_requested && w.label() == "main") {
        // Without this the window would go away after the handler, as "other" does. Preventing the
        // close and hiding leaves "main" existing but invisible, which is what the end of the test
        // looks for.
        e.prevent_close();
        (void)w.hide();
      }
    });
  });
  auto app = h.app();
  for (auto label : {"main", "other"}) {
    WindowConfig c;
    c.label = label;
    ASSERT_TRUE(app.create_window(c));
    h.backend().inject_window_event(label, WindowEvent{WindowEventKind::close_requested});
  }
  app.run_on_main_sync([] {});  // drain the injected events
  auto main = h.backend().window("main");
  ASSERT_TRUE(main.has_value());
  EXPECT_FALSE(main->visible);
  EXPECT_FALSE(h.backend().window("other").has_value());
}

TEST(DesktopMonitors, InjectedLayoutIsReported) {
  HeadlessApp h;
  // The last argument is the index of the primary monitor: 1 selects "b", although "a" sits at the
  // origin.
  h.backend().set_monitors({Monitor{"a", {0, 0}, {1000, 800}, {0, 30}, {1000, 770}, 1.0},
                            Monitor{"b", {1000, 0}, {2000, 1200}, {1000, 0}, {2000, 1200}, 2.0}},
                           1);
  auto app = h.app();
  EXPECT_EQ(app.monitors().size(), 2u);
  EXPECT_EQ(app.primary_monitor()->name, "b");
  // With no monitors at all, the primary one is an empty optional.
  h.backend().set_monitors({});
  EXPECT_FALSE(app.primary_monitor().has_value());
}

TEST(DesktopCommands, CallsFromOnePageAreHandledInArrivalOrderOffTheMainThread) {
  // The locals the handler captures are declared before the app, so they outlive the command
  // thread that uses them.
  std::mutex m;
  std::vector<std::string> order;
  std::atomic<bool> any_on_main{false};
  HeadlessApp h([&](AppBuilder& b) {
    b.invoke_handler([&](CommandRequest& req) {
      // Returning false means the command is not known; the page then gets a rejection that names
      // it. Leaving before the push keeps it out of order.
      if (req.name == "unknown") return false;
      any_on_main = any_on_main || req.app().is_main_thread();
      // Gives "fast" and "fail" ample time to overtake if the calls of one window ran in parallel.
      if (req.name == "slow") std::this_thread::sleep_for(30ms);
      {
        std::lock_guard lock(m);
        order.push_back(req.name);
      }
      if (req.name == "fail")
        req.reply.reject("boom");
      else
        req.reply.resolve(std::get<Json>(req.payload));
      return true;
    });
  });
  auto& be = h.backend();
  // Each call returns a future at once, so all four are under way before the first answer is
  // awaited.
  auto a = be.call("main", "slow", Json{{"x", 1}});
  auto b = be.call("main", "fast", Json{{"y", 2}});
  auto c = be.call("main", "fail", Json::object());
  auto d = be.call("main", "unknown", Json::object());
  EXPECT_EQ(a.get(), std::make_pair(true, Json{{"x", 1}}));
  EXPECT_EQ(b.get(), std::make_pair(true, Json{{"y", 2}}));
  EXPECT_EQ(c.get(), std::make_pair(false, Json("boom")));
  auto nf = d.get();
  EXPECT_FALSE(nf.first);
  EXPECT_NE(nf.second.get<std::string>().find("unknown"), std::string::npos);
  std::lock_guard lock(m);
  EXPECT_EQ(order, (std::vector<std::string>{"slow", "fast", "fail"}));
  EXPECT_FALSE(any_on_main.load());
}

// A prompt call (a cancel) runs while a slow call of the same window is
// still running; the window's other calls keep their order behind it.
TEST(DesktopCommands, APromptCallDoesNotWaitBehindItsWindowsSlowCall) {
  std::mutex m;
  std::condition_variable cancelled_cv;
  bool cancelled = false;
  std::vector<std::string> order;
  HeadlessApp h([&](AppBuilder& b) {
    b.invoke_handler([&](CommandRequest& req) {
      std::unique_lock lock(m);
      if (req.name == "slow") {
        // Waits for the cancel; behind it in a queue, it would wait in vain.
        const bool seen = cancelled_cv.wait_for(lock, 10s, [&] { return cancelled; });
        order.push_back("slow");
        req.reply.resolve(seen);
      } else if (req.name == "cancel") {
        // Flag and push happen under one hold of m, so "cancel" is in order before "slow" can
        // wake, even if the cancel arrives first.
        cancelled = true;
        cancelled_cv.notify_all();
        order.push_back("cancel");
        req.reply.resolve(nullptr);
      } else {
        order.push_back(req.name);
        req.reply.resolve(nullptr);
      }
      return true;
    });
    b.prompt_commands([](std::string_view name) { return name == "cancel"; });
  });
  auto& be = h.backend();
  auto slow = be.call("main", "slow", Json::object());
  // Queued ahead of the cancel on purpose: a single queue would give slow, after, cancel, while
  // the expected order is cancel, slow, after.
  auto after = be.call("main", "after", Json::object());
  auto cancel = be.call("main", "cancel", Json::object());
  EXPECT_EQ(cancel.get(), std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(slow.get(), std::make_pair(true, Json(true))) << "the slow call never saw the cancel";
  EXPECT_EQ(after.get().first, true);
  std::lock_guard lock(m);
  EXPECT_EQ(order, (std::vector<std::string>{"cancel", "slow", "after"}));
}

// At the per-user task limit a window's first call cannot get its worker:
// that call fails with the reason, the application goes on, and a window
// whose worker runs is served as before.
TEST(DesktopCommands, AWindowWhoseWorkerCannotStartGetsAnErrorNotAnAbort) {
  std::unique_ptr<HeadlessApp> h;
  auto run = vellacor::core::test_support::run_without_new_tasks(
      [&] {
        // The app and the worker of window "served" must start while threads can still be created;
        // get() waits until that worker has answered.
        h = std::make_unique<HeadlessApp>([](AppBuilder& b) {
          b.invoke_handler([](CommandRequest& req) {
            req.reply.resolve(req.window_label);
            return true;
          });
        });
        (void)h->backend().call("served", "hello", Json::object()).get();
      },
      [&] {
        // "main" has made no call yet, so its worker would have to start now, under the limit.
        auto refused = h->backend().call("main", "hello", Json::object()).get();
        const std::string expected =
            "command hello failed: Failed to start a thread for the calls of window main: Resource temporarily "
            "unavailable (the per-user limit of tasks may be reached)";
        if (refused != std::make_pair(false, Json(expected))) {
          // The outcome travels back as a status number only, so the text that differed is printed
          // here. Status 1 means a wrong refusal, 2 that the running worker no longer serves.
          std::fprintf(stderr, "refused: %s\n", refused.second.dump().c_str());
          return 1;
        }
        if (h->backend().call("served", "hello", Json::object()).get() != std::make_pair(true, Json("served")))
          return 2;
        return 0;
      });
  EXPECT_TRUE(run.exited && run.status == 0) << run.describe();
}

TEST(DesktopCommands, ACommandMayWaitOnTheMainThread) {
  HeadlessApp h([](AppBuilder& b) {
    b.invoke_handler([](CommandRequest& req) {
      auto labels = req.app().window_labels();  // hops to main and back
      req.reply.resolve(static_cast<int>(labels.size()));
      return true;
    });
  });
  // The calling label "main" does not create a window, so the count is 0.
  EXPECT_EQ(h.backend().call("main", "count", Json::object()).get().second, 0);
}

namespace {
// Stands in for what a library keeps per thread (an error queue, say) and
// frees only when that thread ends.
std::atomic<bool> per_thread_state_released{false};
struct PerThreadState {
  ~PerThreadState() {
    // The slow destructor widens the gap: an app that went away without joining its command thread
    // would leave the flag false when it is checked.
    std::this_thread::sleep_for(100ms);
    per_thread_state_released = true;
  }
};
}  // namespace

TEST(DesktopCommands, WhatACommandKeptPerThreadIsReleasedWhenTheAppGoes) {
  // The flag is global, so a repeated run in the same process would otherwise find it already
  // true.
  per_thread_state_released = false;
  {
    HeadlessApp h([](AppBuilder& b) {
      b.invoke_handler([](CommandRequest& req) {
        // Constructed on the command thread when the handler first gets here, and destroyed only
        // when that thread ends.
        thread_local PerThreadState state;
        (void)state;
        req.reply.resolve(nullptr);
        return true;
      });
    });
    EXPECT_TRUE(h.backend().call("main", "touch", Json::object()).get().first);
    // The worker stays alive and idle after answering, so nothing has been released yet.
    EXPECT_FALSE(per_thread_state_released.load());
    // The job still holds the app for a moment after its answer; were it the
    // last holder, the app would end on that thread, which cannot join itself.
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(per_thread_state_released.load()) << "the idle command thread must have ended with the app";
}

TEST(DesktopRunEvents, InjectedRunEventsReachTheHandlerOnMain) {
  std::promise<std::vector<std::string>> got;
  HeadlessApp h({}, [&](App& a, const RunEvent& e) {
    // Other kinds of run event are ignored. Delivery off the main thread would leave the promise
    // unset and show up as the timeout below.
    if (e.kind == RunEventKind::opened && a.is_main_thread()) got.set_value(e.urls);
  });
  h.backend().inject_run_event(RunEvent{RunEventKind::opened, {"vellacor://a", "vellacor://b"}});
  // The future may be taken after the handler has set the value; the promise keeps it until then.
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(fut.get().size(), 2u);
}
