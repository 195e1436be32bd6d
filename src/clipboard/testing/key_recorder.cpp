/*
 * One background thread takes events off the main X connection and turns them into a key log,
 * typed text and finished pastes, while calling threads send requests and wait for results. The
 * two sides share state under mutex_, and the thread signals changed_ after each event so that
 * waiters look again. A paste spans two events: the key press queues its chord and asks for the
 * selection, and the later answer is paired with the oldest queued chord. Caps Lock goes through a
 * second connection, and keys removed from the keymap are saved so that they can be put back
 * before the connections close.
 */
#include "clipboard/testing/key_recorder.hpp"

#include "core/utf8.hpp"

#include <xcb/xcb.h>
// The XKB header has a struct field called explicit, which is a keyword in C++, so the word is
// renamed while that header is read.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <cstring>

namespace vellacor::clipboard::test_support {

namespace {

using namespace std::chrono_literals;

// The 0 asks the server to create the atom if it does not exist yet. A failed request gives
// XCB_NONE.
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t a = r ? r->atom : XCB_NONE;
  std::free(r);
  return a;
}

}  // namespace

KeyRecorder::KeyRecorder() {
  // xcb_connect returns a connection object even on failure, so the error has to be asked for
  // separately.
  c_ = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c_)) {
    error_ = "cannot open the X display";
    return;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  clipboard_ = intern(c_, "CLIPBOARD");
  utf8_ = intern(c_, "UTF8_STRING");
  targets_ = intern(c_, "TARGETS");
  text_atom_ = intern(c_, "TEXT");
  paste_prop_ = intern(c_, "VELLACOR_TEST_PASTE");
  read_prop_ = intern(c_, "VELLACOR_TEST_READ");
  // A client that speaks XKB gets keymap changes as XKB events only; this
  // one reads keys the core way, so XKB requests go through a connection of
  // their own.
  xkb_ = xcb_connect(nullptr, nullptr);
  // The server expects this handshake before other XKB requests on a connection. The reply is
  // waited for but its content is not used.
  auto* use = xcb_xkb_use_extension_reply(xkb_, xcb_xkb_use_extension(xkb_, 1, 0), nullptr);
  std::free(use);
  // Loaded before the event thread starts, so the first key press already has a table to be looked
  // up in.
  refresh_keymap();

  window_ = xcb_generate_id(c_);
  uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_FOCUS_CHANGE |
                  XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 100, 100, 320, 200, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &mask);
  const char* title = "vellacor key recorder";
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(std::strlen(title)), title);
  xcb_map_window(c_, window_);
  xcb_flush(c_);
  // Has to run before the wait below, because it is this thread that sees the map event and sets
  // mapped_.
  thread_ = std::thread([this] { run(); });

  {
    std::unique_lock lock(mutex_);
    // The window manager may still be catching up on keymap changes.
    if (!changed_.wait_for(lock, 60s, [&] { return mapped_; })) {
      error_ = "the window was never mapped";
      return;
    }
  }
  // The X server refuses focus for a window that is not viewable, hence the wait for mapping
  // first. Focus can also be moved elsewhere after a request, so the loop asks, reads back who
  // holds it, and tries again every 20 ms for up to about 30 s.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    auto* focus = xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr);
    bool ours = focus && focus->focus == window_;
    std::free(focus);
    if (ours) break;
    if (std::chrono::steady_clock::now() > deadline) {
      error_ = "the window did not get the input focus";
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// The order matters: the keymap is restored while the connection still works, then the thread is
// stopped and joined, and only then is the connection it polls closed. The joinable check covers a
// constructor that returned before starting the thread.
KeyRecorder::~KeyRecorder() {
  if (!c_) return;
  if (!xcb_connection_has_error(c_)) restore_keymap();
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
  xcb_disconnect(c_);
  if (xkb_) xcb_disconnect(xkb_);
}

std::vector<std::string> KeyRecorder::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::string KeyRecorder::typed() const {
  std::lock_guard lock(mutex_);
  return typed_;
}

std::vector<ReceivedPaste> KeyRecorder::pastes() const {
  std::lock_guard lock(mutex_);
  return pastes_;
}

// Chords still waiting for their selection answer are kept, so a paste begun before this call can
// still show up in pastes() afterwards.
void KeyRecorder::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
  typed_.clear();
  pastes_.clear();
}

void KeyRecorder::notify() { changed_.notify_all(); }

void KeyRecorder::run() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
    }
    xcb_generic_event_t* ev = xcb_poll_for_event(c_);
    if (!ev) {
      if (xcb_connection_has_error(c_)) return;
      // Replies waited for on other threads may have queued events without
      // waking a poll on the socket: look again soon.
      std::this_thread::sleep_for(1ms);
      continue;
    }
    handle(ev);
    std::free(ev);
    notify();
  }
}

// Copies the server's table into syms_, one row of per_ symbols per keycode starting at min_. It
// takes mutex_ itself, so callers must not hold it. If the request fails, the previous table stays
// in use.
void KeyRecorder::refresh_keymap() {
  const xcb_setup_t* setup = xcb_get_setup(c_);
  auto* reply = xcb_get_keyboard_mapping_reply(
      c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
      nullptr);
  if (!reply) return;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
  std::lock_guard lock(mutex_);
  min_ = setup->min_keycode;
  max_ = setup->max_keycode;
  per_ = reply->keysyms_per_keycode;
  syms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
  std::free(reply);
}

// The caller holds mutex_. Rows lie end to end: with min_ 8 and per_ 7, keycode 38 at column 1 is
// index (38 - 8) * 7 + 1 = 211. Anything outside the table gives 0, the same value as an empty
// slot.
std::uint32_t KeyRecorder::sym(std::uint8_t keycode, int column) const {
  if (keycode < min_ || keycode > max_ || column >= per_) return 0;
  std::size_t i = static_cast<std::size_t>(keycode - min_) * static_cast<std::size_t>(per_) + static_cast<std::size_t>(column);
  return i < syms_.size() ? syms_[i] : 0;
}

// The caller holds mutex_. Only column 0 is used, so a key keeps one name whatever modifiers are
// down: Shift with v is still logged as "+v".
std::string KeyRecorder::name(std::uint8_t keycode) const {
  char buf[64];
  std::uint32_t ks = sym(keycode, 0);
  if (ks == 0) return "NoSymbol";
  if (xkb_keysym_get_name(ks, buf, sizeof buf) < 0) return "?";
  return buf;
}

void KeyRecorder::handle(void* raw) {
  auto* ev = static_cast<xcb_generic_event_t*>(raw);
  // The top bit marks events sent by another client rather than the server. Selection answers come
  // that way, so without the mask a type of 31 would arrive as 159 and match no case.
  switch (ev->response_type & 0x7f) {
    case XCB_MAP_NOTIFY: {
      std::lock_guard lock(mutex_);
      mapped_ = true;
      break;
    }
    case XCB_MAPPING_NOTIFY: {
      auto* m = reinterpret_cast<xcb_mapping_notify_event_t*>(ev);
      // Called without the lock, since refresh_keymap() takes it. Doing this in event order means
      // later key events are read with the new table.
      if (m->request == XCB_MAPPING_KEYBOARD) refresh_keymap();
      break;
    }
    case XCB_KEY_PRESS:
    case XCB_KEY_RELEASE: {
      auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
      bool press = (ev->response_type & 0x7f) == XCB_KEY_PRESS;
      std::lock_guard lock(mutex_);
      events_.push_back((press ? "+" : "-") + name(k->detail));
      if (!press) break;
      // The state holds the modifiers as they were just before this event, so pressing Control
      // itself does not count as a Control chord.
      bool shift = k->state & XCB_MOD_MASK_SHIFT, control = k->state & XCB_MOD_MASK_CONTROL;
      bool command = control || (k->state & (XCB_MOD_MASK_1 | XCB_MOD_MASK_4));
      std::uint32_t first = sym(k->detail, 0);
      std::optional<std::string> chord;
      if (control && (first == XKB_KEY_v || first == XKB_KEY_V)) chord = shift ? "ctrl+shift+v" : "ctrl+v";
      if (shift && !control && first == XKB_KEY_Insert) chord = "shift+insert";
      if (chord) {
        // The answer carries no chord, so the name is queued here and taken from the front when
        // the answer comes.
        pending_chords_.push_back(*chord);
        xcb_convert_selection(c_, window_, clipboard_, utf8_, paste_prop_, k->time);
        xcb_flush(c_);
        break;
      }
      if (command) break;
      // The core protocol's reading of a key: the Shift level (a missing
      // second symbol is the first one's capital), then Caps Lock.
      std::uint32_t lower = first, upper = sym(k->detail, 1);
      // For a key that lists only a, Shift gives A and no Shift gives a; a key that lists only A
      // works out the same.
      if (upper == 0) {
        upper = xkb_keysym_to_upper(first);
        lower = xkb_keysym_to_lower(first);
      }
      std::uint32_t ks = shift ? upper : lower;
      // Caps Lock only capitalises: a becomes A, 1 stays 1, and Shift does not turn the capital
      // back.
      if (k->state & XCB_MOD_MASK_LOCK) ks = xkb_keysym_to_upper(ks);
      // Handled apart because the general conversion would give a carriage return. Keys with no
      // character, such as Shift, convert to 0 and add nothing.
      if (ks == XKB_KEY_Return || ks == XKB_KEY_KP_Enter) {
        typed_ += '\n';
      } else if (char32_t cp = xkb_keysym_to_utf32(ks); cp != 0) {
        core::append_utf8(typed_, cp);
      }
      break;
    }
    case XCB_SELECTION_NOTIFY: {
      auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(ev);
      std::optional<std::string> text;
      // Fetched before taking mutex_, so callers are not held up during the round trip to the
      // server.
      if (n->property != XCB_NONE) text = take_property(n->property);
      std::lock_guard lock(mutex_);
      // Reads and pastes use different properties, which tells their answers apart. A refusal has
      // no property, so it counts for a read only when no paste is pending.
      if (n->property == read_prop_ || (n->property == XCB_NONE && n->target == utf8_ && pending_chords_.empty())) {
        // The outer optional is now set even if text is empty: that is how the waiting reader
        // learns that an answer came and was a refusal.
        read_result_ = text;
        break;
      }
      if (pending_chords_.empty()) break;
      pastes_.push_back({pending_chords_.front(), text.value_or("<refused>")});
      pending_chords_.pop_front();
      // The paste is already recorded, so the new text cannot change what it received. The setting
      // stays on and applies again after each later paste.
      if (copy_after_paste_) {
        owned_text_ = copy_after_paste_;
        xcb_set_selection_owner(c_, window_, clipboard_, XCB_CURRENT_TIME);
        xcb_flush(c_);
      }
      break;
    }
    case XCB_SELECTION_REQUEST: answer_request(ev); break;
    // Another owner has taken over, or ownership was given up, so there is nothing left to serve.
    case XCB_SELECTION_CLEAR: {
      std::lock_guard lock(mutex_);
      owned_text_.reset();
      break;
    }
    default: break;
  }
}

// The 1 deletes the property once it is read to the end, leaving it free for the next transfer.
// The length limit counts 4-byte units, so 1 << 22 allows 16 MiB.
std::optional<std::string> KeyRecorder::take_property(std::uint32_t property) {
  auto* reply = xcb_get_property_reply(
      c_, xcb_get_property(c_, 1, window_, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 22), nullptr);
  if (!reply) return std::nullopt;
  std::string text(static_cast<const char*>(xcb_get_property_value(reply)),
                   static_cast<std::size_t>(xcb_get_property_value_length(reply)));
  std::free(reply);
  return text;
}

// Runs on the event thread. The text is copied under the lock so that the X requests can be made
// without it.
void KeyRecorder::answer_request(void* raw) {
  auto* req = static_cast<xcb_selection_request_event_t*>(raw);
  std::optional<std::string> text;
  {
    std::lock_guard lock(mutex_);
    text = owned_text_;
  }
  xcb_selection_notify_event_t notify{};
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = req->time;
  notify.requestor = req->requestor;
  notify.selection = req->selection;
  notify.target = req->target;
  // No property in the answer means refusal, and it stays that way when there is no text or the
  // target is not one handled below.
  notify.property = XCB_NONE;
  // Older clients may leave the property out; by convention the target's name then serves as the
  // property.
  xcb_atom_t prop = req->property == XCB_NONE ? req->target : req->property;
  if (text && (req->target == utf8_ || req->target == text_atom_ || req->target == XCB_ATOM_STRING)) {
    // Written before the answer is sent. Requests on one connection run in order, so the requestor
    // finds the data in place when it is told.
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req->requestor, prop, utf8_, 8,
                        static_cast<uint32_t>(text->size()), text->data());
    notify.property = prop;
  } else if (text && req->target == targets_) {
    xcb_atom_t list[] = {targets_, utf8_, text_atom_, XCB_ATOM_STRING};
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req->requestor, prop, XCB_ATOM_ATOM, 32, 4, list);
    notify.property = prop;
  }
  xcb_send_event(c_, 0, req->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
  xcb_flush(c_);
}

// Must be called off the event thread, which delivers the answer. It also works while this
// recorder owns the clipboard, as the same thread then serves the request. A refusal and a timeout
// both return nothing.
std::optional<std::string> KeyRecorder::read_clipboard(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mutex_);
    // Cleared before asking, or the wait could end at once with the result of an earlier read.
    read_result_.reset();
  }
  xcb_convert_selection(c_, window_, clipboard_, utf8_, read_prop_, XCB_CURRENT_TIME);
  xcb_flush(c_);
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return read_result_.has_value(); })) return std::nullopt;
  return *read_result_;
}

void KeyRecorder::own_clipboard(const std::string& text) {
  {
    std::lock_guard lock(mutex_);
    // Stored before ownership is claimed, because a request can arrive as soon as the server
    // handles the claim.
    owned_text_ = text;
  }
  xcb_set_selection_owner(c_, window_, clipboard_, XCB_CURRENT_TIME);
  // The reply is only a barrier: once it is here, the server has processed the claim. Who owns the
  // clipboard is not checked.
  auto* r = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard_), nullptr);
  std::free(r);
}

void KeyRecorder::release_clipboard() {
  xcb_set_selection_owner(c_, XCB_NONE, clipboard_, XCB_CURRENT_TIME);
  auto* r = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard_), nullptr);
  std::free(r);
  std::lock_guard lock(mutex_);
  owned_text_.reset();
}

void KeyRecorder::copy_after_paste(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  copy_after_paste_ = std::move(text);
}

// The server answers with one bit per keycode: keycode 38 is bit 6 of byte 4. Names come from the
// event thread's table, hence the lock. A failed query returns a marker, so it cannot pass for no
// keys being down.
std::vector<std::string> KeyRecorder::keys_down() {
  std::vector<std::string> out;
  auto* reply = xcb_query_keymap_reply(c_, xcb_query_keymap(c_), nullptr);
  if (!reply) return {"<no answer>"};
  std::lock_guard lock(mutex_);
  for (int kc = 0; kc < 256; ++kc)
    if (reply->keys[kc / 8] & (1 << (kc % 8))) out.push_back(name(static_cast<std::uint8_t>(kc)));
  std::free(reply);
  return out;
}

// Asks the server each time instead of copying syms_, which may lag behind until the event thread
// handles the change.
std::vector<std::uint32_t> KeyRecorder::keymap() {
  const xcb_setup_t* setup = xcb_get_setup(c_);
  auto* reply = xcb_get_keyboard_mapping_reply(
      c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
      nullptr);
  if (!reply) return {};
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
  std::vector<std::uint32_t> out(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
  std::free(reply);
  return out;
}

void KeyRecorder::remove_key(std::uint32_t keysym) {
  const xcb_setup_t* setup = xcb_get_setup(c_);
  auto map = keymap();
  // The row width is worked out from the total: 1736 symbols over 248 keycodes gives 7 per key.
  int per = map.empty() ? 0 : static_cast<int>(map.size() / static_cast<std::size_t>(setup->max_keycode - setup->min_keycode + 1));
  for (int kc = setup->min_keycode; kc <= setup->max_keycode; ++kc) {
    auto first = map.begin() + (kc - setup->min_keycode) * per;
    if (*first != keysym) continue;
    // An entry that is already there is kept, so a second removal cannot replace the saved row.
    removed_.try_emplace(static_cast<std::uint8_t>(kc), std::vector<std::uint32_t>(first, first + per));
    // The whole row is emptied, not just the matching first column.
    std::vector<xcb_keysym_t> none(static_cast<std::size_t>(per), 0);
    xcb_change_keyboard_mapping(c_, 1, static_cast<xcb_keycode_t>(kc), static_cast<uint8_t>(per), none.data());
  }
  // Waiting for any reply makes sure the server has handled the changes above before this returns.
  auto* sync = xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr);
  std::free(sync);
}

// Each row goes back with its saved width. The list is then emptied, so the destructor sends no
// changes again after an explicit call. removed_ needs no lock against the event thread, which
// does not use it.
void KeyRecorder::restore_keymap() {
  for (auto& [kc, syms] : removed_)
    xcb_change_keyboard_mapping(c_, 1, kc, static_cast<uint8_t>(syms.size()), syms.data());
  removed_.clear();
  auto* sync = xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr);
  std::free(sync);
}

// Reads the locked modifiers, not those held down. A failed query counts as unlocked.
bool KeyRecorder::caps_lock() {
  auto* state = xcb_xkb_get_state_reply(xkb_, xcb_xkb_get_state(xkb_, XCB_XKB_ID_USE_CORE_KBD), nullptr);
  bool locked = state && (state->lockedMods & XCB_MOD_MASK_LOCK);
  std::free(state);
  return locked;
}

void KeyRecorder::set_caps_lock(bool locked) {
  // The first mask limits the change to Caps Lock and the second gives its new state; the zeros
  // leave other locks, latches and the group alone.
  xcb_xkb_latch_lock_state(xkb_, XCB_XKB_ID_USE_CORE_KBD, XCB_MOD_MASK_LOCK, locked ? XCB_MOD_MASK_LOCK : 0, 0, 0, 0,
                           0, 0);
  // The barrier has to use xkb_ as well, since a reply on one connection says nothing about
  // requests sent on the other.
  auto* sync = xcb_get_input_focus_reply(xkb_, xcb_get_input_focus(xkb_), nullptr);
  std::free(sync);
}

}  // namespace vellacor::clipboard::test_support
