// Reads the keymap of the test display while the test remaps one key to Fn.
#include "kestu_keys/keymap.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

namespace vellacor::kestu_keys {
namespace {

// The sum is 0x100811D0, the XF86Fn keysym.
constexpr xcb_keysym_t kFn = 0x10081000 + 0x1D0;

// Changes keys of the display's map and puts every one back when it ends.
class KeymapEdit {
 public:
  // A failed connection is still an object that must be disconnected, so the caller tests ok()
  // before using the other methods.
  KeymapEdit() : c_(xcb_connect(nullptr, nullptr)) {}
  // Restoring comes before disconnecting, because set needs the connection. This also runs when an
  // assertion ends the test early.
  ~KeymapEdit() {
    for (auto& [code, syms] : saved_) set(code, syms);
    xcb_disconnect(c_);
  }
  bool ok() const { return !xcb_connection_has_error(c_); }

  // keycode -> its keysyms, every column.
  std::map<xcb_keycode_t, std::vector<xcb_keysym_t>> read() {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    std::uint8_t min = setup->min_keycode, max = setup->max_keycode;
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> r{
        xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, min, max - min + 1), nullptr), std::free};
    std::map<xcb_keycode_t, std::vector<xcb_keysym_t>> out;
    if (!r) return out;
    // Remembered for set, so read must run before change; until then per_ is 1 and a restored key
    // would lose its other columns.
    per_ = r->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r.get());
    // The counter is an int because max may be 255, where a byte would wrap to 0 and the loop
    // would not end. With min 8 and 7 columns, keycode 10 takes elements 14 up to but not
    // including 21.
    for (int kc = min; kc <= max; ++kc)
      out[static_cast<xcb_keycode_t>(kc)].assign(syms + (kc - min) * per_, syms + (kc - min + 1) * per_);
    return out;
  }

  void change(xcb_keycode_t code, std::vector<xcb_keysym_t> syms, const std::vector<xcb_keysym_t>& original) {
    // emplace keeps an existing entry, so a second change of the same key does not replace the
    // original that the destructor restores.
    saved_.emplace(code, original);
    set(code, std::move(syms));
  }

 private:
  void set(xcb_keycode_t code, std::vector<xcb_keysym_t> syms) {
    // The row must have exactly per_ entries, since the request reads that many; zeros fill the
    // unused columns.
    syms.resize(per_, 0);
    // Waits for the server's answer, so the change is in place before another connection reads the
    // map.
    xcb_request_check(c_, xcb_change_keyboard_mapping_checked(c_, 1, code, per_, syms.data()));
  }
  xcb_connection_t* c_;
  int per_ = 1;
  std::map<xcb_keycode_t, std::vector<xcb_keysym_t>> saved_;
};

TEST(KeymapX11, AnswersWhetherSomeKeyProducesFn) {
  KeymapEdit edit;
  ASSERT_TRUE(edit.ok()) << "needs the X display of the test services";
  auto keys = edit.read();
  ASSERT_FALSE(keys.empty());

  // Zero can stand for "none found" because X keycodes start at 8.
  xcb_keycode_t spare = 0;
  for (auto& [code, syms] : keys) {
    bool fn = false, empty = true;
    for (auto s : syms) {
      fn |= s == kFn;
      empty &= s == 0;
    }
    // Only the server's map changes; keys still holds the old keysyms.
    if (fn) edit.change(code, {}, syms);  // no Fn key left on the map
    if (empty && !spare) spare = code;
  }
  ASSERT_NE(spare, 0) << "no unused keycode on the test display";

  // keymap_has_fn_key opens its own connection and so reads the map as the server now has it.
  auto without = keymap_has_fn_key();
  ASSERT_TRUE(without.has_value()) << without.error();
  EXPECT_FALSE(*without);

  // Now a single key produces Fn, so the answer must turn to true because of this change.
  edit.change(spare, {kFn}, keys[spare]);
  auto with = keymap_has_fn_key();
  ASSERT_TRUE(with.has_value()) << with.error();
  EXPECT_TRUE(*with);
}

TEST(KeymapX11, AnUnreachableDisplayIsAnError) {
  auto r = keymap_has_fn_key(":999999");
  ASSERT_FALSE(r.has_value());
  // Tells the connection error apart from the one for a missing reply, which does not contain
  // these words.
  EXPECT_NE(r.error().find("X display"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace vellacor::kestu_keys
