/*
 * Runs a small X client whose window can take the focus and hold PRIMARY, while a worker thread
 * answers the conversion requests of other clients. The constructor connects, creates the window
 * and starts the thread last; activate() and own() then run on the caller's thread and share the
 * connection with run(). The selection passes between the two threads under mutex_, while the stop
 * flag, the request count and the end-of-transfer flag are atomics. After own() has claimed
 * PRIMARY, run() serves the stored bytes whole or in chunks.
 */
#include "chat_overlay/testing/selection_owner.hpp"

#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace vellacor::chat_overlay::test_support {

using namespace std::chrono_literals;

namespace {

// The 0 asks the server to create the atom if it does not exist yet, so XCB_NONE comes back only
// when the request itself fails.
std::uint32_t intern(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                  nullptr);
  std::uint32_t atom = r ? r->atom : XCB_NONE;
  std::free(r);
  return atom;
}

}  // namespace

SelectionOwner::SelectionOwner(std::optional<std::uint32_t> pid) {
  int screen_number = 0;
  c_ = xcb_connect(nullptr, &screen_number);
  // xcb_connect returns a connection object even on failure, so c_ is kept for the destructor to
  // disconnect. No thread is started on this path.
  if (xcb_connection_has_error(c_)) {
    error_ = "cannot open the display";
    return;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
  // The display string may name a screen other than the first; the root window and visual must
  // come from that one.
  for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
  root_ = it.data->root;
  net_active_ = intern(c_, "_NET_ACTIVE_WINDOW");
  utf8_ = intern(c_, "UTF8_STRING");
  incr_ = intern(c_, "INCR");
  targets_ = intern(c_, "TARGETS");
  window_ = xcb_generate_id(c_);
  std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_FOCUS_CHANGE;
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root_, 50, 50, 240, 120, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    it.data->root_visual, XCB_CW_EVENT_MASK, &mask);
  const char* title = "vellacor selection owner";
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(std::strlen(title)), title);
  if (pid) {
    std::uint32_t value = *pid;
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, intern(c_, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1,
                        &value);
  }
  xcb_map_window(c_, window_);
  xcb_flush(c_);
  // Started last: run() reads the atoms and window_ without a lock, so they must be set by now and
  // not change later.
  thread_ = std::thread([this] { run(); });
}

SelectionOwner::~SelectionOwner() {
  // The thread uses c_, so it has to be stopped and joined before the connection is closed. Its
  // idle wait is 20 ms, which bounds the delay of an idle thread.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (c_) xcb_disconnect(c_);
}

bool SelectionOwner::is_active() {
  auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 0, root_, net_active_, XCB_ATOM_WINDOW, 0, 1), nullptr);
  std::optional<std::uint32_t> active;
  // Without a window manager the property is usually absent; active then stays empty and the input
  // focus alone decides.
  if (r && r->format == 32 && xcb_get_property_value_length(r) >= 4)
    active = *static_cast<std::uint32_t*>(xcb_get_property_value(r));
  std::free(r);
  auto* f = xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr);
  bool focused = f && f->focus == window_;
  std::free(f);
  return focused && (!active || *active == window_);
}

bool SelectionOwner::activate() {
  if (!c_ || xcb_connection_has_error(c_)) return false;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Both requests are repeated about every 30 ms, since a window that is not viewable yet cannot
  // take the focus and an early attempt is simply lost.
  while (std::chrono::steady_clock::now() < deadline) {
    // Source 2 (a pager): window managers honour it without focus-stealing rules.
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window_;
    ev.type = net_active_;
    ev.data.data32[0] = 2;
    ev.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    xcb_flush(c_);
    std::this_thread::sleep_for(30ms);
    if (is_active()) {
      error_.clear();
      return true;
    }
  }
  error_ = "the window did not become active";
  return false;
}

void SelectionOwner::own(OwnedSelection selection) {
  {
    // The content is stored before ownership is claimed, so a request arriving right after the
    // claim already finds the new bytes.
    std::lock_guard lock(mutex_);
    selection_ = std::move(selection);
  }
  incr_done_ = false;
  xcb_set_selection_owner(c_, window_, XCB_ATOM_PRIMARY, XCB_CURRENT_TIME);
  // Claiming ownership has no reply of its own. Asking for the owner forces a round trip and shows
  // whether the claim took effect.
  auto* r = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, XCB_ATOM_PRIMARY), nullptr);
  if (!r || r->owner != window_) error_ = "could not own PRIMARY";
  std::free(r);
}

void SelectionOwner::run() {
  // One incremental transfer at a time is all the tests need.
  struct Incr {
    std::uint32_t requestor = 0, property = 0, type = 0;
    std::size_t offset = 0;
    bool active = false;
  } incr;
  pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
  while (!stop_) {
    xcb_generic_event_t* ev = xcb_poll_for_event(c_);
    if (!ev) {
      // A thread waiting for a reply can move events from the socket into xcb's queue, where poll
      // does not see them. The 20 ms limit makes the loop look at the queue again, and at stop_.
      if (xcb_connection_has_error(c_)) return;
      ::poll(&p, 1, 20);
      continue;
    }
    // The top bit only marks events sent by another client with SendEvent.
    std::uint8_t type = ev->response_type & 0x7F;
    std::lock_guard lock(mutex_);
    if (type == XCB_SELECTION_REQUEST) {
      auto* req = reinterpret_cast<xcb_selection_request_event_t*>(ev);
      // Counted before the answer check, so ignored requests and TARGETS queries are included.
      ++requests_;
      if (!selection_.answer) {
        std::free(ev);
        continue;
      }
      // Older requestors may leave the property empty; the selection convention then uses the
      // target atom as the property name.
      std::uint32_t property = req->property == XCB_NONE ? req->target : req->property;
      bool served = false;
      const auto& bytes = selection_.bytes;
      if (req->target == targets_) {
        std::uint32_t string_atom = XCB_ATOM_STRING;
        // The list always has three entries; without UTF-8 STRING simply appears twice.
        std::uint32_t list[] = {targets_, selection_.offer_utf8 ? utf8_ : string_atom, string_atom};
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req->requestor, property, XCB_ATOM_ATOM, 32, 3, list);
        served = true;
      } else if (req->target == XCB_ATOM_STRING || (req->target == utf8_ && selection_.offer_utf8)) {
        if (selection_.incr_chunk > 0 && bytes.size() > selection_.incr_chunk) {
          // The requestor's deletions drive the transfer, so they must be selected before the INCR
          // property is written, or the first could be missed.
          std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
          xcb_change_window_attributes(c_, req->requestor, XCB_CW_EVENT_MASK, &mask);
          std::uint32_t size = static_cast<std::uint32_t>(bytes.size());
          xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req->requestor, property, incr_, 32, 1, &size);
          incr = {req->requestor, property, req->target, 0, true};
        } else {
          xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req->requestor, property, req->target, 8,
                              static_cast<std::uint32_t>(bytes.size()), bytes.data());
        }
        served = true;
      }
      xcb_selection_notify_event_t n{};
      n.response_type = XCB_SELECTION_NOTIFY;
      n.time = req->time;
      n.requestor = req->requestor;
      n.selection = req->selection;
      n.target = req->target;
      // A property of XCB_NONE tells the requestor that the target was refused.
      n.property = served ? property : XCB_NONE;
      xcb_send_event(c_, 0, req->requestor, 0, reinterpret_cast<const char*>(&n));
      xcb_flush(c_);
    } else if (type == XCB_PROPERTY_NOTIFY && incr.active) {
      auto* pn = reinterpret_cast<xcb_property_notify_event_t*>(ev);
      // Each chunk written here also raises a notification, with the state "new value"; only the
      // requestor's deletion may release the next chunk.
      if (pn->window == incr.requestor && pn->atom == incr.property && pn->state == XCB_PROPERTY_DELETE) {
        const auto& bytes = selection_.bytes;
        // With 10 bytes and chunks of 4, the deletions release 4, 4, 2 and finally 0 bytes. The
        // empty write is the end mark, so the transfer counts as done only then.
        std::size_t n = std::min(selection_.incr_chunk, bytes.size() - incr.offset);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, incr.requestor, incr.property, incr.type, 8,
                            static_cast<std::uint32_t>(n), bytes.data() + incr.offset);
        incr.offset += n;
        if (n == 0) {
          incr.active = false;
          incr_done_ = true;
        }
        xcb_flush(c_);
      }
    }
    std::free(ev);
  }
}

}  // namespace vellacor::chat_overlay::test_support
