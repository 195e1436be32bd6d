// The GTK backend on a real X display (Xvfb with openbox under scripts/test).
#include "desktop/gtk/gtk_backend.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "core/log.hpp"
#include "core/temp_dir.hpp"
#include "desktop/gtk/gtk_testing.hpp"
#include "desktop/gtk/x11_probe.hpp"
#include "pages/test_pages.hpp"

using namespace vellacor::desktop;
using namespace vellacor::desktop::test_support;
using namespace std::chrono_literals;
namespace vlog = vellacor::log;

namespace {

// The fixture hands this policy to its PageServer. script-src lacks 'unsafe-inline', so an inline
// script element that a page adds does not run. A nonce in style-src makes the engine disregard
// the 'unsafe-inline' there. With no frame-src of its own, a frame falls back to default-src
// 'self', and a refused one is still reported under the name frame-src.
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: asset:; "
    "font-src 'self' data: asset:; media-src 'self' blob: asset:; connect-src 'self' https: wss:";

// What reached the back end: page calls and window events, in order.
class Journal {
 public:
  struct Call {
    std::string label, name;
    // Json keeps object keys in the order they were written, so a dump of the recorded arguments
    // can show the order in which the page sent them.
    Json args;
  };
  struct Event {
    std::string label;
    WindowEvent event;
  };

  // Wakes every waiter, not just one, because waiters hold different predicates and the one that
  // wakes first may not be the one this call satisfies.
  void call(Call c) {
    std::lock_guard lock(m_);
    calls_.push_back(std::move(c));
    cv_.notify_all();
  }
  void event(Event e) {
    std::lock_guard lock(m_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  // Rescans the journal from its start on each wake and takes nothing out, so a call that came
  // before the wait began counts too, and two waits with the same predicate find the same first
  // match. To see a second occurrence, count through calls() instead. The predicate runs with m_
  // held, so it must not call back into the journal. A timeout gives nullopt.
  template <typename Pred>
  std::optional<Call> wait_call(Pred pred, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(m_);
    std::optional<Call> found;
    cv_.wait_for(lock, timeout, [&] {
      for (auto& c : calls_)
        if (pred(c)) {
          // Copied out while the lock is held: once it is released, another call may make the
          // vector grow and move its elements.
          found = c;
          return true;
        }
      return false;
    });
    return found;
  }
  std::optional<Call> wait_call(const std::string& label, const std::string& name, std::chrono::milliseconds t = 20s) {
    return wait_call([&](const Call& c) { return c.label == label && c.name == name; }, t);
  }
  // Follows the same rules as wait_call: past events count and nothing is consumed. An event that
  // happened early in a test therefore still satisfies a wait made later in it.
  template <typename Pred>
  bool wait_event(Pred pred, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] {
      for (auto& e : events_)
        if (pred(e)) return true;
      return false;
    });
  }
  // Returns a copy of what has arrived so far, without waiting. A count or an absence read from it
  // means something only after the test has waited for a later call that must come behind the ones
  // in question.
  std::vector<Call> calls(const std::string& name) {
    std::lock_guard lock(m_);
    std::vector<Call> out;
    for (auto& c : calls_)
      if (c.name == name) out.push_back(c);
    return out;
  }
  std::vector<Event> events() {
    std::lock_guard lock(m_);
    return events_;
  }

 private:
  // Guards both vectors. The one condition variable serves calls and events alike, so a waiter for
  // a call also wakes on an event, finds no match and sleeps again.
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::vector<Event> events_;
};

// Runs one application per test, with the test body on its own thread: GTK objects are touched
// through h->on_main, pages are driven through h->page, and results come back through the journal
// or by polling. The probe looks at the same windows from the X side, which lets a test compare
// what the backend says with what the display shows.
class GtkBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The default window handler turns closing "main" into hiding it. Windows with other labels
    // get no such treatment, so a close request destroys them.
    start([](Window& w, const WindowEvent& e) {
      if (e.kind == WindowEventKind::close_requested && w.label() == "main") {
        e.prevent_close();
        (void)w.hide();
      }
    });
  }

  // Takes the window handler by value and copies it into the callbacks, because they outlive this
  // call. An empty function is allowed and leaves just the journal entry.
  void start(WindowEventFn on_window) {
    auto pages = std::make_shared<PageServer>(vellacor::pages::test_pages(), std::string(kPolicy));
    h = std::make_unique<GtkApp>(
        [this, on_window](AppBuilder& b) {
          // The dialogs and file metadata for the main window.
          auto table = std::make_shared<AccessTable>();
          for (const char* key : {"plugin:dialog|open", "plugin:dialog|ask", "plugin:fs|stat"})
            table->granted_commands[key] = {GrantedCommand{std::nullopt, {"main"}, {}, std::nullopt}};
          b.access(AccessSetup{table, {}, {}, ""});
          // Records each call before answering it, so names that are turned down below are in the
          // journal as well. "add" sums a and b, "fail" rejects, and "echo" or a name starting
          // with "page_" gets its own arguments back; that prefix is what the test pages use for
          // their reports.
          b.invoke_handler([this](CommandRequest& req) {
            Json args = std::get<Json>(req.payload);
            journal.call({req.window_label, req.name, args});
            if (req.name == "add") {
              // at() throws when a or b is missing, so a malformed "add" cannot pass for a sum.
              req.reply.resolve(args.at("a").get<int>() + args.at("b").get<int>());
            } else if (req.name == "fail") {
              req.reply.reject("boom");
            } else if (req.name == "echo" || req.name.starts_with("page_")) {
              req.reply.resolve(args);
            } else {
              // False means the handler does not know the command. The page then sees its promise
              // rejected with "command nope not found", as the first test checks.
              return false;
            }
            return true;
          });
          // The journal entry comes before the handler's action. A test that waits for
          // close_requested can thus wake before the window has been hidden, and has to poll for
          // the hiding separately.
          b.on_window_event([this, on_window](Window& w, const WindowEvent& e) {
            journal.event({w.label(), e});
            if (on_window) on_window(w, e);
          });
        },
        pages);
    // A fatal failure here leaves only start(), but GoogleTest does not run the test body once
    // SetUp has failed fatally, so no test goes on without a display.
    ASSERT_EQ(h->error(), "") << "no X display; scripts/test starts Xvfb";
    ASSERT_TRUE(probe.ok());
  }

  // Gives a 400 by 300 window whose title is its label. The snapshot, geometry and drag tests
  // count on that size.
  WindowConfig config(std::string label, std::string url = "/") {
    WindowConfig c;
    c.label = std::move(label);
    c.url = std::move(url);
    // Reads c.label, not the parameter, which has already been moved from.
    c.title = c.label;
    c.size = {400, 300};
    return c;
  }

  // Uses EXPECT since a function that returns a value cannot use ASSERT. The handle is made from
  // the label alone, so after a failed creation the test goes on with a handle whose calls report
  // "window not found".
  Window open(const WindowConfig& c) {
    auto w = h->app().create_window(c);
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error());
    return Window(h->app().core(), c.label);
  }

  // Opens a window and waits until its page reported itself.
  Journal::Call open_page(const WindowConfig& c) {
    open(c);
    auto ready = journal.wait_call(c.label, "page_ready");
    EXPECT_TRUE(ready.has_value()) << c.label << " never reported its page";
    // After a timeout the caller gets an empty call. Its args are null, so looking up "title" in
    // them yields null and the caller's comparison fails without a crash.
    return ready.value_or(Journal::Call{});
  }

  // Polls because the X window exists only once the toplevel is realized, and asks on the main
  // thread, as x11_window requires. Returns 0 when no id turned up in time.
  unsigned long xid(const std::string& label) {
    std::optional<unsigned long> id;
    wait_until([&] {
      id = h->on_main([&] { return h->backend().x11_window(label); });
      return id.has_value();
    });
    return id.value_or(0);
  }

  // The window manager handles requests in order: once it moved the window,
  // it also finished whatever the window's earlier map asked of it.
  bool settle(const std::string& label, int x, int y) {
    // The target must differ from where the window already is. Otherwise the first poll would
    // match at once and prove nothing about requests still waiting at the window manager, which is
    // why callers pick fresh coordinates each time, such as 120,880 and then 140,860.
    auto w = Window(h->app().core(), label);
    (void)w.set_position({static_cast<double>(x), static_cast<double>(y)});
    auto id = xid(label);
    return wait_until([&] {
      // Compares the outer frame, not the client area, because the position given to set_position
      // is that of the frame; a title bar would put the client area lower down.
      auto g = probe.geometry(id);
      return g && g->frame_x == x && g->frame_y == y;
    });
  }

  // Must be declared before h. Members are destroyed in reverse order, and the application's
  // callbacks write to this journal, so it has to outlive the application.
  Journal journal;
  std::unique_ptr<GtkApp> h;
  X11Probe probe;
};

}  // namespace

TEST_F(GtkBackendTest, PageLoadsFromTheSchemeAndCallsCommands) {
  auto ready = open_page(config("main"));
  EXPECT_EQ(ready.args["title"], "Test Main");
  EXPECT_EQ(ready.args["href"], "vellacor://localhost/");
  EXPECT_EQ(ready.args["rootColor"], "rgb(1, 2, 3)") << "the style sheet came through the scheme";

  // page() runs the text as the body of an async function, so it may use await, and its return
  // value comes back as JSON. This one call crosses from page to command handler and back: 2 + 3
  // gives 5.
  EXPECT_EQ(h->page("main", "return await window.__VELLACOR__.invoke('add', {a: 2, b: 3});"), Json(5));
  EXPECT_EQ(h->page("main", "try { await window.__VELLACOR__.invoke('fail', {}); return 'resolved'; }"
                            " catch (e) { return e; }"),
            Json("boom"));
  EXPECT_EQ(h->page("main", "try { await window.__VELLACOR__.invoke('nope', {}); return 'resolved'; }"
                            " catch (e) { return e; }"),
            Json("command nope not found"));
  EXPECT_EQ(h->page("main", "return await window.__VELLACOR__.invoke('echo');"), Json::object())
      << "no arguments travel as an empty object";
  // Picks the characters that tend to break script evaluation: non-ASCII letters, U+2028, which
  // older JavaScript took for a line end inside a string, quotes, and a closing script tag. Null,
  // a fraction, a negative number and a boolean check that value types survive.
  Json text = {{"text", "Grüße ✓ \u2028 \"quoted\" </script>"}, {"n", nullptr}, {"list", {1.5, -2, true}}};
  // The dump is spliced into the page's source as an object literal, which works because JSON text
  // is valid JavaScript.
  auto echoed = h->page("main", "return await window.__VELLACOR__.invoke('echo', " + text.dump() + ");");
  ASSERT_TRUE(echoed.has_value()) << echoed.error();
  EXPECT_EQ(journal.calls("echo").back().args.dump(), text.dump()) << "received with its keys in order";
  // The script's result reaches the test through the web process's value
  // copy, which does not keep key order; the value itself must be the same.
  EXPECT_EQ(nlohmann::json(*echoed), nlohmann::json(text));
  // Calls made together are handled in the order they were made.
  EXPECT_EQ(h->page("main", "const r = await Promise.all([1, 2, 3, 4, 5, 6].map("
                            "(i) => window.__VELLACOR__.invoke('echo', {i}))); return r.map((x) => x.i);"),
            Json({1, 2, 3, 4, 5, 6}));
  // The journal also holds the earlier echo calls without "i", so those are filtered out before
  // the order is compared.
  std::vector<int> order;
  for (const auto& c : journal.calls("echo"))
    if (c.args.contains("i")) order.push_back(c.args["i"].get<int>());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  // The page cannot replace the bridge.
  EXPECT_EQ(h->page("main", "try { window.__VELLACOR__ = null; } catch (e) {} "
                            "return typeof window.__VELLACOR__.invoke;"),
            Json("function"));
  EXPECT_TRUE(journal.calls("page_csp_violation").empty());

  auto png = std::filesystem::path(VELLACOR_FIXTURES_DIR) / "screenshots" / "desktop_gtk_main.png";
  // Removes an image left by an earlier run, so the checks below can pass only on a file written
  // now.
  std::filesystem::remove(png);
  ASSERT_TRUE(h->snapshot("main", png));
  std::ifstream in(png, std::ios::binary);
  // A PNG starts with an 8-byte signature, then the IHDR chunk's 4-byte length and 4-byte type,
  // then width at offset 16 and height at offset 20. That makes 24 bytes in all. If the file is
  // shorter, the rest of the buffer stays zero and the size checks fail.
  std::string head(24, '\0');
  in.read(head.data(), 24);
  EXPECT_EQ(head.substr(1, 3), "PNG");
  // Reads a big-endian 32-bit number. The cast to unsigned char matters where char is signed: 400
  // is stored as 00 00 01 90, and 0x90 would otherwise widen to a negative int and spoil the OR.
  // With the cast it is 256 + 144 = 400.
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(head[at]) << 24) | (static_cast<unsigned char>(head[at + 1]) << 16) |
           (static_cast<unsigned char>(head[at + 2]) << 8) | static_cast<unsigned char>(head[at + 3]);
  };
  EXPECT_EQ(be32(16), 400u) << "the whole page, as wide as the window";
  EXPECT_EQ(be32(20), 300u);
}

TEST_F(GtkBackendTest, PagesCarryTheirPolicyAndUnknownPathsServeTheMainPage) {
  // The path names no page of its own, yet the title shows that the main page was served for it.
  auto ready = open_page(config("main", "/settings"));
  EXPECT_EQ(ready.args["title"], "Test Main");
  auto overlay = open_page(config("overlay", "src/overlay/index.html"));
  EXPECT_EQ(overlay.args["title"], "Test Overlay");
  EXPECT_EQ(overlay.args["rootPadding"], "3px") << "the inline style with the response's nonce applies";

  // The policy header reaches the page: a script the page did not ship is refused,
  auto inline_ran = h->page("main",
                            "const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
                            "document.head.appendChild(s); return window.__inline === 1;");
  // An inline script would run during appendChild itself, so its mark would already be set when
  // the function returns. A false here means the script was refused, not that it was late.
  EXPECT_EQ(inline_ran, Json(false));
  // The page reports the violation from an event of its own, which may come after the script above
  // has returned, so it has to be waited for.
  EXPECT_TRUE(journal.wait_call("main", "page_csp_violation").has_value());
  // and with a nonce in style-src an inline style without it is refused as well.
  EXPECT_EQ(h->page("overlay", "const st = document.createElement('style');"
                               "st.textContent = '#root { padding-right: 7px; }'; document.head.appendChild(st);"
                               "return getComputedStyle(document.getElementById('root')).paddingRight;"),
            Json("0px"));

  // Module scripts and style sheets load only with their right content types,
  // so the loaded page already shows those; fetch shows the bytes.
  auto script = h->page("main", "const r = await fetch('/assets/main.js'); return [r.status, await r.text()];");
  ASSERT_TRUE(script.has_value()) << script.error();
  EXPECT_EQ((*script)[0], 200);
  // Looks for a word from the script's own text, because a status of 200 alone could also belong
  // to the main page served as a fallback.
  EXPECT_NE((*script)[1].get<std::string>().find("securitypolicyviolation"), std::string::npos);
  EXPECT_EQ(h->page("main", "return document.contentType;"), Json("text/html"));
  auto fallback = h->page("main", "const r = await fetch('/assets/gone.js'); return [r.status, await r.text()];");
  ASSERT_TRUE(fallback.has_value()) << fallback.error();
  // A missing asset is answered with the main page's HTML, so a page cannot learn from the mere
  // presence of a body that a file exists.
  EXPECT_NE((*fallback)[1].get<std::string>().find("<title>Test Main</title>"), std::string::npos);
}

TEST_F(GtkBackendTest, EventsReachPagesWithoutBlockingTheEmitter) {
  open_page(config("main"));
  open_page(config("overlay", "src/overlay/index.html"));
  auto app = h->app();
  // The name is tested first because other calls lack the "event" and "payload" keys, and reading
  // a missing key from a const Json is undefined.
  auto got = [&](const std::string& label, const std::string& event, const Json& payload) {
    return journal.wait_call([&](const Journal::Call& c) {
      return c.name == "page_got_event" && c.label == label && c.args["event"] == event && c.args["payload"] == payload;
    });
  };
  // Counts what is in the journal now. Used to show an absence, it must follow a wait for an event
  // that was sent later to the same page.
  auto count = [&](const std::string& label, const Json& payload) {
    int n = 0;
    for (const auto& c : journal.calls("page_got_event"))
      if (c.label == label && c.args["payload"] == payload) ++n;
    return n;
  };

  app.emit("ping", Json{{"n", 1}});
  EXPECT_TRUE(got("main", "ping", Json{{"n", 1}}));
  EXPECT_TRUE(got("overlay", "ping", Json{{"n", 1}}));

  app.emit_to("overlay", "ping", 2);
  app.emit_to("main", "pong", 3);  // delivered after the ping, so it marks that main saw what it would see
  EXPECT_TRUE(got("overlay", "ping", 2));
  EXPECT_TRUE(got("main", "pong", 3));
  EXPECT_EQ(count("main", 2), 0);

  // Waits for the page's answer before emitting again, so the listener is gone by the time the
  // next ping is sent. The pong after it then marks the point where that ping would have been
  // seen.
  EXPECT_EQ(h->page("main", "window.__unlisten(); return true;"), Json(true));
  app.emit("ping", 4);
  app.emit_to("main", "pong", 5);
  EXPECT_TRUE(got("overlay", "ping", 4));
  EXPECT_TRUE(got("main", "pong", 5));
  EXPECT_EQ(count("main", 4), 0) << "an unlistened handler hears nothing";

  // A worker emits while the main thread waits for that very worker.
  std::latch emitted(1);
  std::thread worker;
  // The main thread blocks in here until the worker has emitted. If emit waited for the main
  // thread, each would wait for the other and the test would hang. The locals captured by
  // reference stay valid because run_on_main_sync returns only after the body is done.
  app.run_on_main_sync([&] {
    worker = std::thread([&] {
      app.emit("ping", 6);
      emitted.count_down();
    });
    emitted.wait();
  });
  worker.join();
  EXPECT_TRUE(got("overlay", "ping", 6));
}

// A deferred page loads only when asked for or shown, and hears the events
// sent to it meanwhile, in order, once it said it is ready.
TEST_F(GtkBackendTest, DeferredPageLoadsWhenAskedAndHearsWhatCameMeanwhile) {
  open_page(config("main"));
  auto app = h->app();
  // Hidden and deferred together: a visible window would load its page on being shown, which is
  // the very thing the first half of the test must rule out.
  auto deferred = [&](const std::string& label) {
    auto c = config(label, "src/overlay/index.html");
    c.visible = false;
    c.load_deferred = true;
    return open(c);
  };
  auto asked = deferred("asked");
  auto shown = deferred("shown");
  // Collects payloads in arrival order, so comparing the vectors checks order and duplicates along
  // with content.
  auto got = [&](const std::string& label) {
    std::vector<Json> out;
    for (const auto& c : journal.calls("page_got_event"))
      if (c.label == label) out.push_back(c.args["payload"]);
    return out;
  };

  // Both deferred windows hold this one, while the next goes to "asked" alone. With the ping 3
  // sent later, "asked" ends with 1, 2, 3 and "shown" with 1, 3.
  app.emit("ping", 1);
  app.emit_to("asked", "ping", 2);
  // This wait is expected to run its full length, since it proves that nothing happens. The check
  // for "shown" after it can be short, because that page has had the same time to load by then.
  EXPECT_FALSE(journal.wait_call("asked", "page_ready", 1500ms)) << "nothing loads the page before it is asked for";
  EXPECT_FALSE(journal.wait_call("shown", "page_ready", 10ms));

  ASSERT_TRUE(asked.load_page());
  ASSERT_TRUE(journal.wait_call("asked", "page_ready"));
  ASSERT_TRUE(wait_until([&] { return got("asked").size() == 2; }));
  EXPECT_EQ(got("asked"), (std::vector<Json>{1, 2})) << "held events arrive in the order they were sent";
  EXPECT_TRUE(journal.wait_event(
      [](const Journal::Event& e) { return e.label == "asked" && e.event.kind == WindowEventKind::page_ready; }));
  ASSERT_TRUE(asked.load_page()) << "asking again changes nothing";
  app.emit("ping", 3);
  ASSERT_TRUE(wait_until([&] { return got("asked").size() == 3; })) << "a ready page hears events at once";
  EXPECT_FALSE(journal.wait_call("shown", "page_ready", 10ms));

  // Showing a window loads its page: a panel shown before its page was asked
  // for still hears why it was shown.
  ASSERT_TRUE(shown.show());
  ASSERT_TRUE(journal.wait_call("shown", "page_ready"));
  ASSERT_TRUE(wait_until([&] { return got("shown").size() == 2; }));
  EXPECT_EQ(got("shown"), (std::vector<Json>{1, 3}));
  EXPECT_EQ(got("asked"), (std::vector<Json>{1, 2, 3}));
}

// A realized panel has its X window while it stays hidden; showing it maps
// that same window.
TEST_F(GtkBackendTest, ARealizedPanelIsReadyForTheScreenWhileHidden) {
  open_page(config("main"));
  auto c = config("panel", "src/overlay/index.html");
  c.visible = false;
  c.load_deferred = true;
  c.panel = true;
  c.transparent = true;
  c.decorations = false;
  auto w = open(c);
  // Asks once, without polling, unlike xid(): the test needs to see that there is no X window
  // before realize() and that there is one right after it.
  auto x_window = [&] { return h->on_main([&] { return h->backend().x11_window("panel"); }); };
  EXPECT_FALSE(x_window().has_value()) << "a new hidden window is not realized";
  ASSERT_TRUE(w.realize());
  const auto id = x_window();
  ASSERT_TRUE(id.has_value());
  // Being realized and being mapped are separate in X: the window has an id here but is not on the
  // screen.
  EXPECT_FALSE(probe.viewable(*id));
  EXPECT_EQ(w.is_visible(), Expected<bool>(false));
  EXPECT_EQ(probe.depth(*id), 32) << "realized with the panel's RGBA visual";
  ASSERT_TRUE(w.realize()) << "again changes nothing";
  ASSERT_TRUE(w.show());
  EXPECT_TRUE(wait_until([&] { return probe.viewable(*id); }));
  // The same id shows that show() mapped the existing window. Had the toplevel been realized anew,
  // the id would have changed and the early work would have been wasted.
  EXPECT_EQ(x_window(), id);
}

namespace {

// The web processes this process started (WebKit's, found by their names).
std::vector<pid_t> web_processes() {
  // One pass over /proc fills both maps, and the ancestry is then worked out from them. Looking up
  // parents while still listing would miss those that come later in the directory.
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    // Process directories have purely numeric names; entries such as "self" or "meminfo" are
    // skipped.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The line reads "pid (name) state ppid ...", and the name may itself hold spaces and
    // brackets, so it runs from the first "(" to the last ")". From "42 (a) b) S 7" the name is
    // "a) b", and the text from close + 2 starts at "S 7", giving parent 7.
    const auto open = text.find('('), close = text.rfind(')');
    // A process may end between the listing and the read, which leaves the text empty, so both
    // searches fail and the entry is passed over.
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(pid)] = ppid;
    name[std::stoi(pid)] = text.substr(open + 1, close - open - 1);
  }
  std::vector<pid_t> out;
  for (const auto& [pid, ppid] : parent) {
    // The kernel keeps at most 15 characters of a process name, so the final "s" of
    // WebKitWebProcess is cut off. Looking for the full name would find nothing.
    if (!name[pid].starts_with("WebKitWebProces")) continue;
    // Climbs the chain of parents, since a helper process may stand between this process and the
    // web process. It stops at process 1 or at a parent missing from the map, which yields 0.
    // Other programs' web processes on the same machine are thereby left out.
    for (pid_t p = ppid; p > 1; p = parent.contains(p) ? parent[p] : 0)
      if (p == ::getpid()) {
        out.push_back(pid);
        break;
      }
  }
  return out;
}

// With the error code, opening the directory of a process that has gone gives an empty list
// instead of an exception. The caller checks for an empty list, since otherwise its loop over the
// names would pass without looking at anything.
std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(t.path() / "comm");
    std::string n;
    std::getline(comm, n);
    out.push_back(n);
  }
  return out;
}

}  // namespace

// The pages are drawn by the web process itself: no compositor thread and no
// graphics-stack workers, whose buffers would stay with the process for its
// whole life. A transparent panel is drawn the same way.
TEST_F(GtkBackendTest, PagesAreDrawnWithoutACompositor) {
  open_page(config("main"));
  auto overlay = config("overlay", "src/overlay/index.html");
  overlay.panel = true;
  overlay.transparent = true;
  overlay.decorations = false;
  overlay.size = {280, 36};
  open_page(overlay);
  ASSERT_TRUE(wait_until([&] { return probe.viewable(xid("main")) && probe.viewable(xid("overlay")); }));
  // Drawn at least once each: a snapshot waits for the page's drawing.
  vellacor::core::TempDir dir;
  ASSERT_TRUE(h->snapshot("main", dir.path() / "main.png"));
  ASSERT_TRUE(h->snapshot("overlay", dir.path() / "overlay.png"));
  // Threads may start a little after the first drawing, so they get time to appear before the list
  // is taken.
  std::this_thread::sleep_for(500ms);

  const auto processes = web_processes();
  ASSERT_EQ(processes.size(), 1u) << "the windows share one web process";
  const auto threads = thread_names(processes.front());
  ASSERT_FALSE(threads.empty());
  for (const auto& t : threads) {
    // "Compositor" is searched for anywhere in the name, while the graphics workers are matched by
    // prefix because such pools add a number or suffix to it.
    EXPECT_EQ(t.find("Compositor"), std::string::npos) << "thread " << t;
    EXPECT_FALSE(t.starts_with("llvmpipe") || t.starts_with("SkiaGPU")) << "thread " << t;
  }
}

TEST_F(GtkBackendTest, PanelShowsWithoutTakingTheFocus) {
  auto main = open(config("main"));
  auto main_id = xid("main");
  // Main must really hold the focus before the panel appears. Without that, the later checks that
  // the focus stayed put would have nothing to lose.
  ASSERT_TRUE(main.set_focus());
  ASSERT_TRUE(wait_until([&] { return probe.has_focus(main_id); })) << "the window manager never focused main";

  auto overlay = config("overlay", "src/overlay/index.html");
  overlay.panel = true;
  overlay.transparent = true;
  overlay.decorations = false;
  overlay.visible = false;
  overlay.size = {280, 36};
  overlay.position = LogicalPosition{100, 900};
  open(overlay);
  ASSERT_TRUE(h->app().get_window("overlay")->show());
  auto id = xid("overlay");
  ASSERT_TRUE(wait_until([&] { return probe.viewable(id); }));
  // std::includes needs both ranges sorted, which a std::set provides.
  std::set<std::string> wanted{"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"};
  ASSERT_TRUE(wait_until([&] {
    auto state = probe.net_wm_state(id);
    // Window managers keep "sticky" as the state or as the all-desktops number.
    bool sticky = state.contains("_NET_WM_STATE_STICKY") || probe.desktop(id) == 0xFFFFFFFFUL;
    return sticky && std::includes(state.begin(), state.end(), wanted.begin(), wanted.end());
  })) << "the window manager never took the panel's state: " << testing::PrintToString(probe.net_wm_state(id));
  // By the time the move to a new place has taken effect, the earlier map request has been dealt
  // with too. Checking the focus before that could pass simply because the window manager had not
  // got round to it.
  ASSERT_TRUE(settle("overlay", 120, 880));
  EXPECT_TRUE(probe.has_focus(main_id)) << "showing the panel took the focus";
  EXPECT_EQ(probe.wm_hints_input(id), std::optional<bool>(false));
  // What keeps window managers from focusing it: no input hint, user time 0.
  EXPECT_EQ(probe.user_time(id), std::optional<unsigned long>(0)) << "no focus on map";
  // The window type tells the window manager to treat this as a notification and not as an
  // ordinary application window.
  EXPECT_TRUE(probe.window_types(id).contains("_NET_WM_WINDOW_TYPE_NOTIFICATION"));
  EXPECT_EQ(probe.depth(id), 32) << "a transparent panel needs an RGBA visual";
  auto g = probe.geometry(id);
  ASSERT_TRUE(g.has_value());
  // The client area starting at the frame's own left edge means that no border was added.
  EXPECT_EQ(g->x, g->frame_x) << "no decorations";
  EXPECT_EQ(g->width, 280);
  EXPECT_EQ(g->height, 36);

  // Clicks can be let through to whatever lies below, and taken again.
  auto overlay_window = *h->app().get_window("overlay");
  // The count is that of the window's input region. With no rectangles left, the window takes no
  // pointer input and clicks land on what lies beneath; the drawing is not affected.
  EXPECT_GT(probe.input_rectangles(id), 0);
  ASSERT_TRUE(overlay_window.set_ignore_cursor_events(true));
  EXPECT_TRUE(wait_until([&] { return probe.input_rectangles(id) == 0; }));
  ASSERT_TRUE(overlay_window.set_ignore_cursor_events(false));
  EXPECT_TRUE(wait_until([&] { return probe.input_rectangles(id) > 0; }));

  // Asking this panel for the focus raises it and nothing more.
  ASSERT_TRUE(h->app().get_window("overlay")->set_focus());
  ASSERT_TRUE(settle("overlay", 140, 860));
  EXPECT_TRUE(probe.has_focus(main_id));

  // The chat panel takes the keyboard when asked, not when shown.
  auto chat = config("chat", "src/overlay/index.html");
  chat.panel = true;
  // This is the setting that differs from the overlay: both panels leave the focus alone when
  // shown, but this one accepts it on set_focus().
  chat.panel_accepts_keyboard = true;
  chat.transparent = true;
  chat.decorations = false;
  chat.visible = false;
  chat.position = LogicalPosition{600, 300};
  auto chat_window = open(chat);
  ASSERT_TRUE(chat_window.show());
  auto chat_id = xid("chat");
  ASSERT_TRUE(wait_until([&] { return probe.viewable(chat_id); }));
  ASSERT_TRUE(settle("chat", 620, 320));
  EXPECT_TRUE(probe.has_focus(main_id)) << "showing the chat panel took the focus";
  ASSERT_TRUE(chat_window.set_focus());
  EXPECT_TRUE(wait_until([&] { return probe.has_focus(chat_id); }));

  // Looks back over the whole test: the overlay may report that it lacks the focus, but must not
  // once have reported gaining it.
  for (const auto& e : journal.events())
    if (e.label == "overlay" && e.event.kind == WindowEventKind::focused) {
      EXPECT_FALSE(e.event.focused);
    }
}

TEST_F(GtkBackendTest, ShowHideMinimizeAndGeometry) {
  auto c = config("main");
  c.visible = false;
  c.position = LogicalPosition{50, 60};
  auto w = open(c);
  EXPECT_EQ(w.is_visible(), Expected<bool>(false));
  ASSERT_TRUE(w.show());
  EXPECT_EQ(w.is_visible(), Expected<bool>(true));
  auto id = xid("main");
  ASSERT_TRUE(wait_until([&] { return probe.viewable(id); }));
  // Polls the X side, because a resize is a request that the window manager carries out later, not
  // something finished when set_size() returns.
  auto size_is = [&](int width, int height) {
    return wait_until([&] {
      auto g = probe.geometry(id);
      return g && g->width == width && g->height == height;
    });
  };
  EXPECT_TRUE(size_is(400, 300));

  ASSERT_TRUE(w.set_size({500, 350}));
  EXPECT_TRUE(size_is(500, 350));
  EXPECT_TRUE(wait_until([&] { return w.inner_size() == Expected<PhysicalSize>(PhysicalSize{500, 350}); }));
  // The next request, 200 by 200, is below the minimum in both directions, so both are raised and
  // the window ends at 450 by 320.
  ASSERT_TRUE(w.set_min_size(LogicalSize{450, 320}));
  ASSERT_TRUE(w.set_size({200, 200}));
  EXPECT_TRUE(size_is(450, 320)) << "the minimum size holds";

  ASSERT_TRUE(settle("main", 200, 150));
  EXPECT_TRUE(wait_until([&] { return w.outer_position() == Expected<PhysicalPosition>(PhysicalPosition{200, 150}); }));
  auto monitor = w.current_monitor();
  ASSERT_TRUE(monitor && monitor->has_value());
  // Expects the test display to be a single 1920 by 1080 screen at scale 1, as the monitor test
  // does; on another display these checks fail.
  EXPECT_EQ((*monitor)->size, (PhysicalSize{1920, 1080}));
  EXPECT_EQ(w.scale_factor(), Expected<double>(1.0));

  ASSERT_TRUE(w.hide());
  // The backend's answer changes at once, whereas the X window disappears a little later, so the
  // first is checked directly and the second is polled.
  EXPECT_EQ(w.is_visible(), Expected<bool>(false));
  EXPECT_TRUE(wait_until([&] { return !probe.viewable(id); }));
  ASSERT_TRUE(w.show());
  EXPECT_TRUE(wait_until([&] { return probe.viewable(id); }));
  EXPECT_TRUE(wait_until([&] {
    auto g = probe.geometry(id);
    return g && g->frame_x == 200 && g->frame_y == 150;
  })) << "a window shown again keeps its place";

  // Minimized from outside the application, so the backend has to learn of it from the window
  // manager and not from a call of its own.
  probe.iconify(id);
  EXPECT_TRUE(wait_until([&] { return w.is_visible() == Expected<bool>(false); })) << "minimized is not visible";
  ASSERT_TRUE(w.unminimize());
  EXPECT_TRUE(wait_until([&] { return w.is_visible() == Expected<bool>(true) && probe.viewable(id); }));

  // A handle can be made for a label that has no window. The error comes from the call, not from
  // making the handle.
  auto missing = Window(h->app().core(), "nope").show();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "window not found: nope");
  auto twice = h->app().create_window(config("main"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "a window labelled main already exists");
  auto foreign = h->app().create_window(config("web", "https://example.invalid/"));
  EXPECT_FALSE(foreign) << "windows show only the application's pages";
}

// Brought back hidden or minimised, the window stays out of the way of what
// the user types into another application.
TEST_F(GtkBackendTest, ShownInactiveTheWindowLeavesTheFocusWhereItIs) {
  auto w = open(config("main"));
  auto id = xid("main");
  ASSERT_TRUE(wait_until([&] { return probe.viewable(id); }));
  auto other = probe.open_window("another application");
  ASSERT_TRUE(wait_until([&] { return probe.viewable(other); }));
  // One way of making the window go away before it is brought back; the loop puts each through the
  // same checks.
  struct Case {
    std::string name;
    std::function<void()> take_away;
  };
  const std::vector<Case> cases{
      {"hidden", [&] { ASSERT_TRUE(w.hide()); }},
      {"minimised by the window manager", [&] { probe.iconify(id); }},
      {"minimised by the application", [&] { ASSERT_TRUE(w.minimize()); }},
  };
  int shift = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each round its own target, 120,120 then 140,140 then 160,160. A repeated target might
    // match before the window manager had handled the latest map.
    shift += 20;
    // Hands the focus back to the other window in each round, so that every case starts from the
    // same state.
    probe.activate(other);
    ASSERT_TRUE(wait_until([&] { return probe.has_focus(other); })) << "the window manager never focused the other window";
    c.take_away();
    ASSERT_TRUE(wait_until([&] { return !probe.viewable(id); }));
    ASSERT_TRUE(w.show_inactive());
    ASSERT_TRUE(wait_until([&] { return probe.viewable(id) && w.is_visible() == Expected<bool>(true); }));
    // The window manager has handled the map once a round trip through it is done.
    ASSERT_TRUE(settle("main", 100 + shift, 100 + shift));
    EXPECT_TRUE(probe.has_focus(other)) << "the window came back with the focus";
  }
  // Asked for, the focus still comes.
  ASSERT_TRUE(w.set_focus());
  EXPECT_TRUE(wait_until([&] { return probe.has_focus(id); }));
}

TEST_F(GtkBackendTest, PreventedCloseKeepsTheWindowAndOthersClose) {
  auto main = open(config("main"));
  open(config("other"));
  auto main_id = xid("main"), other_id = xid("other");
  ASSERT_TRUE(wait_until([&] { return probe.viewable(main_id) && probe.viewable(other_id); }));

  // Asks for the close from outside, the way a window manager does for its close button, so the
  // request takes the full path through the toplevel to the window handler.
  probe.request_close(main_id);
  ASSERT_TRUE(journal.wait_event([](const Journal::Event& e) {
    return e.label == "main" && e.event.kind == WindowEventKind::close_requested;
  }));
  EXPECT_TRUE(wait_until([&] { return !probe.viewable(main_id); })) << "the handler hid it";
  EXPECT_TRUE(h->app().get_window("main").has_value());
  // The old handle still works, because the window was hidden and not destroyed.
  ASSERT_TRUE(main.show());
  EXPECT_TRUE(wait_until([&] { return probe.viewable(main_id); }));

  probe.request_close(other_id);
  ASSERT_TRUE(journal.wait_event([](const Journal::Event& e) {
    return e.label == "other" && e.event.kind == WindowEventKind::destroyed;
  }));
  EXPECT_FALSE(h->app().get_window("other").has_value());
  EXPECT_EQ(h->app().window_labels(), std::vector<std::string>{"main"});
}

TEST_F(GtkBackendTest, MonitorsAndCursor) {
  auto app = h->app();
  auto monitors = app.monitors();
  ASSERT_EQ(monitors.size(), 1u);
  const auto& m = monitors[0];
  EXPECT_EQ(m.position, (PhysicalPosition{0, 0}));
  EXPECT_EQ(m.size, (PhysicalSize{1920, 1080}));
  EXPECT_EQ(m.scale_factor, 1.0);
  EXPECT_FALSE(m.name.empty());
  // The work area may be smaller than the screen where a desktop panel reserves space, so it is
  // checked to lie within the screen and not to equal it.
  EXPECT_GE(m.work_position.x, 0);
  EXPECT_GE(m.work_position.y, 0);
  EXPECT_LE(m.work_position.x + m.work_size.width, 1920);
  EXPECT_LE(m.work_position.y + m.work_size.height, 1080);
  EXPECT_GT(m.work_size.width, 0);
  EXPECT_EQ(app.primary_monitor(), std::optional<Monitor>(m));

  // Besides a point inside, this tries the last column and the last row: on a 1920 by 1080 screen
  // the largest coordinates are 1919 and 1079.
  for (auto [x, y] : {std::pair{321, 234}, std::pair{1919, 0}, std::pair{0, 1079}}) {
    probe.warp_pointer(x, y);
    EXPECT_TRUE(wait_until([&] { return app.cursor_position() == Expected<PhysicalPosition>(PhysicalPosition{x, y}); }))
        << x << "," << y;
  }
}

TEST_F(GtkBackendTest, DelayedCallsRunOnMainInDueOrder) {
  auto app = h->app();
  std::mutex m;
  std::vector<std::pair<std::string, bool>> ran;  // name, on the main thread
  std::latch all(3);
  // The returned function keeps its own copy of the name, since the parameter is gone when it
  // runs. The rest it holds by reference, which is sound here because the test waits on the latch
  // before those locals go away.
  auto record = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(m);
      ran.emplace_back(name, app.is_main_thread());
      all.count_down();
    };
  };
  // Posted in the reverse of the order in which they are due, so running them in posting order
  // would fail the comparison.
  app.post_to_main_after(80ms, record("80ms"));
  app.post_to_main_after(20ms, record("20ms"));
  app.post_to_main(record("now"));
  all.wait();
  EXPECT_EQ(ran, (std::vector<std::pair<std::string, bool>>{{"now", true}, {"20ms", true}, {"80ms", true}}));

  // Still pending when the loop ends: dropped with it, not left to a later
  // loop on the same thread.
  auto token = std::make_shared<int>(0);
  app.post_to_main_after(1h, [token] {});
  // One reference is the local and the other belongs to the pending function. Back at 1 after
  // stop(), the count shows that the function was destroyed without having come due.
  EXPECT_EQ(token.use_count(), 2);
  h->stop();
  EXPECT_EQ(token.use_count(), 1);
}

TEST_F(GtkBackendTest, ClipboardTextRoundTripsWithOtherApplications) {
  auto app = h->app();
  const std::string text = "Grüße ✓ vellacor\nsecond line";
  ASSERT_TRUE(app.write_clipboard_text(text));
  EXPECT_EQ(app.read_clipboard_text(), Expected<std::string>(text));
  EXPECT_TRUE(probe.clipboard_owned());
  EXPECT_EQ(probe.read_clipboard(5s), std::optional<std::string>(text)) << "another application reads what we wrote";

  // With the probe as owner, the backend must fetch the text from another client and cannot answer
  // from what it wrote itself.
  probe.own_clipboard("from another application ✓");
  EXPECT_EQ(app.read_clipboard_text(), Expected<std::string>("from another application ✓"));
  probe.release_clipboard();  // its owner is gone: the clipboard is empty
  auto empty = app.read_clipboard_text();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(),
            "The clipboard contents were not available in the requested format or the clipboard is empty.");
  // Empty text that was written on purpose is a valid content and reads back as such. It differs
  // from a clipboard without an owner, which gives the error above.
  ASSERT_TRUE(app.write_clipboard_text(""));
  EXPECT_EQ(app.read_clipboard_text(), Expected<std::string>(""));
}

TEST_F(GtkBackendTest, ThemeFollowsTheDesktopSetting) {
  auto main = open(config("main"));
  auto set_dark = [&](bool dark) {
    // GTK settings belong to the main thread, so the change is made there. The property is set on
    // the default settings object, and so affects the whole process.
    h->on_main([&] {
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    });
  };
  auto theme_event = [&](Theme t) {
    return journal.wait_event([&](const Journal::Event& e) {
      return e.label == "main" && e.event.kind == WindowEventKind::theme_changed && e.event.theme == t;
    });
  };
  set_dark(false);
  auto before = main.theme();
  ASSERT_TRUE(before);
  set_dark(true);
  // With a desktop theme that is dark by itself, turning the preference on changes nothing, so no
  // event would come. The event checks therefore apply only when the theme started out light.
  if (*before == Theme::light) {
    EXPECT_TRUE(theme_event(Theme::dark));
  }
  EXPECT_EQ(main.theme(), Expected<Theme>(Theme::dark));
  set_dark(false);
  if (*before == Theme::light) {
    EXPECT_TRUE(theme_event(Theme::light));
    EXPECT_EQ(main.theme(), Expected<Theme>(Theme::light));
  }
}

TEST_F(GtkBackendTest, AccessoryPolicyTakesWindowsOffTheTaskbar) {
  open(config("main"));
  auto id = xid("main");
  ASSERT_TRUE(wait_until([&] { return probe.viewable(id); }));
  auto skips = [&] { return probe.net_wm_state(id).contains("_NET_WM_STATE_SKIP_TASKBAR"); };
  EXPECT_FALSE(skips());
  auto app = h->app();
  ASSERT_TRUE(app.set_activation_policy(ActivationPolicy::accessory));
  EXPECT_EQ(app.activation_policy(), ActivationPolicy::accessory);
  EXPECT_TRUE(wait_until(skips));
  ASSERT_TRUE(app.set_activation_policy(ActivationPolicy::regular));
  EXPECT_TRUE(wait_until([&] { return !skips(); }));
}

TEST_F(GtkBackendTest, NavigationStaysInsideTheApplication) {
  // Starts capturing before the page opens, so the search for "secret" further down covers
  // everything logged during the test.
  vlog::Capture logs;
  open_page(config("main"));
  auto blocked = [&](std::string_view what) {
    return wait_until([&] { return logs.contains(vlog::Level::warn, what); });
  };
  auto opened = [&](const std::string& uri) {
    return wait_until([&] {
      auto all = GtkApp::opened();
      return std::find(all.begin(), all.end(), uri) != all.end();
    });
  };
  // The address carries a query on purpose. The expected message names only its scheme and host,
  // and the loop over the records later checks that the token did not reach the log.
  ASSERT_TRUE(h->page("main", "location.href = 'https://example.invalid/x?token=secret'; return 1;"));
  EXPECT_TRUE(blocked("Blocked navigation of window main to https://example.invalid"));
  // Frames of other origins are refused by the policy before any navigation.
  ASSERT_TRUE(h->page("main", "const f = document.createElement('iframe'); f.src = 'https://frame.invalid/';"
                              "document.body.appendChild(f); return 1;"));
  EXPECT_TRUE(journal.wait_call([](const Journal::Call& c) {
    return c.name == "page_csp_violation" && c.args["directive"].get<std::string>().starts_with("frame-src");
  }));
  ASSERT_TRUE(h->page("main", "window.open('vellacor://localhost/'); return 1;"));
  EXPECT_TRUE(blocked("Blocked a new window of window main for vellacor://localhost"));
  // The scheme's other hosts are no page of the application: the window
  // would keep its bridge there.
  for (const std::string host : {"evil", "auth", "localhost.evil"}) {
    ASSERT_TRUE(h->page("main", "location.href = 'vellacor://" + host + "/x?code=secret'; return 1;"));
    EXPECT_TRUE(blocked("Blocked navigation of window main to vellacor://" + host)) << host;
  }
  ASSERT_TRUE(h->page("main", "location.href = 'vellacor://localhost:8080/'; return 1;"));
  EXPECT_TRUE(blocked("Blocked navigation of window main to vellacor://localhost"));
  EXPECT_FALSE(h->app().create_window(config("other", "vellacor://evil/"))) << "nor may a window open on one";
  // Local files are out of reach for the pages: the web view itself refuses.
  ASSERT_TRUE(h->page("main", "location.href = 'file:///etc/hostname'; return 1;"));
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("secret"), std::string::npos) << r.message;

  // Web links the user follows go to the system browser instead.
  ASSERT_TRUE(h->page("main", "const a = document.createElement('a'); a.href = 'https://example.invalid/link';"
                              "document.body.appendChild(a); a.click(); return 1;"));
  EXPECT_TRUE(opened("https://example.invalid/link"));
  ASSERT_TRUE(h->page("main", "window.open('https://example.invalid/popup'); return 1;"));
  EXPECT_TRUE(opened("https://example.invalid/popup"));

  // After all the refused navigations, the page must still be the same live page: its bridge
  // answers, its address is unchanged and no further window exists.
  EXPECT_EQ(h->page("main", "return await window.__VELLACOR__.invoke('add', {a: 1, b: 1});"), Json(2));
  EXPECT_EQ(h->on_main([&] { return h->backend().page_uri("main"); }), "vellacor://localhost/");
  EXPECT_EQ(h->app().window_labels(), std::vector<std::string>{"main"});
  auto all = GtkApp::opened();
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& u) { return u.find("secret") != std::string::npos; }), 0);
}

TEST_F(GtkBackendTest, OpenerHandsUrisAndFoldersToTheDesktop) {
  auto app = h->app();
  namespace fs = std::filesystem;
  // The space in the name makes a path and its file URI differ, so the test covers the encoding as
  // well.
  auto dir = GtkApp::environment() / "files with space";
  fs::create_directories(dir);
  auto file = dir / "note.txt";
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before it is opened through the desktop.
  std::ofstream(file) << "hello";
  // The desktop hands local files to applications as paths or as file URIs.
  auto times_opened = [&](const fs::path& p) {
    auto all = GtkApp::opened();
    return std::count_if(all.begin(), all.end(), [&](const std::string& u) {
      return u == p.string() || u == "file://" + std::regex_replace(p.string(), std::regex(" "), "%20");
    });
  };

  ASSERT_TRUE(app.open_url("x-vellacor-test://hello/world?q=1"));
  EXPECT_TRUE(wait_until([&] {
    auto all = GtkApp::opened();
    return std::find(all.begin(), all.end(), "x-vellacor-test://hello/world?q=1") != all.end();
  }));
  ASSERT_TRUE(app.open_path(dir));
  EXPECT_TRUE(wait_until([&] { return times_opened(dir) == 1; })) << testing::PrintToString(GtkApp::opened());
  ASSERT_TRUE(app.open_path(file));
  EXPECT_TRUE(wait_until([&] { return times_opened(file) == 1; })) << testing::PrintToString(GtkApp::opened());
  // No file manager on this session bus answers ShowItems: the folder opens.
  ASSERT_TRUE(app.reveal_path(file));
  // The count is 2 because the same folder was already opened once above, and the fallback for
  // reveal_path adds the second.
  EXPECT_TRUE(wait_until([&] { return times_opened(dir) == 2; })) << testing::PrintToString(GtkApp::opened());

  auto missing = app.open_path(dir / "gone.txt");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("gone.txt"), std::string::npos);
  EXPECT_FALSE(app.reveal_path(dir / "gone.txt"));
  EXPECT_FALSE(app.open_url("no-such-scheme-vellacor:x"));
}

namespace {
// Stands in for a file manager on the session bus.
struct FakeFileManager {
  std::mutex m;
  std::vector<std::string> shown;
  // Set by the bus callback on the main thread and polled by the test thread without the mutex,
  // hence atomic.
  std::atomic<bool> owned{false};
  guint registration = 0, name = 0;

  // A static function because GDBus takes a plain C callback; the object arrives through the user
  // data pointer.
  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                   GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeFileManager*>(data);
    if (g_strcmp0(method, "ShowItems") == 0) {
      GVariantIter* uris = nullptr;
      const gchar* startup = nullptr;
      // "as" hands out an iterator that must be freed here, while "&s" borrows the string from
      // params, so startup must not be freed.
      g_variant_get(params, "(as&s)", &uris, &startup);
      const gchar* uri;
      std::lock_guard lock(self->m);
      while (g_variant_iter_loop(uris, "&s", &uri)) self->shown.emplace_back(uri);
      g_variant_iter_free(uris);
    }
    // Answers whatever the method was, with an empty reply. Without one the caller would wait
    // until its call timed out.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void start() {
    static const GDBusInterfaceVTable vtable{call, nullptr, nullptr, {}};
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup_id' direction='in'/>"
        "</method></interface></node>",
        nullptr);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // Registers the object before asking for the name, so a call sent as soon as the name shows up
    // on the bus already finds something to answer it.
    registration = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0],
                                                     &vtable, this, nullptr, nullptr);
    // Owning a name is asynchronous: this returns at once and the callback reports success later,
    // on the main context of the calling thread. That is why the test runs start() through on_main
    // and then waits for "owned".
    name = g_bus_own_name_on_connection(
        bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer d) { static_cast<FakeFileManager*>(d)->owned = true; }, nullptr,
        this, nullptr);
    // The registration keeps its own reference to the interface description, so the parsed XML can
    // be released here. The bus object is likewise only this function's reference to the shared
    // connection.
    g_dbus_node_info_unref(info);
    g_object_unref(bus);
  }
  // Has to run before the object goes out of scope, since both the name callback and the method
  // handler hold a pointer to it.
  void stop() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    g_bus_unown_name(name);
    g_dbus_connection_unregister_object(bus, registration);
    g_object_unref(bus);
  }
};
}  // namespace

TEST_F(GtkBackendTest, RevealAsksTheFileManagerToShowTheFile) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
  FakeFileManager fm;
  h->on_main([&] { fm.start(); });
  ASSERT_TRUE(wait_until([&] { return fm.owned.load(); }));
  auto file = GtkApp::environment() / "shown file.wav";
  std::ofstream(file) << "RIFF";
  ASSERT_TRUE(h->app().reveal_path(file));
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard lock(fm.m);
    // Compares the whole list, so a second request or an extra file would fail the test as well.
    return fm.shown == std::vector<std::string>{"file://" + std::regex_replace(file.string(), std::regex(" "), "%20")};
  }));
  h->on_main([&] { fm.stop(); });
}

TEST_F(GtkBackendTest, ListenersHearTheirTargetWindowAndEveryWindow) {
  open_page(config("main"));
  open_page(config("overlay", "src/overlay/index.html"));
  // Both listeners live in the main page; they differ only in the target they name. One accepts
  // any target, the other names the overlay window.
  ASSERT_EQ(h->page("main",
                    "window.__heard = [];"
                    "for (const [name, t] of [['any', {kind: 'Any'}], ['overlay', {kind: 'Window', label: 'overlay'}]])"
                    "  await window.__VELLACOR__.listen('t', (e) => window.__heard.push([name, e.payload]), t);"
                    "return true;"),
            Json(true));
  auto app = h->app();
  app.emit_to("overlay", "t", 1);
  app.emit_to("main", "t", 2);
  app.emit("t", 3);
  Json heard;
  EXPECT_TRUE(wait_until([&] {
    auto r = h->page("main", "return window.__heard;");
    if (r) heard = *r;
    // Events 1 and 2 each reach one listener and event 3 reaches both, which makes four entries.
    // Until the first answer arrives, "heard" is null and has size 0.
    return heard.size() >= 4;
  }));
  // Event 1, sent to the overlay, is heard here only by the listener that named that window. Event
  // 2, sent to main, goes to "any". The broadcast 3 goes to both, in the order they were
  // registered.
  EXPECT_EQ(heard, Json::parse(R"([["overlay", 1], ["any", 2], ["any", 3], ["overlay", 3]])"));
}

// A page receives only the events one of its listeners may hear: an event for
// every window or for another window never reaches a page that did not ask
// for it, even one that watches everything its bridge is handed.
TEST_F(GtkBackendTest, PagesReceiveOnlyTheEventsTheyListenTo) {
  open_page(config("main"));
  open_page(config("overlay", "src/overlay/index.html"));
  auto app = h->app();
  // Every event handed to the page's bridge is looked up by its name.
  const std::string spy =
      "window.__seen = []; const get = Map.prototype.get;"
      "Map.prototype.get = function (k) { if (typeof k === 'string') window.__seen.push(k); return get.call(this, k); };"
      "return true;";
  // Counts how often the bridge looked this event up. A page that fails to answer gives -1, which
  // cannot be mistaken for "not seen".
  auto seen = [&](const std::string& label, const std::string& event) {
    auto r = h->page(label, "return window.__seen;");
    EXPECT_TRUE(r.has_value());
    return r ? static_cast<int>(std::count(r->begin(), r->end(), Json(event))) : -1;
  };
  auto got = [&](const std::string& label, const Json& payload) {
    return journal.wait_call([&](const Journal::Call& c) {
      return c.name == "page_got_event" && c.label == label && c.args["payload"] == payload;
    });
  };
  ASSERT_EQ(h->page("main",
                    "window.__heard = [];"
                    "window.__off = await window.__VELLACOR__.listen('deep-link://new-url', (e) => window.__heard.push(e.payload));"
                    "return true;"),
            Json(true));
  // Installed after the listener was registered, so that the registration's own map lookups do not
  // end up in the list.
  ASSERT_EQ(h->page("main", spy), Json(true));
  ASSERT_EQ(h->page("overlay", spy), Json(true));

  const Json link = Json::array({"vellacor://other/open?doc=PRIVATE-LINK"});
  app.emit("deep-link://new-url", link);
  app.emit_to("main", "deep-link://new-url", link);
  app.emit_to("overlay", "deep-link://new-url", link);  // no listener of the overlay's own
  // Events reach a page in the order sent: once these arrived, so did all before.
  app.emit("ping", "mark 1");
  ASSERT_TRUE(got("overlay", "mark 1"));
  ASSERT_TRUE(got("main", "mark 1"));
  // Two of the three links were meant for this page: the broadcast and the one addressed to main.
  EXPECT_EQ(h->page("main", "return window.__heard;"), Json::array({link, link}));
  EXPECT_EQ(seen("main", "deep-link://new-url"), 2) << "the overlay's event is not the main page's either";
  EXPECT_EQ(seen("overlay", "deep-link://new-url"), 0);
  EXPECT_EQ(seen("overlay", "ping"), 1);

  // Once its listener is gone, the page no longer receives the event.
  ASSERT_EQ(h->page("main", "window.__off(); window.__seen = []; return true;"), Json(true));
  app.emit("deep-link://new-url", link);
  app.emit("ping", "mark 2");
  ASSERT_TRUE(got("main", "mark 2"));
  EXPECT_EQ(seen("main", "deep-link://new-url"), 0);

  // A new load of a page does not inherit the listeners of the one before.
  ASSERT_EQ(h->page("overlay", "await window.__VELLACOR__.listen('secret', () => {}); return true;"), Json(true));
  // The reload is put off with a timer so that this function can return its value first; reloading
  // at once could destroy the page before it had answered.
  ASSERT_EQ(h->page("overlay", "setTimeout(() => location.reload(), 0); return true;"), Json(true));
  // Counts the reports instead of using wait_call, which would find the page_ready of the first
  // load and return at once.
  ASSERT_TRUE(wait_until([&] {
    auto ready = journal.calls("page_ready");
    return std::count_if(ready.begin(), ready.end(), [](const Journal::Call& c) { return c.label == "overlay"; }) == 2;
  }));
  // The reload threw away the changed Map.prototype together with the old page, so the spy has to
  // be put in place again.
  ASSERT_EQ(h->page("overlay", spy), Json(true));
  app.emit("secret", 1);
  app.emit("ping", "mark 3");
  ASSERT_TRUE(got("overlay", "mark 3"));
  EXPECT_EQ(seen("overlay", "secret"), 0);
}

TEST_F(GtkBackendTest, MessagesWithoutTheWindowTokenAreRefused) {
  open_page(config("main"));
  EXPECT_EQ(h->page("main", "return [window.__VELLACOR__.label, window.__VELLACOR__.osType];"),
            Json::parse(R"(["main", "linux"])"));
  // What a frame of another origin can do: reach the handler, not the token.
  // No token, a guessed one, one of the right length, one of another type.
  for (const char* token : {"", "token: 'wrong',", "token: '0123456789abcdef0123456789abcdef',", "token: 1,",
                            "token: null,"})
    EXPECT_EQ(h->page("main", std::string("window.webkit.messageHandlers.vellacor.postMessage(JSON.stringify({") +
                                  token + " key: 'k', id: 1, cmd: 'page_forged', args: {}})); return true;"),
              Json(true))
        << token;
  // Handled in order: once this answers, the forged ones were seen and refused.
  EXPECT_EQ(h->page("main", "return await window.__VELLACOR__.invoke('add', {a: 1, b: 1});"), Json(2));
  // The fixture's handler accepts and records any name starting with "page_", so an empty list
  // means the messages were dropped before they got to it.
  EXPECT_TRUE(journal.calls("page_forged").empty());

}

TEST(GtkBackendDisplay, NoDisplayIsAnError) {
  // A plain TEST without the fixture, since it needs a process where no display is open yet. The
  // environment changes below stay in force for the rest of the process.
  if (gdk_display_get_default())
    GTEST_SKIP() << "GTK already opened a display in this process; run this test on its own";
  ::setenv("DISPLAY", ":4999", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  std::string error;
  auto backend = make_gtk_backend(&error);
  EXPECT_EQ(backend, nullptr);
  EXPECT_EQ(error, "cannot open the X display :4999");
}

// From gdk/gdkx.h, whose X11 names would clash with the desktop layer's.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace {
// A window of another "application" that offers a file for dragging.
struct DragSource {
  GtkWidget* window = nullptr;
  // Filled in before the signal is connected. The handler gets a pointer to this struct, so it
  // must outlive the drag.
  std::string uri;
};

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user) {
  auto* src = static_cast<DragSource*>(user);
  // The list ends with a null pointer, as GTK expects, and points into the string held by the
  // source.
  gchar* uris[] = {src->uri.data(), nullptr};
  gtk_selection_data_set_uris(data, uris);
}
}  // namespace

// Files dragged from elsewhere onto a window reach its page as the window's
// drop events with their paths, and that window may then read them.
TEST_F(GtkBackendTest, DroppedFilesReachThePageAndBecomeReadable) {
  vellacor::core::TempDir tmp;
  const auto file = tmp.path() / "dropped song.mp3";
  std::ofstream(file) << "ID3";
  open_page(config("main"));
  // Puts the target to the right of the source window, which is placed at x 20 and is 120 wide, so
  // the two do not overlap and the pointer really leaves one for the other.
  ASSERT_TRUE(settle("main", 300, 80));
  h->page("main", "window.__drops = []; window.__over = 0;"
                  "await window.__VELLACOR__.listen('vellacor://drag-drop', (e) => window.__drops.push(e.payload));"
                  "await window.__VELLACOR__.listen('vellacor://drag-over', () => { window.__over++; });"
                  "return true;");
  DragSource src;
  src.uri = "file://" + file.string();
  // Encodes spaces only, which is enough for the file name used here. The loop ends because the
  // replacement text contains no space.
  for (auto pos = src.uri.find(' '); pos != std::string::npos; pos = src.uri.find(' ')) src.uri.replace(pos, 1, "%20");
  h->on_main([&] {
    src.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(src.window), 120, 120);
    // An event box has a window of its own to receive the button press that starts the drag.
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(src.window), box);
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_uri_targets(targets, 0);
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_source_set_target_list(box, targets);
    gtk_target_list_unref(targets);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), &src);
    gtk_window_move(GTK_WINDOW(src.window), 20, 80);
    gtk_widget_show_all(src.window);
  });
  unsigned long src_xid = 0;
  ASSERT_TRUE(wait_until([&] {
    src_xid = h->on_main([&]() -> unsigned long {
      GdkWindow* gw = gtk_widget_get_window(src.window);
      return gw ? gdk_x11_window_get_xid(gw) : 0;
    });
    return src_xid && probe.viewable(src_xid);
  }));
  auto sg = probe.geometry(src_xid);
  auto mg = probe.geometry(xid("main"));
  ASSERT_TRUE(sg && mg);
  // The middle of each window: 60 is half of the source's 120, and 200 by 150 is half of the
  // target's 400 by 300.
  const int sx = sg->x + 60, sy = sg->y + 60, tx = mg->x + 200, ty = mg->y + 150;
  probe.move_pointer(sx, sy);
  std::this_thread::sleep_for(100ms);
  probe.pointer_button(1, true);
  // Moves in twenty steps, with the last landing exactly on the target. GTK starts a drag only
  // after the pointer has moved some way with the button down, and the target needs motion over
  // it, so one jump would not do.
  for (int i = 1; i <= 20; ++i) {
    probe.move_pointer(sx + (tx - sx) * i / 20, sy + (ty - sy) * i / 20);
    std::this_thread::sleep_for(30ms);
  }
  std::this_thread::sleep_for(200ms);
  // One more small motion over the target after the pause, so that it has a recent position before
  // the release.
  probe.move_pointer(tx + 2, ty + 2);
  std::this_thread::sleep_for(200ms);
  probe.pointer_button(1, false);
  Json drops;
  EXPECT_TRUE(wait_until([&] {
    drops = h->page("main", "return window.__drops;").value_or(Json());
    return drops.is_array() && !drops.empty();
  }, 10s));
  ASSERT_TRUE(drops.is_array() && !drops.empty());
  // The page gets a plain path with its space back, not the encoded URI that was dragged.
  EXPECT_EQ(drops[0]["paths"], Json({file.string()}));
  EXPECT_GT(h->page("main", "return window.__over;").value_or(Json(0)).get<int>(), 0);
  // The scope set passed in is empty, so the permission can come only from the drop. The next
  // check shows that it is tied to the window that received the file.
  EXPECT_TRUE(h->app().file_in_scope("main", file, ScopeSet{}));
  EXPECT_FALSE(h->app().file_in_scope("recording_overlay", file, ScopeSet{}));
  h->on_main([&] { gtk_widget_destroy(src.window); });
}

namespace {
// The dialog the back end shows, once it is there (GTK thread).
GtkWidget* shown_dialog(GType type) {
  // The list belongs to the caller but the windows in it do not, so only the list is freed. Hidden
  // toplevels are passed over, and if several dialogs match, the last one is returned.
  GList* tops = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* it = tops; it; it = it->next)
    if (G_TYPE_CHECK_INSTANCE_TYPE(it->data, type) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
      found = GTK_WIDGET(it->data);
  g_list_free(tops);
  return found;
}
}  // namespace

// The open dialog answers the chosen file, which the window may then read;
// the question dialog answers the user's button.
TEST_F(GtkBackendTest, DialogsAnswerTheUsersChoice) {
  vellacor::core::TempDir tmp;
  const auto file = tmp.path() / "talk.wav";
  std::ofstream(file) << "RIFF";
  open_page(config("main"));
  // Keeps the promise in a page variable and returns at once, because the answer comes only after
  // the test has operated the dialog. Success and failure become {v} and {e}, so a rejection shows
  // up in the comparison instead of as a script error.
  h->page("main", "window.__chosen = window.__VELLACOR__.invoke('plugin:dialog|open', "
                  "{options: {title: 'Pick', filters: [{name: 'Audio', extensions: ['wav', 'mp3']}]}})"
                  ".then((v) => ({ v }), (e) => ({ e })); return true;");
  GtkWidget* chooser = nullptr;
  ASSERT_TRUE(wait_until([&] { return (chooser = h->on_main([] { return shown_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG); })); }));
  h->on_main([&] {
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Pick");
    GtkFileFilter* filter = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(chooser));
    ASSERT_NE(filter, nullptr);
    EXPECT_STREQ(gtk_file_filter_get_name(filter), "Audio");
    gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), file.c_str());
  });
  // The chooser takes the name once its folder is loaded.
  ASSERT_TRUE(wait_until([&] {
    return h->on_main([&] {
      gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
      bool same = f && file == f;
      g_free(f);
      return same;
    });
  }));
  // Sends the response that the accept button would give, with no need to find and press the
  // button.
  h->on_main([&] { gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT); });
  auto chosen = h->page("main", "return await window.__chosen;");
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, (Json{{"v", file.string()}}));
  // Choosing the file is what grants this window access to it, as the empty scope set shows.
  EXPECT_TRUE(h->app().file_in_scope("main", file, ScopeSet{}));

  // Runs the question once for each answer: OK must give true and Cancel false. The page's promise
  // is awaited at the end of each round, so the second question is not asked while the first is
  // still unanswered.
  for (bool ok : {true, false}) {
    h->page("main", "window.__asked = window.__VELLACOR__.invoke('plugin:dialog|ask', "
                    "{message: 'Delete <b>it</b>? %s', title: 'Model', kind: 'warning'}); return true;");
    GtkWidget* ask = nullptr;
    ASSERT_TRUE(wait_until([&] { return (ask = h->on_main([] { return shown_dialog(GTK_TYPE_MESSAGE_DIALOG); })); }));
    h->on_main([&] {
      gchar* text = nullptr;
      // The message holds markup and a "%s" so that either one being interpreted would change the
      // text read back here.
      g_object_get(ask, "text", &text, nullptr);
      EXPECT_STREQ(text, "Delete <b>it</b>? %s") << "the page's text, shown as it is";
      g_free(text);
      gtk_dialog_response(GTK_DIALOG(ask), ok ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
    });
    EXPECT_EQ(h->page("main", "return await window.__asked;").value_or(Json()), Json(ok));
  }
}
