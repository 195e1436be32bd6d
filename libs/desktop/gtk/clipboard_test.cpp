// The GTK clipboard against another X client on a real display (Xvfb): text
// we write is what the other program receives, and text the other program
// owns is what we read.
#include "desktop/gtk/clipboard.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "desktop/clipboard.hpp"

using namespace vellacor::desktop;
using namespace std::chrono_literals;

namespace {

// A second X client with a window of its own, able to own the clipboard and
// to ask for its contents, as any other program on the desktop would.
class Peer {
 public:
  // A failed connection leaves the ids at zero and is reported by ok(). The fixture builds its
  // Peer before SetUp can skip the test, so this has to cope with a missing display.
  Peer() : c_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(c_)) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      screen->root_visual, XCB_CW_EVENT_MASK, &mask);
    clipboard_ = atom("CLIPBOARD");
    utf8_ = atom("UTF8_STRING");
    targets_ = atom("TARGETS");
    // The property on our own window into which the clipboard owner is asked to put the text.
    property_ = atom("VELLACOR_TEST_SELECTION");
    xcb_flush(c_);
  }
  // The serving thread uses the connection, so it has to end before the disconnect.
  ~Peer() {
    stop_serving();
    xcb_disconnect(c_);
  }
  bool ok() const { return !xcb_connection_has_error(c_); }

  // Asks the clipboard owner (the GTK side, on this thread) for UTF-8 text,
  // running the GTK loop meanwhile so that it can answer.
  std::optional<std::string> request_text() {
    // The owner answers by writing the text into property_ on our window and then sending a
    // SelectionNotify, which the loop below waits for.
    xcb_convert_selection(c_, window_, clipboard_, utf8_, property_, XCB_CURRENT_TIME);
    xcb_flush(c_);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      // The owner is GTK on this very thread. Blocking for the X event instead of polling would
      // keep GTK from ever answering.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      xcb_generic_event_t* ev = xcb_poll_for_event(c_);
      if (!ev) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      // The owner's notice comes through SendEvent, which sets the top bit of the type; the mask
      // removes it.
      bool notify = (ev->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
      auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(ev);
      // Read before the event is freed. A notice without a property means that the owner refused
      // the conversion.
      bool refused = notify && n->property == XCB_NONE;
      std::free(ev);
      // The window also selects property changes, so other events arrive in between and are
      // skipped.
      if (!notify) continue;
      if (refused) return std::nullopt;
      // The 1 deletes the property once it is read. The length counts 32-bit units, so up to 4 MiB
      // come back in one reply, far more than the 70000 bytes of the longest test text.
      auto* reply = xcb_get_property_reply(
          c_, xcb_get_property(c_, 1, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr);
      if (!reply) return std::nullopt;
      std::string text(static_cast<const char*>(xcb_get_property_value(reply)),
                       static_cast<std::size_t>(xcb_get_property_value_length(reply)));
      std::free(reply);
      return text;
    }
    ADD_FAILURE() << "no answer from the clipboard owner";
    return std::nullopt;
  }

  // Takes the clipboard and serves `text` from a thread of its own.
  void own(std::string text) {
    // The old thread reads text_, so it must be gone before the text is replaced.
    stop_serving();
    text_ = std::move(text);
    xcb_set_selection_owner(c_, window_, clipboard_, XCB_CURRENT_TIME);
    // The round trip makes sure that the server has handled the change of owner before the caller
    // goes on to read the clipboard.
    auto* reply = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard_), nullptr);
    EXPECT_TRUE(reply && reply->owner == window_);
    std::free(reply);
    // Set before the thread starts, or serve() could find it false and return at once.
    serving_ = true;
    // A thread of its own, because the test thread is busy waiting inside clipboard_read_text()
    // while the request has to be answered.
    server_ = std::thread([this] { serve(); });
  }
  // Gives the clipboard up without a new owner: it is empty then.
  void release() {
    stop_serving();
    xcb_set_selection_owner(c_, XCB_NONE, clipboard_, XCB_CURRENT_TIME);
    // Asked only for the round trip: when the reply is here, the server has taken the ownership
    // away.
    auto* reply = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard_), nullptr);
    std::free(reply);
  }

 private:
  // Creates the atom if the server does not have it yet; XCB_NONE when the request fails.
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t a = r ? r->atom : XCB_NONE;
    std::free(r);
    return a;
  }
  // Polls instead of blocking, so that it notices within about a millisecond that serving_ was
  // cleared.
  void serve() {
    while (serving_) {
      xcb_generic_event_t* ev = xcb_poll_for_event(c_);
      if (!ev) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if ((ev->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
        auto* req = reinterpret_cast<xcb_selection_request_event_t*>(ev);
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = req->time;
        notify.requestor = req->requestor;
        notify.selection = req->selection;
        notify.target = req->target;
        // Stands for a refusal and is replaced below once a supported target has been written.
        notify.property = XCB_NONE;
        // Old-style requestors may leave the property out; by convention the target's name is then
        // used for it.
        xcb_atom_t prop = req->property == XCB_NONE ? req->target : req->property;
        // The data goes into the property before the notice is sent, since the requestor reads it
        // as soon as the notice arrives.
        if (req->target == utf8_) {
          xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req->requestor, prop, utf8_, 8,
                              static_cast<uint32_t>(text_.size()), text_.data());
          notify.property = prop;
        } else if (req->target == targets_) {
          // Requestors ask for TARGETS to learn which formats they can have; the answer is these
          // two atoms.
          xcb_atom_t list[] = {targets_, utf8_};
          xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req->requestor, prop, XCB_ATOM_ATOM, 32, 2, list);
          notify.property = prop;
        }
        xcb_send_event(c_, 0, req->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
        xcb_flush(c_);
      }
      std::free(ev);
    }
  }
  // Does nothing but clear the flag when no thread runs, so own(), release() and the destructor
  // can call it at any time.
  void stop_serving() {
    serving_ = false;
    if (server_.joinable()) server_.join();
  }

  xcb_connection_t* c_;
  xcb_window_t window_ = 0;
  xcb_atom_t clipboard_ = 0, utf8_ = 0, targets_ = 0, property_ = 0;
  std::string text_;
  // Written by the test thread and read by the serving one.
  std::atomic<bool> serving_{false};
  std::thread server_;
};

// Gives each test a fresh peer, and skips the test when there is no display to connect to.
class GtkClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test starts Xvfb)";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    ASSERT_TRUE(peer_.ok());
  }
  Peer peer_;
};

}  // namespace

// Covers multi-byte characters, line breaks with a tab, and a text of 70000 bytes.
TEST_F(GtkClipboardTest, WrittenTextReachesAnotherProgram) {
  for (const std::string& text : std::vector<std::string>{"Grüße aus Köln 👋", "line one\nline two\ttab", std::string(70000, 'x')}) {
    ASSERT_TRUE(gtk::clipboard_write_text(text));
    auto got = peer_.request_text();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), text.size());
    // Compared inside EXPECT_TRUE, so that a mismatch does not print the whole long text.
    EXPECT_TRUE(*got == text);
  }
}

TEST_F(GtkClipboardTest, ReadsWhatAnotherProgramOwns) {
  peer_.own("von nebenan ✓");
  auto got = gtk::clipboard_read_text();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "von nebenan ✓");

  // Our own write takes the clipboard back and reads back in-process too.
  ASSERT_TRUE(gtk::clipboard_write_text("ours again"));
  // The peer's thread still runs here but no longer owns the selection, so the text can only come
  // from our own write.
  EXPECT_EQ(gtk::clipboard_read_text().value_or(""), "ours again");
}

TEST_F(GtkClipboardTest, EmptyClipboardAndUnconvertibleTextAreDescribed) {
  // Owning the clipboard first and then giving it up leaves it without an owner, whatever it held
  // before the test.
  peer_.own("soon gone");
  peer_.release();
  auto empty = gtk::clipboard_read_text();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), describe_clipboard_failure(ClipboardFailure::content_not_available));

  // In UTF-8 the byte E9 opens a three-byte sequence; with nothing after it the text is invalid.
  auto bad = gtk::clipboard_write_text("caf\xe9");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), describe_clipboard_failure(ClipboardFailure::conversion_failure));
}
