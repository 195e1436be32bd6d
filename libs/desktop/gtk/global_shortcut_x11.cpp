/*
 * Serves global shortcuts by grabbing keys on the X root window over a connection of its own.
 * Registering turns a combination into keycodes and modifier bits, grabs them once for each state
 * of the lock keys, and stores an entry under the canonical text. A reader thread takes the key
 * events, matches them against the entries and posts the handlers to the main thread. The mutex
 * guards the entries and the keyboard tables, which both sides use; when the keymap changes, the
 * reader drops the grabs, reloads the tables and grabs again.
 */
#include "desktop/gtk/global_shortcut_x11.hpp"

#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
// The XKB header names a member after a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>

#include "core/log.hpp"
#include "desktop/app.hpp"

namespace vellacor::desktop {
namespace {

constexpr std::string_view kLog = "desktop::global_shortcut";
// Shift, Lock, Control, Mod1..Mod5: the modifier bits of a key event's state.
constexpr std::uint16_t kModifierBits = 0xFF;
// The core protocol's error for a key and modifiers that another client has grabbed on the same
// window.
constexpr std::uint8_t kBadAccess = 10;

// Frees an xcb reply at the end of its scope. Replies come from malloc, and a null one, from a
// failed request, is fine for free().
template <typename T>
struct Freed {
  T* p;
  ~Freed() { std::free(p); }
};

std::string describe_x_error(std::uint8_t code) {
  if (code == kBadAccess) return "the combination is held by another application (X error BadAccess)";
  return fmt::format("the X server refused the key grab (X error {})", code);
}

}  // namespace

std::expected<std::shared_ptr<X11ShortcutService>, std::string> X11ShortcutService::connect(const App& app) {
  // xcb_connect does not return null: a failure shows in the error state, and even a failed
  // connection has to be given to xcb_disconnect.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return std::unexpected(std::string("cannot open the X display for global shortcuts"));
  }
  // Lets the destructor wake the reader, which otherwise sleeps in poll() without a time limit.
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    xcb_disconnect(c);
    return std::unexpected(std::string("cannot create the wake-up descriptor of the global shortcuts"));
  }
  // Once the next two fields are set, the object owns the connection and the descriptor, and its
  // destructor closes them.
  std::shared_ptr<X11ShortcutService> s(new X11ShortcutService());
  s->c_ = c;
  s->wake_fd_ = wake;
  s->root_ = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  s->core_ = app.core();

  // Without detectable auto-repeat a held key arrives as a stream of
  // release/press pairs, and a push-to-talk shortcut would stop and start.
  bool detectable = false;
  // The server accepts other requests of the extension only after this one.
  Freed<xcb_xkb_use_extension_reply_t> xkb{xcb_xkb_use_extension_reply(
      c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr)};
  if (xkb.p && xkb.p->supported) {
    constexpr std::uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    Freed<xcb_xkb_per_client_flags_reply_t> flags{xcb_xkb_per_client_flags_reply(
        c, xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr)};
    // The reply holds the flags now in force, so this tells whether the server really took the
    // setting.
    detectable = flags.p && (flags.p->value & flag);
    // A client that has taken up the keyboard extension gets the core
    // MappingNotify of a keymap change only for the parts it selects.
    constexpr std::uint16_t parts =
        XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP;
    xcb_xkb_select_events(c, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_EVENT_TYPE_MAP_NOTIFY, 0, XCB_XKB_EVENT_TYPE_MAP_NOTIFY,
                          parts, parts, nullptr);
  }
  if (!detectable) log::warn(kLog, "the X server offers no detectable auto-repeat: held shortcuts repeat");

  {
    // load_keyboard() expects the lock, though no other thread runs yet.
    std::lock_guard lock(s->mutex_);
    s->load_keyboard();
  }
  // Started last, since it uses the fields set above. It gets a plain pointer: a shared one would
  // keep the service alive for as long as the thread runs, and the destructor that ends the thread
  // would never be reached.
  s->reader_ = std::thread([raw = s.get()] { raw->read_events(); });
  return s;
}

X11ShortcutService::~X11ShortcutService() {
  // Cleared before the write below, so that the woken reader finds it false and leaves its loop.
  running_ = false;
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  // The reader uses the connection and the descriptor, so it has to be gone before either is
  // closed.
  if (reader_.joinable()) reader_.join();
  if (!xcb_connection_has_error(c_)) {
    // Releases all key grabs of this client on the root window in one request, without going
    // through the entries.
    xcb_ungrab_key(c_, XCB_GRAB_ANY, root_, XCB_MOD_MASK_ANY);
    xcb_flush(c_);
  }
  xcb_disconnect(c_);
  ::close(wake_fd_);
}

// Rebuilds the keysym table, the Alt and Super bits and the lock masks from the server's present
// keyboard. The caller holds mutex_. If the mapping cannot be read, per_keycode_ stays 0 and
// resolve() finds no key at all.
void X11ShortcutService::load_keyboard() {
  const xcb_setup_t* setup = xcb_get_setup(c_);
  min_keycode_ = setup->min_keycode;
  max_keycode_ = setup->max_keycode;
  keysyms_.clear();
  per_keycode_ = 0;
  Freed<xcb_get_keyboard_mapping_reply_t> map{xcb_get_keyboard_mapping_reply(
      c_, xcb_get_keyboard_mapping(c_, min_keycode_, max_keycode_ - min_keycode_ + 1), nullptr)};
  if (map.p) {
    per_keycode_ = map.p->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.p);
    keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(map.p));
  }
  // The table has one row per keycode, starting at min_keycode_. With a minimum of 8 and 7 keysyms
  // per keycode, keycode 10 in column 1 is at (10 - 8) * 7 + 1 = 15.
  auto keysym_at = [&](std::uint8_t kc, int col) -> std::uint32_t {
    if (kc < min_keycode_ || kc > max_keycode_ || col >= per_keycode_) return 0;
    return keysyms_[std::size_t(kc - min_keycode_) * std::size_t(per_keycode_) + std::size_t(col)];
  };

  // Which ModN bit Alt, Super, Num Lock and Scroll Lock sit on differs
  // between keyboard set-ups; the modifier map says.
  std::uint16_t num = 0, scroll = 0;
  alt_mask_ = super_mask_ = 0;
  Freed<xcb_get_modifier_mapping_reply_t> mods{
      xcb_get_modifier_mapping_reply(c_, xcb_get_modifier_mapping(c_), nullptr)};
  if (mods.p) {
    // Eight rows, one per modifier bit in the order Shift, Lock, Control, Mod1 to Mod5, each with
    // `per` slots; a slot of 0 is unused.
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods.p);
    int per = mods.p->keycodes_per_modifier;
    for (int m = 0; m < 8; ++m) {
      auto bit = static_cast<std::uint16_t>(1u << m);
      for (int k = 0; k < per; ++k) {
        xcb_keycode_t kc = codes[m * per + k];
        if (!kc) continue;
        for (int col = 0; col < 2; ++col) {
          std::uint32_t sym = keysym_at(kc, col);
          if (sym == XK_Num_Lock) num |= bit;
          if (sym == XK_Scroll_Lock) scroll |= bit;
          // Rows 0 to 2 are Shift, Lock and Control, so the search for Alt and Super starts at
          // Mod1. The first match wins, which keeps each mask to a single bit.
          if (m >= 3 && (sym == XK_Alt_L || sym == XK_Alt_R) && !alt_mask_) alt_mask_ = bit;
          if (m >= 3 && (sym == XK_Super_L || sym == XK_Super_R) && !super_mask_) super_mask_ = bit;
        }
      }
    }
  }
  // The usual places, Mod1 for Alt and Mod4 for Super, when the map names none.
  if (!alt_mask_) alt_mask_ = XCB_MOD_MASK_1;
  if (!super_mask_) super_mask_ = XCB_MOD_MASK_4;

  std::vector<std::uint16_t> locks{XCB_MOD_MASK_LOCK};
  // A bit that also carries Alt or Super must not count as a lock: on_key() strips the lock bits
  // and would then miss the modifier itself.
  for (std::uint16_t m : {num, scroll})
    if (m && std::ranges::find(locks, m) == locks.end() && m != alt_mask_ && m != super_mask_) locks.push_back(m);
  lock_masks_.clear();
  // Every combination of the locks, the empty one included. Caps Lock (2) and Num Lock on Mod2
  // (16) give 0, 2, 16 and 18.
  for (unsigned subset = 0; subset < (1u << locks.size()); ++subset) {
    std::uint16_t mask = 0;
    for (std::size_t i = 0; i < locks.size(); ++i)
      if (subset & (1u << i)) mask |= locks[i];
    lock_masks_.push_back(mask);
  }
}

// Translates a combination for the present keyboard; the caller holds mutex_. With Alt on Mod1,
// "ctrl+alt+k" gives the mask 4 | 8 = 12 and the keycodes of all keys that make 'k'.
std::expected<std::pair<std::vector<std::uint8_t>, std::uint16_t>, std::string> X11ShortcutService::resolve(
    const ShortcutCombo& combo) const {
  // A key that makes the keysym unshifted first; a keysym found only on the
  // shifted level still counts.
  std::vector<std::uint8_t> keycodes;
  // The second column is searched only if the first gave nothing. kc is an int so that the loop
  // also ends when max_keycode_ is 255.
  for (int col = 0; col < std::min(per_keycode_, 2) && keycodes.empty(); ++col)
    for (int kc = min_keycode_; kc <= max_keycode_; ++kc)
      if (keysyms_[std::size_t(kc - min_keycode_) * std::size_t(per_keycode_) + std::size_t(col)] == combo.keysym)
        keycodes.push_back(std::uint8_t(kc));
  if (keycodes.empty()) return std::unexpected("no key of this keyboard makes '" + combo.key + "'");
  std::uint16_t mask = 0;
  if (combo.modifiers & ShortcutCombo::ctrl) mask |= XCB_MOD_MASK_CONTROL;
  if (combo.modifiers & ShortcutCombo::shift) mask |= XCB_MOD_MASK_SHIFT;
  if (combo.modifiers & ShortcutCombo::alt) mask |= alt_mask_;
  if (combo.modifiers & ShortcutCombo::super) mask |= super_mask_;
  return std::pair{std::move(keycodes), mask};
}

// A grab matches the modifier state exactly, so Ctrl (4) with lock masks 0, 2, 16 and 18 needs
// grabs for 4, 6, 20 and 22. Ungrabbing builds the same list again, which works only while
// lock_masks_ is unchanged.
std::vector<X11ShortcutService::Grab> X11ShortcutService::grabs_for(const std::vector<std::uint8_t>& keycodes,
                                                                    std::uint16_t modifiers) const {
  std::vector<Grab> out;
  for (std::uint8_t kc : keycodes)
    for (std::uint16_t lock : lock_masks_) out.push_back({kc, static_cast<std::uint16_t>(modifiers | lock)});
  return out;
}

// Sends all requests before checking the first, so that the grabs do not cost a round trip each.
// The combination is taken as a whole or not at all, and the first error is the one reported.
std::expected<void, std::string> X11ShortcutService::grab(const std::vector<Grab>& grabs) {
  std::vector<xcb_void_cookie_t> cookies;
  cookies.reserve(grabs.size());
  for (const auto& g : grabs)
    cookies.push_back(xcb_grab_key_checked(c_, 0, root_, g.modifiers, g.keycode, XCB_GRAB_MODE_ASYNC,
                                           XCB_GRAB_MODE_ASYNC));
  std::optional<std::uint8_t> failed;
  for (auto cookie : cookies)
    if (xcb_generic_error_t* err = xcb_request_check(c_, cookie)) {
      if (!failed) failed = err->error_code;
      std::free(err);
    }
  if (!failed) return {};
  // Half a combination would fire only under some lock states.
  ungrab(grabs);
  return std::unexpected(describe_x_error(*failed));
}

void X11ShortcutService::ungrab(const std::vector<Grab>& grabs) {
  for (const auto& g : grabs) xcb_ungrab_key(c_, g.keycode, root_, g.modifiers);
  // Round trip: once this returns, the server no longer grabs the keys.
  Freed<xcb_get_input_focus_reply_t> sync{xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)};
}

// Checks only the text. Whether this keyboard has the key comes out in register_shortcut().
std::expected<GlobalShortcutService::Shortcut, std::string> X11ShortcutService::parse(std::string_view text) const {
  auto combo = parse_shortcut_combo(text);
  if (!combo) return std::unexpected(std::move(combo.error()));
  return Shortcut{render_shortcut_combo(*combo)};
}

bool X11ShortcutService::is_registered(const Shortcut& shortcut) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(shortcut.canonical);
}

std::expected<void, std::string> X11ShortcutService::register_shortcut(const Shortcut& shortcut, Handler handler) {
  // A Shortcut carries nothing but its canonical text, so the keysym and modifiers are read from
  // it again.
  auto combo = parse_shortcut_combo(shortcut.canonical);
  if (!combo) return std::unexpected(std::move(combo.error()));
  // Held until the entry is stored: a press that arrives right after the grab waits for the lock
  // in on_key() and then finds its entry.
  std::lock_guard lock(mutex_);
  if (entries_.contains(shortcut.canonical)) return std::unexpected(std::string("the shortcut is registered already"));
  if (xcb_connection_has_error(c_)) return std::unexpected(std::string("the connection to the X display is broken"));
  auto keys = resolve(*combo);
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto& [keycodes, modifiers] = *keys;
  // Two names of one combination would share the grab, and dropping one
  // would silence the other.
  for (const auto& [other, e] : entries_)
    if (e.modifiers == modifiers && std::ranges::find_first_of(e.keycodes, keycodes) != e.keycodes.end())
      return std::unexpected("the same keys are registered already as '" + other + "'");
  if (auto r = grab(grabs_for(keycodes, modifiers)); !r) return r;
  // The handler is shared with held keys and posted calls, so it outlives the entry if the
  // shortcut is unregistered meanwhile.
  entries_[shortcut.canonical] =
      Entry{std::move(keycodes), modifiers, std::make_shared<const Handler>(std::move(handler))};
  return {};
}

std::expected<void, std::string> X11ShortcutService::unregister(const Shortcut& shortcut) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(shortcut.canonical);
  if (it == entries_.end()) return std::unexpected(std::string("the shortcut is not registered"));
  // Uses the keycodes and modifiers stored at the grab, not a new lookup of the name.
  ungrab(grabs_for(it->second.keycodes, it->second.modifiers));
  entries_.erase(it);
  return {};
}

// Body of the reader thread: handles all queued events, then sleeps until the X socket or the
// wake-up descriptor is readable. It ends when running_ is cleared or the connection breaks.
void X11ShortcutService::read_events() {
  std::array<pollfd, 2> fds{{{xcb_get_file_descriptor(c_), POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
  while (running_) {
    // Events already read off the socket would not wake poll().
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
      std::uint8_t type = ev->response_type & 0x7F;
      if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
        on_key(k->detail, k->state, type == XCB_KEY_PRESS);
      } else if (type == XCB_MAPPING_NOTIFY) {
        // Keycodes or modifier bits may have moved: grab the new ones.
        std::lock_guard lock(mutex_);
        // Must come before load_keyboard(), which replaces the lock masks that the old grabs were
        // made with. All old grabs go before any new one, or dropping one entry's old keys could
        // release keys just grabbed for another.
        for (auto& [canonical, e] : entries_) ungrab(grabs_for(e.keycodes, e.modifiers));
        load_keyboard();
        for (auto& [canonical, e] : entries_) {
          std::expected<void, std::string> r;
          auto combo = parse_shortcut_combo(canonical);
          if (auto keys = combo ? resolve(*combo) : std::unexpected(combo.error()); keys) {
            e.keycodes = keys->first;
            e.modifiers = keys->second;
            r = grab(grabs_for(e.keycodes, e.modifiers));
          } else {
            r = std::unexpected(keys.error());
          }
          if (!r) {
            // The entry stays registered without keys: it matches no press, its ungrab is empty,
            // and the next keyboard change tries it again.
            e.keycodes.clear();
            log::error(kLog, "shortcut '{}' lost after a keyboard change: {}", canonical, r.error());
          }
        }
      }
      std::free(ev);
    }
    // A broken connection yields no more events, so the thread ends; later registrations report
    // the broken connection.
    if (xcb_connection_has_error(c_)) {
      log::error(kLog, "the X connection of the global shortcuts broke");
      return;
    }
    fds[0].revents = fds[1].revents = 0;
    ::poll(fds.data(), fds.size(), -1);
    // Reading resets the counter; left as it is, the descriptor would stay readable and poll()
    // would return at once.
    if (fds[1].revents & POLLIN) {
      std::uint64_t drained;
      (void)!::read(wake_fd_, &drained, sizeof drained);
    }
  }
}

// Runs on the reader thread, which alone uses held_, so that map needs no lock; the entries do.
void X11ShortcutService::on_key(std::uint8_t keycode, std::uint16_t state, bool pressed) {
  if (!pressed) {
    // A release is matched by keycode alone, because the modifiers may have been let go first:
    // after Ctrl+K, lifting Ctrl before K still delivers the release.
    auto it = held_.find(keycode);
    if (it == held_.end()) return;
    deliver(it->second.handler, std::move(it->second.canonical), false);
    held_.erase(it);
    return;
  }
  // A repeat of a held key (detectable auto-repeat sends no release between).
  if (held_.contains(keycode)) return;
  Held found;
  {
    std::lock_guard lock(mutex_);
    // Drops the mouse button bits, then the locks. Ctrl with Num Lock on Mod2 arrives as 4 + 16 =
    // 20 and is compared as 4.
    std::uint16_t mods = state & kModifierBits;
    for (std::uint16_t lock_mask : lock_masks_) mods &= static_cast<std::uint16_t>(~lock_mask);
    for (const auto& [canonical, e] : entries_)
      if (e.modifiers == mods && std::ranges::find(e.keycodes, keycode) != e.keycodes.end()) {
        found = {canonical, e.handler};
        break;
      }
  }
  // Other keys pressed while one of ours holds the keyboard are not ours.
  if (!found.handler) return;
  // Remembered with its handler, so the release reaches the same one even if the shortcut is
  // unregistered while the key is down. The copy is made before the next line moves the name out.
  held_[keycode] = found;
  deliver(found.handler, std::move(found.canonical), true);
}

// Called without mutex_ held. Posts the call to the main thread, or drops it when the application
// is gone. The posted function shares the handler and has its own copy of the name.
void X11ShortcutService::deliver(const std::shared_ptr<const Handler>& handler, std::string canonical, bool pressed) {
  auto core = core_.lock();
  if (!core) return;
  App app(core);
  app.post_to_main([app, handler, canonical = std::move(canonical), pressed] {
    (*handler)(app, Shortcut{canonical}, pressed);
  });
}

}  // namespace vellacor::desktop
