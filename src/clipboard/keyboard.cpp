/*
 * Sends key presses and whole texts to the X server as XTEST events. Named keys are looked up in a
 * freshly fetched keymap and sent at once. Text is first planned: prepare picks a key for each
 * character and assigns unused key codes to those the layout lacks, type_next then binds and types
 * one batch at a time, and finish gives the borrowed key codes back. The plan carries what finish
 * needs, so the destructor calls finish too if the caller has not.
 */
#include "clipboard/keyboard.hpp"

#include <fmt/format.h>
#include <xcb/xcb.h>
// The XKB header names a field `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include "core/utf8.hpp"

namespace vellacor::clipboard {

namespace {

constexpr xcb_keysym_t kNoSymbol = 0;
// The V key of the US layout on evdev keyboards: what a paste chord uses when
// no key of the active layout produces "v" at all.
constexpr xcb_keycode_t kUsLayoutVKeycode = 55;

// Keypad keys are left out of text entry because what they produce depends on Num Lock.
bool is_keypad(xcb_keysym_t ks) { return ks >= XKB_KEY_KP_Space && ks <= XKB_KEY_KP_Equal; }

std::string broken_connection() { return "the connection to the X display is broken"; }

// Takes ownership of the error and frees it, so the code is formatted first and callers must not
// use the pointer afterwards.
std::string describe_x_error(xcb_generic_error_t* error) {
  std::string text = fmt::format("the X server refused the request (X error {})", error->error_code);
  std::free(error);
  return text;
}

// Waits for the server's answer to one checked request. The connection is tested again afterwards
// because xcb_request_check also returns null when the connection broke while waiting, which would
// look like success.
KeyResult check(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  if (xcb_connection_has_error(c)) return std::unexpected(broken_connection());
  if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) return std::unexpected(describe_x_error(error));
  if (xcb_connection_has_error(c)) return std::unexpected(broken_connection());
  return {};
}

// Each event is confirmed before the next is sent, so a sequence stops at the first one the server
// refuses.
KeyResult fake_key(xcb_connection_t* c, bool press, xcb_keycode_t keycode) {
  return check(c, xcb_test_fake_input_checked(c, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME,
                                              XCB_NONE, 0, 0, 0));
}

// The core keymap as the server has it now.
struct Keymap {
  xcb_keycode_t min = 0, max = 0;
  int per = 0;
  std::vector<xcb_keysym_t> syms;

  xcb_keysym_t sym(xcb_keycode_t kc, int column) const {
    // Outside the table there is simply no symbol, so callers may ask for column 1 even when the
    // map has one column.
    if (kc < min || kc > max || column >= per) return kNoSymbol;
    // Rows of `per` symbols, one per key code from min: with min 8 and per 7, key code 38 column 1
    // is at 30 * 7 + 1 = 211.
    return syms[static_cast<std::size_t>(kc - min) * static_cast<std::size_t>(per) + static_cast<std::size_t>(column)];
  }
  // Every column has to be empty: a key with a symbol in a later group is still in use and must
  // not be borrowed.
  bool unused(xcb_keycode_t kc) const {
    for (int i = 0; i < per; ++i)
      if (sym(kc, i) != kNoSymbol) return false;
    return true;
  }
  // The first group's two levels; a missing second symbol follows the core
  // protocol's rule (the upper case of a letter, else the first symbol).
  std::pair<xcb_keysym_t, xcb_keysym_t> levels(xcb_keycode_t kc) const {
    xcb_keysym_t a = sym(kc, 0), b = sym(kc, 1);
    if (b == kNoSymbol) {
      // A row with only "a" gives "a" and "A"; a row with only "1" has no case and gives "1" for
      // both levels.
      xcb_keysym_t lower = xkb_keysym_to_lower(a), upper = xkb_keysym_to_upper(a);
      if (lower != upper) return {lower, upper};
      return {a, a};
    }
    return {a, b};
  }
  std::optional<xcb_keycode_t> find_first_level(xcb_keysym_t ks) const {
    // The counter is an int because a key code is 8 bits wide: with max 255 it would wrap to 0 and
    // the loop would not end.
    for (int kc = min; kc <= max; ++kc)
      if (sym(static_cast<xcb_keycode_t>(kc), 0) == ks) return static_cast<xcb_keycode_t>(kc);
    return std::nullopt;
  }
  std::optional<xcb_keycode_t> find_any_column(xcb_keysym_t ks) const {
    for (int kc = min; kc <= max; ++kc)
      for (int i = 0; i < per; ++i)
        if (sym(static_cast<xcb_keycode_t>(kc), i) == ks) return static_cast<xcb_keycode_t>(kc);
    return std::nullopt;
  }
};

// Empties the event queue, then copies the server's current table. It is fetched anew for each
// operation, so a layout changed in between is picked up.
std::expected<Keymap, std::string> fetch_keymap(xcb_connection_t* c) {
  // Our connection receives every MappingNotify too; nobody reads them.
  while (xcb_generic_event_t* e = xcb_poll_for_event(c)) std::free(e);
  if (xcb_connection_has_error(c)) return std::unexpected(broken_connection());
  const xcb_setup_t* setup = xcb_get_setup(c);
  Keymap map;
  map.min = setup->min_keycode;
  map.max = setup->max_keycode;
  xcb_generic_error_t* error = nullptr;
  auto* reply = xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, map.min, static_cast<uint8_t>(map.max - map.min + 1)), &error);
  // No reply and no error means that the connection itself failed.
  if (!reply) return std::unexpected(error ? describe_x_error(error) : broken_connection());
  map.per = reply->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
  map.syms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
  std::free(reply);
  std::size_t expected = static_cast<std::size_t>(map.max - map.min + 1) * static_cast<std::size_t>(map.per);
  // Makes the size exactly what sym() computes its index from, whatever length the reply had.
  map.syms.resize(expected, kNoSymbol);
  return map;
}

struct KeySpec {
  std::string_view name;
  std::vector<xcb_keysym_t> keysyms;  // in order of preference
};

// Built on first use and kept for the life of the program, so references into it stay valid. A Key
// without an entry makes at() throw, so a new Key needs a row here.
const KeySpec& spec(Key key) {
  static const std::map<Key, KeySpec> specs{
      {Key::control, {"Control", {XKB_KEY_Control_L, XKB_KEY_Control_R}}},
      {Key::shift, {"Shift", {XKB_KEY_Shift_L, XKB_KEY_Shift_R}}},
      {Key::super, {"Super", {XKB_KEY_Super_L, XKB_KEY_Super_R}}},
      {Key::return_key, {"Return", {XKB_KEY_Return}}},
      {Key::v, {"V", {XKB_KEY_v}}},
      {Key::insert, {"Insert", {XKB_KEY_Insert}}},
  };
  return specs.at(key);
}

std::expected<xcb_keycode_t, std::string> keycode_for(const Keymap& map, Key key) {
  const KeySpec& s = spec(key);
  // Preference goes before key code order: the left Control is taken if the layout has one, even
  // when the right one has a lower key code.
  for (xcb_keysym_t ks : s.keysyms)
    if (auto kc = map.find_first_level(ks)) return *kc;
  if (key == Key::v) {
    // A layout without Latin letters in its first group: the key that gives
    // "v" in another group, else the key at the V position.
    if (auto kc = map.find_any_column(XKB_KEY_v)) return *kc;
    // Used only if the server's key code range includes it; otherwise the lookup fails like that
    // of any other key.
    if (map.min <= kUsLayoutVKeycode && kUsLayoutVKeycode <= map.max) return kUsLayoutVKeycode;
  }
  return std::unexpected(fmt::format("no key of the keyboard produces {}", s.name));
}

KeyResult send_named(InputSimulator& simulator, Key key, bool press) {
  xcb_connection_t* c = simulator.connection();
  // Press and release each look the key up again, so a keymap changed in between can give them
  // different key codes; click_key uses one lookup for both.
  auto map = fetch_keymap(c);
  if (!map) return std::unexpected(map.error());
  auto kc = keycode_for(*map, key);
  if (!kc) return std::unexpected(kc.error());
  return fake_key(c, press, *kc);
}

struct XkbState {
  std::uint8_t group = 0;
  std::uint8_t locked_mods = 0;
};

// Empty when the server has no usable XKB; prepare then assumes the first group and no Caps Lock.
// The extension must be announced with use_extension before the other XKB requests are made.
std::optional<XkbState> read_xkb_state(xcb_connection_t* c) {
  auto* use = xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION),
                                          nullptr);
  bool supported = use && use->supported;
  std::free(use);
  if (!supported) return std::nullopt;
  auto* state = xcb_xkb_get_state_reply(c, xcb_xkb_get_state(c, XCB_XKB_ID_USE_CORE_KBD), nullptr);
  if (!state) return std::nullopt;
  XkbState out{state->group, state->lockedMods};
  std::free(state);
  return out;
}

// Every change makes each client read the keymap again (and window
// managers grab their keys anew): one request per run of adjacent key codes.
KeyResult change_mapping(xcb_connection_t* c, const std::map<xcb_keycode_t, std::vector<xcb_keysym_t>>& keys, int per) {
  KeyResult result;
  for (auto it = keys.begin(); it != keys.end();) {
    xcb_keycode_t first = it->first;
    std::vector<xcb_keysym_t> syms;
    int count = 0;
    // Key codes 90, 91, 92 and 97 give two requests: three keys from 90, then one from 97. An
    // empty map sends nothing and succeeds.
    for (; it != keys.end() && it->first == first + count; ++it, ++count) {
      std::vector<xcb_keysym_t> row = it->second;
      // The request carries count * per symbols, so each row must have exactly that width.
      row.resize(static_cast<std::size_t>(per), kNoSymbol);
      syms.insert(syms.end(), row.begin(), row.end());
    }
    KeyResult r = check(c, xcb_change_keyboard_mapping_checked(c, static_cast<uint8_t>(count), first,
                                                               static_cast<uint8_t>(per), syms.data()));
    // Goes on after a failure and reports the first one, so that a restore gets as many keys back
    // as it can.
    if (result && !r) result = r;
  }
  return result;
}

// Only the Lock modifier is in the affected mask, so other locked modifiers and the group stay as
// they are.
KeyResult set_caps_lock(xcb_connection_t* c, bool locked) {
  return check(c, xcb_xkb_latch_lock_state_checked(c, XCB_XKB_ID_USE_CORE_KBD, XCB_MOD_MASK_LOCK,
                                                   locked ? XCB_MOD_MASK_LOCK : 0, 0, 0, 0, 0, 0));
}

}  // namespace

std::string_view key_name(Key key) { return spec(key).name; }

KeyResult press_key(InputSimulator& simulator, Key key) { return send_named(simulator, key, true); }
KeyResult release_key(InputSimulator& simulator, Key key) { return send_named(simulator, key, false); }

KeyResult click_key(InputSimulator& simulator, Key key) {
  xcb_connection_t* c = simulator.connection();
  auto map = fetch_keymap(c);
  if (!map) return std::unexpected(map.error());
  auto kc = keycode_for(*map, key);
  if (!kc) return std::unexpected(kc.error());
  // If the press is refused nothing is held down, so no release is sent.
  if (auto r = fake_key(c, true, *kc); !r) return r;
  return fake_key(c, false, *kc);
}

// ---------------------------------------------------------------- text entry

struct TextEntry::Plan {
  struct Stroke {
    xcb_keycode_t keycode;
    bool shift;
  };
  struct Batch {
    // Bindings to make before the strokes are sent. Within a batch a key code has one meaning; a
    // later batch may bind it again.
    std::vector<std::pair<xcb_keycode_t, xcb_keysym_t>> bind;
    std::vector<Stroke> strokes;
  };
  std::vector<Batch> batches;
  std::size_t next = 0;
  // Zero means that no Shift key was found; shifted characters are then typed with borrowed keys.
  xcb_keycode_t shift_keycode = 0;
  int per = 0;
  // Borrowed key codes with the symbols they had.
  std::map<xcb_keycode_t, std::vector<xcb_keysym_t>> borrowed;
  bool caps_locked = false;
  // Set only after this entry has switched Caps Lock off, which tells finish to switch it on
  // again.
  bool caps_released = false;
  bool finished = false;
};

TextEntry::TextEntry(InputSimulator& simulator, std::unique_ptr<Plan> plan)
    : simulator_(&simulator), plan_(std::move(plan)) {}
// The moved-from entry is left without a plan, so its destructor restores nothing and done() is
// true for it.
TextEntry::TextEntry(TextEntry&& other) noexcept : simulator_(other.simulator_), plan_(std::move(other.plan_)) {}
TextEntry::~TextEntry() {
  // A destructor cannot report the result; a caller who needs it calls finish first. The simulator
  // must still exist at this point.
  if (plan_) (void)finish();
}

// Only reads from the server and builds the plan, so a failure here leaves no key to restore.
std::expected<TextEntry, std::string> TextEntry::prepare(InputSimulator& simulator, std::string_view utf8) {
  xcb_connection_t* c = simulator.connection();
  auto map = fetch_keymap(c);
  if (!map) return std::unexpected(map.error());
  auto state = read_xkb_state(c);
  // Another active group gives the first group's keys other symbols: then
  // every character gets a borrowed key of its own, which has one group.
  bool first_group_active = !state || state->group == 0;

  auto plan = std::make_unique<Plan>();
  plan->per = map->per;
  plan->caps_locked = state && (state->locked_mods & XCB_MOD_MASK_LOCK);
  if (auto kc = keycode_for(*map, Key::shift)) plan->shift_keycode = *kc;

  // What each character is typed with: the first level wins over Shift.
  std::unordered_map<char32_t, Plan::Stroke> reachable;
  if (first_group_active) {
    // Two passes, plain level first, and try_emplace keeps the first entry: on a US layout "a"
    // needs no Shift and "A" does, and a character available both ways is typed without it.
    for (int pass = 0; pass < 2; ++pass) {
      if (pass == 1 && plan->shift_keycode == 0) break;
      for (int kc = map->min; kc <= map->max; ++kc) {
        auto [lower, upper] = map->levels(static_cast<xcb_keycode_t>(kc));
        xcb_keysym_t ks = pass == 0 ? lower : upper;
        if (ks == kNoSymbol || is_keypad(ks)) continue;
        char32_t cp = xkb_keysym_to_utf32(ks);
        if (cp == 0) continue;
        reachable.try_emplace(cp, Plan::Stroke{static_cast<xcb_keycode_t>(kc), pass == 1});
      }
    }
  }
  std::vector<xcb_keycode_t> spare;
  // Taken from the keymap as it is before any borrowing; the order decides which spare gets the
  // first new symbol.
  for (int kc = map->min; kc <= map->max; ++kc)
    if (map->unused(static_cast<xcb_keycode_t>(kc))) spare.push_back(static_cast<xcb_keycode_t>(kc));

  plan->batches.emplace_back();
  std::map<xcb_keysym_t, xcb_keycode_t> bound;  // in the current batch
  for (std::size_t i = 0; i < utf8.size();) {
    core::Utf8Char ch = core::decode_utf8(utf8, i);
    i += ch.len;
    char32_t cp = ch.cp;
    if (cp == U'\r') {
      // In "\r\n" the first byte is skipped and the second makes the line break, so the pair gives
      // one Return; a lone "\r" counts as a line break too.
      if (i < utf8.size() && utf8[i] == '\n') continue;
      cp = U'\n';
    }
    xcb_keysym_t ks;
    if (cp == U'\n') {
      ks = XKB_KEY_Return;
    } else if (cp == U'\t') {
      ks = XKB_KEY_Tab;
    } else if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) {
      continue;  // other control characters have no key
    } else {
      ks = xkb_utf32_to_keysym(cp);
      if (ks == kNoSymbol) continue;
    }
    Plan::Batch* batch = &plan->batches.back();
    if (cp == U'\n' || cp == U'\t') {
      // Return and Tab are looked up by symbol and only unshifted; if the layout lacks them they
      // are borrowed like other characters.
      if (auto kc = map->find_first_level(ks)) {
        batch->strokes.push_back({*kc, false});
        continue;
      }
    } else if (auto it = reachable.find(cp); it != reachable.end()) {
      batch->strokes.push_back(it->second);
      continue;
    }
    // A character already bound in this batch reuses its key code, so repeats use up no spare
    // keys.
    if (auto it = bound.find(ks); it != bound.end()) {
      batch->strokes.push_back({it->second, false});
      continue;
    }
    if (spare.empty())
      return std::unexpected(fmt::format("no free key code to type U+{:04X}", static_cast<std::uint32_t>(cp)));
    // With two spare keys and three different characters to borrow for, the first two fill this
    // batch. The third opens a new one and takes the first spare again, which needs the earlier
    // strokes to be sent before the rebinding.
    if (bound.size() == spare.size()) {
      plan->batches.emplace_back();
      // The pointer must be taken again, since growing the vector may have moved the batches.
      batch = &plan->batches.back();
      bound.clear();
    }
    // The number of bound symbols is also the index of the next spare key, so it is read before
    // the new one is added.
    xcb_keycode_t kc = spare[bound.size()];
    bound.emplace(ks, kc);
    batch->bind.emplace_back(kc, ks);
    batch->strokes.push_back({kc, false});
    // Borrowed keys had no symbols, so an empty row of full width is what finish writes back. A
    // key reused by a later batch keeps its one entry.
    plan->borrowed.try_emplace(kc, std::vector<xcb_keysym_t>(static_cast<std::size_t>(map->per), kNoSymbol));
  }
  // Only the first batch can be empty, when the text has nothing to type; without it done() is
  // true at once.
  if (plan->batches.back().strokes.empty()) plan->batches.pop_back();
  return TextEntry(simulator, std::move(plan));
}

bool TextEntry::done() const { return !plan_ || plan_->next >= plan_->batches.size(); }

// Returns true when the batch rebound keys, false when it used existing ones or nothing was left.
// Caps Lock goes off first, then the bindings are made, then the strokes are sent.
std::expected<bool, std::string> TextEntry::type_next() {
  if (done()) return false;
  xcb_connection_t* c = simulator_->connection();
  Plan& p = *plan_;
  if (p.caps_locked && !p.caps_released) {
    // Clients would turn every letter into a capital.
    if (auto r = set_caps_lock(c, false); !r) return std::unexpected(r.error());
    p.caps_released = true;
  }
  // Moves on before anything is sent, so a batch that fails halfway is not typed a second time by
  // the next call.
  const Plan::Batch& batch = p.batches[p.next++];
  std::map<xcb_keycode_t, std::vector<xcb_keysym_t>> bind;
  for (auto [kc, ks] : batch.bind) bind[kc] = {ks, ks};  // both levels: Shift changes nothing
  if (auto r = change_mapping(c, bind, 2); !r) return std::unexpected(r.error());
  for (const Plan::Stroke& s : batch.strokes) {
    if (s.shift) {
      if (auto r = fake_key(c, true, p.shift_keycode); !r) return std::unexpected(r.error());
    }
    KeyResult r = fake_key(c, true, s.keycode);
    if (r) r = fake_key(c, false, s.keycode);
    if (s.shift) {
      // Shift is released even when the key itself failed, since it would otherwise stay down for
      // the user; the key's error is the one reported.
      KeyResult released = fake_key(c, false, p.shift_keycode);
      if (r && !released) r = released;
    }
    if (!r) return std::unexpected(r.error());
  }
  return !batch.bind.empty();
}

KeyResult TextEntry::finish() {
  if (!plan_ || plan_->finished) return {};
  Plan& p = *plan_;
  // Set before the requests, so the destructor does not repeat them after an explicit call, even a
  // failed one.
  p.finished = true;
  xcb_connection_t* c = simulator_->connection();
  KeyResult result;
  // Key codes of batches never typed were not bound either: restoring them
  // writes what they already hold.
  if (KeyResult r = change_mapping(c, p.borrowed, p.per); !r) result = r;
  if (p.caps_released) {
    KeyResult r = set_caps_lock(c, true);
    // Caps Lock is restored even if the keys could not be, and the first error is the one
    // returned.
    if (result && !r) result = r;
  }
  return result;
}

}  // namespace vellacor::clipboard
