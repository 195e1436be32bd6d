#include "kestu_keys/tap_thread.hpp"

#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "kestu_keys/x11_keys.hpp"

namespace vellacor::kestu_keys::detail {
namespace {

constexpr std::string_view kLog = "kestu_keys::listener";

template <typename T>
struct Freed {
  T* p;
  ~Freed() { std::free(p); }
};

// The two sides of each modifier; fn has one.
constexpr std::pair<Modifiers, Modifiers> kFamilies[] = {{mods::CMD_LEFT, mods::CMD_RIGHT},
                                                         {mods::SHIFT_LEFT, mods::SHIFT_RIGHT},
                                                         {mods::CTRL_LEFT, mods::CTRL_RIGHT},
                                                         {mods::OPT_LEFT, mods::OPT_RIGHT},
                                                         {mods::FN, mods::FN}};

// A key and the exact modifier state of one passive grab.
using Grab = std::pair<std::uint8_t, std::uint16_t>;

class Tap {
 public:
  Tap(xcb_connection_t* c, xcb_window_t root, TapState state, std::shared_ptr<RegisteredHotkeys> registered)
      : c_(c), root_(root), state_(std::move(state)), registered_(std::move(registered)) {}

  void load_keymap() {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    std::uint8_t min = setup->min_keycode, max = setup->max_keycode;
    Freed<xcb_get_keyboard_mapping_reply_t> reply{
        xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, min, max - min + 1), nullptr)};
    key_of_.fill(std::nullopt);
    mod_of_.fill(0);
    if (!reply.p) return;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.p);
    int per = reply.p->keysyms_per_keycode;
    std::set<int> num_lock, scroll_lock;
    for (int kc = min; kc <= max; ++kc) {
      const xcb_keysym_t* row = syms + (kc - min) * per;
      for (int col = 0; col < per; ++col) {
        if (row[col] == XK_Num_Lock) num_lock.insert(kc);
        if (row[col] == XK_Scroll_Lock) scroll_lock.insert(kc);
      }
      if (per > 0 && keysym_to_modifier(row[0])) {
        mod_of_[kc] = keysym_to_modifier(row[0]);
        continue;
      }
      // Keypad keys carry their digit on the second level.
      for (int col = 0; col < per && !key_of_[kc]; ++col) key_of_[kc] = keysym_to_key(row[col]);
    }
    load_modifier_map(num_lock, scroll_lock);
  }

  // Which state bit (Shift, Lock, Control, Mod1..Mod5) each modifier key
  // sets, from the server's modifier map, and the lock states a key may
  // arrive with.
  void load_modifier_map(const std::set<int>& num_lock, const std::set<int>& scroll_lock) {
    side_bits_.clear();
    std::uint16_t num = 0, scroll = 0;
    Freed<xcb_get_modifier_mapping_reply_t> map{
        xcb_get_modifier_mapping_reply(c_, xcb_get_modifier_mapping(c_), nullptr)};
    if (map.p) {
      const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(map.p);
      const int per = map.p->keycodes_per_modifier;
      for (int m = 0; m < 8; ++m) {
        const auto bit = static_cast<std::uint16_t>(1u << m);
        for (int k = 0; k < per; ++k) {
          const xcb_keycode_t kc = codes[m * per + k];
          if (!kc) continue;
          if (mod_of_[kc]) side_bits_[mod_of_[kc]].insert(bit);
          if (num_lock.contains(kc)) num |= bit;
          if (scroll_lock.contains(kc)) scroll |= bit;
        }
      }
    } else {
      num = XCB_MOD_MASK_2;
    }
    std::uint16_t used = 0;
    for (const auto& [side, bits] : side_bits_)
      for (std::uint16_t b : bits) used |= b;
    std::vector<std::uint16_t> locks{XCB_MOD_MASK_LOCK};
    for (std::uint16_t m : {num, scroll})
      if (m && !(m & used) && std::ranges::find(locks, m) == locks.end()) locks.push_back(m);
    lock_masks_.clear();
    for (unsigned subset = 0; subset < (1u << locks.size()); ++subset) {
      std::uint16_t mask = 0;
      for (std::size_t i = 0; i < locks.size(); ++i)
        if (subset & (1u << i)) mask |= locks[i];
      lock_masks_.push_back(mask);
    }
  }

  void sync_initial_state() {
    Freed<xcb_query_pointer_reply_t> p{xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr)};
    if (!p.p) return;
    std::uint16_t m = p.p->mask;
    state_.sync_generic(m & XCB_MOD_MASK_SHIFT, m & XCB_MOD_MASK_CONTROL, m & XCB_MOD_MASK_1, m & XCB_MOD_MASK_4);
    caps_locked_ = m & XCB_MOD_MASK_LOCK;
  }

  // The state bits one side of a modifier (or either side, or both) may
  // give a key event; nothing when the keyboard has no such key.
  std::vector<std::uint16_t> family_states(Modifiers registered, Modifiers left, Modifiers right) const {
    auto bits = [&](Modifiers side) {
      auto it = side_bits_.find(side);
      return it == side_bits_.end() ? std::set<std::uint16_t>{} : it->second;
    };
    if (left == mods::FN) {
      // An Fn key often sets no state bit at all.
      auto fn = bits(mods::FN);
      return fn.empty() ? std::vector<std::uint16_t>{0} : std::vector<std::uint16_t>(fn.begin(), fn.end());
    }
    const bool l = registered & left, r = registered & right;
    std::set<std::uint16_t> out;
    if (l)
      for (std::uint16_t b : bits(left)) out.insert(b);
    if (r)
      for (std::uint16_t b : bits(right)) out.insert(b);
    if (l && r)
      for (std::uint16_t a : bits(left))
        for (std::uint16_t b : bits(right)) out.insert(static_cast<std::uint16_t>(a | b));
    return {out.begin(), out.end()};
  }

  // Every (key, state) a press that belongs to the hotkey arrives with. Each
  // is grabbed on its own: a combination another client holds (a window
  // manager's Alt+Escape) fails alone instead of taking the rest with it, as
  // a grab of the key with any modifiers would.
  void add_grabs(const Hotkey& h, std::set<Grab>& out) const {
    auto with_locks = [&](std::uint8_t kc, const std::set<std::uint16_t>& states) {
      for (std::uint16_t state : states)
        for (std::uint16_t lock : lock_masks_) out.insert({kc, static_cast<std::uint16_t>(state | lock)});
    };
    if (h.key) {
      std::set<std::uint16_t> states{0};
      for (auto [left, right] : kFamilies) {
        if (!(h.modifiers & (left | right))) continue;
        auto choices = family_states(h.modifiers, left, right);
        if (choices.empty()) return;  // no key of this keyboard gives that modifier
        std::set<std::uint16_t> next;
        for (std::uint16_t s : states)
          for (std::uint16_t c : choices) next.insert(static_cast<std::uint16_t>(s | c));
        states = std::move(next);
      }
      for (int kc = 0; kc < 256; ++kc)
        if (key_of_[kc] == h.key) with_locks(std::uint8_t(kc), states);
      return;
    }
    // A modifier-only hotkey: each of its keys may go down before or after
    // the others.
    for (int kc = 0; kc < 256; ++kc) {
      if (!(mod_of_[kc] & h.modifiers)) continue;
      std::set<std::uint16_t> states{0};
      for (auto [left, right] : kFamilies) {
        if (!(h.modifiers & (left | right)) || (mod_of_[kc] & (left | right))) continue;
        std::set<std::uint16_t> next;
        for (std::uint16_t s : states) {
          next.insert(s);
          for (std::uint16_t c : family_states(h.modifiers, left, right)) next.insert(static_cast<std::uint16_t>(s | c));
        }
        states = std::move(next);
      }
      with_locks(std::uint8_t(kc), states);
    }
  }

  // Grabs exactly the presses that can start a registered hotkey.
  void apply_grabs() {
    std::set<Grab> wanted;
    if (registered_) {
      std::lock_guard lock(registered_->mutex);
      for (const auto& h : registered_->hotkeys) add_grabs(h, wanted);
    }
    for (auto [kc, state] : grabbed_)
      if (!wanted.contains({kc, state})) xcb_ungrab_key(c_, kc, root_, state);
    std::vector<std::pair<Grab, xcb_void_cookie_t>> cookies;
    for (const Grab& g : wanted)
      if (!grabbed_.contains(g))
        cookies.emplace_back(g, xcb_grab_key_checked(c_, 0, root_, g.second, g.first, XCB_GRAB_MODE_ASYNC,
                                                     XCB_GRAB_MODE_SYNC));
    for (auto& [g, cookie] : cookies)
      if (xcb_generic_error_t* err = xcb_request_check(c_, cookie)) {
        // Another client holds it: the hotkey still fires, this press is not kept.
        log::warn(kLog, "cannot grab keycode {} with state {:#x} (X error {})", g.first, g.second, err->error_code);
        std::free(err);
      }
    grabbed_ = std::move(wanted);
    xcb_flush(c_);
  }

  void ungrab_all() {
    xcb_ungrab_key(c_, XCB_GRAB_ANY, root_, XCB_MOD_MASK_ANY);
    xcb_flush(c_);
  }

  void handle(xcb_generic_event_t* ev, std::uint8_t xi_opcode) {
    std::uint8_t type = ev->response_type & 0x7F;
    if (type == XCB_GE_GENERIC) {
      auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(ev);
      if (ge->extension != xi_opcode) return;
      if (ge->event_type == XCB_INPUT_RAW_KEY_PRESS || ge->event_type == XCB_INPUT_RAW_KEY_RELEASE) {
        auto* raw = reinterpret_cast<xcb_input_raw_key_press_event_t*>(ev);
        transition(raw->detail & 0xFF, ge->event_type == XCB_INPUT_RAW_KEY_PRESS,
                   raw->flags & XCB_INPUT_KEY_EVENT_FLAGS_KEY_REPEAT);
      } else if (ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS || ge->event_type == XCB_INPUT_RAW_BUTTON_RELEASE) {
        auto* raw = reinterpret_cast<xcb_input_raw_button_press_event_t*>(ev);
        if (auto key = button_to_key(raw->detail)) state_.button(*key, ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS);
      }
      return;
    }
    if (type == XCB_KEY_PRESS) {
      // Only our passive grabs deliver core key events here: the keyboard is
      // frozen until we decide whether the focused client sees this press.
      auto* kp = reinterpret_cast<xcb_key_press_event_t*>(ev);
      transition(kp->detail, true, false);
      Modifiers bit = mod_of_[kp->detail];
      std::optional<Key> key = bit ? std::nullopt : key_of_[kp->detail];
      bool swallow = state_.swallows(key, bit);
      if (!swallow)
        xcb_allow_events(c_, XCB_ALLOW_REPLAY_KEYBOARD, kp->time);
      else if (bit)
        // A held modifier of a shortcut must leave the keyboard to the
        // focused client: the grab this press activated would keep every
        // other key from it until the modifier goes up. Ending the grab
        // thaws the keyboard too.
        xcb_ungrab_keyboard(c_, XCB_CURRENT_TIME);
      else
        xcb_allow_events(c_, XCB_ALLOW_ASYNC_KEYBOARD, kp->time);
      xcb_flush(c_);
    } else if (type == XCB_KEY_RELEASE) {
      transition(reinterpret_cast<xcb_key_release_event_t*>(ev)->detail, false, false);
    } else if (type == XCB_MAPPING_NOTIFY) {
      load_keymap();
      auto previous = std::move(grabbed_);
      grabbed_.clear();
      for (auto [kc, state] : previous) xcb_ungrab_key(c_, kc, root_, state);
      apply_grabs();
    }
  }

 private:
  // Keys reach us twice while we hold a grab (raw and core), and the server
  // drops the raw event of a key that went up while our grab froze the
  // keyboard; whichever copy comes first counts.
  void transition(std::uint8_t kc, bool down, bool repeat) {
    if (down ? (down_[kc] && !repeat) : !down_[kc]) return;
    down_[kc] = down;
    raw_key(kc, down, repeat);
  }

  void raw_key(std::uint8_t kc, bool down, bool repeat) {
    if (Modifiers bit = mod_of_[kc]) {
      if (!repeat) state_.modifier_key(bit, down);
      return;
    }
    std::optional<Key> key = key_of_[kc];
    if (key == Key::CapsLock) {
      if (down && !repeat) {
        caps_locked_ = !caps_locked_;
        state_.caps_lock_toggled(caps_locked_);
      }
      return;
    }
    state_.key(key, down);
  }

  xcb_connection_t* c_;
  xcb_window_t root_;
  TapState state_;
  std::shared_ptr<RegisteredHotkeys> registered_;
  std::array<std::optional<Key>, 256> key_of_{};
  std::array<Modifiers, 256> mod_of_{};
  std::map<Modifiers, std::set<std::uint16_t>> side_bits_;  // modifier side -> the state bit of each of its keys
  std::vector<std::uint16_t> lock_masks_{0};      // every mix of Caps, Num and Scroll Lock
  std::set<Grab> grabbed_;
  bool caps_locked_ = false;
  std::array<bool, 256> down_{};
};

void finish(TapControl& control) {
  std::lock_guard lock(control.mutex);
  control.ended = true;
  control.cv.notify_all();
}

}  // namespace

void run_tap_thread(std::shared_ptr<TapControl> control, TapState state,
                    std::shared_ptr<RegisteredHotkeys> registered,
                    core::Sender<std::optional<std::string>> started) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  auto fail = [&](std::string why) {
    xcb_disconnect(c);
    finish(*control);
    started.send(std::move(why));
  };
  if (xcb_connection_has_error(c)) return fail("cannot open the X display");
  const xcb_query_extension_reply_t* xi = xcb_get_extension_data(c, &xcb_input_id);
  if (!xi || !xi->present) return fail("the X server has no XInput extension");
  Freed<xcb_input_xi_query_version_reply_t> version{
      xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr)};
  if (!version.p || version.p->major_version < 2 || (version.p->major_version == 2 && version.p->minor_version < 2))
    return fail("the X server does not offer XInput 2.2");
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;

  struct {
    xcb_input_event_mask_t head;
    std::uint32_t bits;
  } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
         XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE |
             XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE};
  if (xcb_generic_error_t* err = xcb_request_check(c, xcb_input_xi_select_events_checked(c, root, 1, &mask.head))) {
    std::free(err);
    return fail("cannot select raw input events on the root window");
  }

  Tap tap(c, root, std::move(state), registered);
  tap.load_keymap();
  tap.sync_initial_state();
  std::uint64_t applied = 0;
  {
    std::lock_guard lock(control->mutex);
    applied = control->requested;
  }
  tap.apply_grabs();
  {
    std::lock_guard lock(control->mutex);
    control->applied = applied;
  }
  started.send(std::nullopt);
  started = {};

  std::array<pollfd, 2> fds{{{xcb_get_file_descriptor(c), POLLIN, 0}, {control->wake_fd, POLLIN, 0}}};
  while (control->running) {
    // Events already read off the socket would not wake poll().
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
      tap.handle(ev, xi->major_opcode);
      std::free(ev);
    }
    if (xcb_connection_has_error(c)) {
      log::error(kLog, "the X connection of the keyboard hook broke");
      break;
    }
    std::uint64_t requested;
    {
      std::lock_guard lock(control->mutex);
      requested = control->requested;
    }
    if (requested != applied) {
      tap.apply_grabs();
      applied = requested;
      std::lock_guard lock(control->mutex);
      control->applied = applied;
      control->cv.notify_all();
      continue;
    }
    fds[0].revents = fds[1].revents = 0;
    // The wake descriptor brings stops and grab requests: no timeout needed.
    ::poll(fds.data(), fds.size(), -1);
    if (fds[1].revents & POLLIN) {
      std::uint64_t drained;
      (void)!::read(control->wake_fd, &drained, sizeof drained);
    }
  }
  if (!xcb_connection_has_error(c)) tap.ungrab_all();
  xcb_disconnect(c);
  finish(*control);
}

}  // namespace vellacor::kestu_keys::detail
