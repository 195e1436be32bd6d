#include "chat_overlay/selection_reader.hpp"

#include "core/utf8.hpp"

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include <fmt/format.h>

namespace vellacor::chat_overlay {

namespace {

using Clock = std::chrono::steady_clock;


struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// One short-lived connection per read: nothing is left behind between reads,
// and an owner that misbehaves cannot disturb the next one.
class Session {
 public:
  explicit Session(Clock::time_point deadline) : deadline_(deadline) {
    int screen_number = 0;
    c_ = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(c_)) return;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return;
    root_ = it.data->root;
    client_mask_ = ~xcb_get_setup(c_)->resource_id_mask;
    window_ = xcb_generate_id(c_);
    std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    active_ = atom("_NET_ACTIVE_WINDOW");
    pid_ = atom("_NET_WM_PID");
    utf8_ = atom("UTF8_STRING");
    incr_ = atom("INCR");
    property_ = atom("VELLACOR_SELECTION");
    ok_ = true;
  }
  ~Session() {
    if (ok_) xcb_destroy_window(c_, window_);
    xcb_disconnect(c_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool ok() const { return ok_; }
  xcb_atom_t utf8() const { return utf8_; }

  // The window the window manager reports active, else the input focus.
  xcb_window_t active_window() {
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, root_, active_, XCB_ATOM_WINDOW, 0, 1), nullptr));
    if (r && r->format == 32 && xcb_get_property_value_length(r.get()) >= 4) {
      auto w = *static_cast<xcb_window_t*>(xcb_get_property_value(r.get()));
      if (w != XCB_NONE) return w;
    }
    Reply<xcb_get_input_focus_reply_t> f(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    if (!f || f->focus == XCB_NONE || f->focus == XCB_INPUT_FOCUS_POINTER_ROOT || f->focus == root_) return XCB_NONE;
    return f->focus;
  }

  bool exists(xcb_window_t w) {
    Reply<xcb_get_window_attributes_reply_t> r(
        xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr));
    return r != nullptr;
  }

  // _NET_WM_PID of the window or of its nearest ancestor that carries one
  // (the input focus may sit on a child window).
  std::optional<std::uint32_t> pid_of(xcb_window_t w) {
    for (int depth = 0; depth < 16 && w != XCB_NONE && w != root_; ++depth) {
      Reply<xcb_get_property_reply_t> r(
          xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, pid_, XCB_ATOM_CARDINAL, 0, 1), nullptr));
      if (r && r->format == 32 && xcb_get_property_value_length(r.get()) >= 4)
        return *static_cast<std::uint32_t*>(xcb_get_property_value(r.get()));
      Reply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr));
      if (!t) return std::nullopt;
      w = t->parent;
    }
    return std::nullopt;
  }

  // Same X client (the resource-id base of the connection that made both
  // windows), or the same process by _NET_WM_PID.
  bool same_application(xcb_window_t a, xcb_window_t b) {
    if ((a & client_mask_) == (b & client_mask_)) return true;
    auto pa = pid_of(a), pb = pid_of(b);
    return pa && pb && *pa != 0 && *pa == *pb;
  }

  xcb_window_t primary_owner() {
    Reply<xcb_get_selection_owner_reply_t> r(
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, XCB_ATOM_PRIMARY), nullptr));
    return r ? r->owner : XCB_NONE;
  }

  struct Converted {
    xcb_atom_t type = XCB_NONE;
    std::string bytes;
  };
  // nothing: the owner refused the target. Error: time limit or lost display.
  std::expected<std::optional<Converted>, std::string> convert(xcb_atom_t target, std::size_t max_bytes) {
    xcb_convert_selection(c_, window_, XCB_ATOM_PRIMARY, target, property_, XCB_CURRENT_TIME);
    xcb_flush(c_);
    auto notify = wait_for([&](xcb_generic_event_t* ev) {
      if ((ev->response_type & 0x7F) != XCB_SELECTION_NOTIFY) return false;
      auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(ev);
      return n->requestor == window_ && n->selection == XCB_ATOM_PRIMARY;
    });
    if (!notify) return std::unexpected(notify.error());
    auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(notify->get());
    if (n->property == XCB_NONE) return std::optional<Converted>();

    Converted out;
    bool incremental = false;
    {
      // Reading with delete also tells an incremental sender to go on.
      auto units = static_cast<std::uint32_t>(max_bytes / 4 + 1);
      Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
          c_, xcb_get_property(c_, 1, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, units), nullptr));
      if (!r) return std::optional<Converted>();
      if (r->bytes_after) xcb_delete_property(c_, window_, property_);
      if (r->type == incr_) {
        incremental = true;
        xcb_flush(c_);
      } else {
        out.type = r->type;
        append(out.bytes, r.get(), max_bytes);
      }
    }
    if (!incremental) return std::optional<Converted>(std::move(out));

    // Each new chunk arrives as a new value of the property; an empty chunk ends it.
    for (;;) {
      auto changed = wait_for([&](xcb_generic_event_t* ev) {
        if ((ev->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
        return p->window == window_ && p->atom == property_ && p->state == XCB_PROPERTY_NEW_VALUE;
      });
      if (!changed) return std::unexpected(changed.error());
      Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
          c_, xcb_get_property(c_, 1, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, 0x1000000), nullptr));
      xcb_flush(c_);
      if (!r) break;
      if (out.type == XCB_NONE) out.type = r->type;
      if (xcb_get_property_value_length(r.get()) == 0) break;
      append(out.bytes, r.get(), max_bytes);
      // Beyond the cap the rest would be thrown away: stop asking for it.
      if (out.bytes.size() >= max_bytes) break;
    }
    return std::optional<Converted>(std::move(out));
  }

 private:
  xcb_atom_t atom(const char* name) {
    Reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return r ? r->atom : XCB_NONE;
  }

  // A format-8 value only; other formats are not text.
  static void append(std::string& out, xcb_get_property_reply_t* r, std::size_t max_bytes) {
    if (r->format != 8) return;
    auto len = static_cast<std::size_t>(xcb_get_property_value_length(r));
    auto* data = static_cast<const char*>(xcb_get_property_value(r));
    // One byte beyond the cap is kept so that the decoder knows it was cut.
    std::size_t room = max_bytes + 4 > out.size() ? max_bytes + 4 - out.size() : 0;
    out.append(data, std::min(len, room));
  }

  std::expected<Reply<xcb_generic_event_t>, std::string> wait_for(
      const std::function<bool(xcb_generic_event_t*)>& wanted) {
    for (;;) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
        Reply<xcb_generic_event_t> held(ev);
        if (wanted(ev)) return held;
      }
      if (xcb_connection_has_error(c_)) return std::unexpected(std::string("The X display connection was lost"));
      // Rounded up: a remainder under a millisecond is still time to wait.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) return std::unexpected(std::string("timeout"));
      pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    }
  }

  Clock::time_point deadline_;
  xcb_connection_t* c_ = nullptr;
  bool ok_ = false;
  xcb_window_t root_ = XCB_NONE, window_ = XCB_NONE;
  std::uint32_t client_mask_ = 0;
  xcb_atom_t active_ = XCB_NONE, pid_ = XCB_NONE, utf8_ = XCB_NONE, incr_ = XCB_NONE, property_ = XCB_NONE;
};

}  // namespace

// Only whole characters fit: a text cut at `max_bytes` never ends inside one.
bool append_within(std::string& out, char32_t cp, std::size_t max_bytes) {
  std::string encoded;
  core::append_utf8(encoded, cp);
  if (out.size() + encoded.size() > max_bytes) return false;
  out += encoded;
  return true;
}

std::string sanitize_utf8(std::string_view in, std::size_t max_bytes) {
  std::string out;
  out.reserve(std::min(in.size(), max_bytes));
  // A broken sequence is replaced once, as far as it went.
  for (std::size_t i = 0; i < in.size();) {
    const core::Utf8Char c = core::decode_utf8(in, i);
    if (!append_within(out, c.cp, max_bytes)) break;
    i += c.len;
  }
  return out;
}

std::string latin1_to_utf8(std::string_view in, std::size_t max_bytes) {
  std::string out;
  for (unsigned char b : in) {
    if (!append_within(out, b, max_bytes)) break;
  }
  return out;
}

SelectionReader::SelectionReader(SelectionReaderOptions options) : options_(options) {
  if (options_.own_pid == 0) options_.own_pid = ::getpid();
}

std::expected<std::string, std::string> SelectionReader::read() {
  std::lock_guard lock(mutex_);
  Session s(Clock::now() + options_.time_limit);
  if (!s.ok()) return std::unexpected(std::string("Cannot open the X display"));

  xcb_window_t app = s.active_window();
  auto pid = app != XCB_NONE ? s.pid_of(app) : std::nullopt;
  if (app != XCB_NONE && pid && *pid == static_cast<std::uint32_t>(options_.own_pid)) {
    // Our own panel is in front (the page refreshes while it has the focus):
    // the application the user came from still holds its selection.
    app = last_foreign_window_ != 0 && s.exists(last_foreign_window_) ? last_foreign_window_ : XCB_NONE;
  } else if (app != XCB_NONE) {
    last_foreign_window_ = app;
  }
  if (app == XCB_NONE) return std::unexpected(std::string("No active window found"));

  xcb_window_t owner = s.primary_owner();
  if (owner == XCB_NONE || !s.same_application(owner, app)) return std::string();

  for (xcb_atom_t target : {s.utf8(), static_cast<xcb_atom_t>(XCB_ATOM_STRING)}) {
    auto got = s.convert(target, options_.max_bytes);
    if (!got) {
      if (got.error() == "timeout")
        return std::unexpected(
            fmt::format("The selection owner did not answer within {} ms", options_.time_limit.count()));
      return std::unexpected(got.error());
    }
    if (!*got) continue;
    if ((*got)->type == XCB_ATOM_STRING) return latin1_to_utf8((*got)->bytes, options_.max_bytes);
    return sanitize_utf8((*got)->bytes, options_.max_bytes);
  }
  return std::string();
}

}  // namespace vellacor::chat_overlay
