/*
 * Translates X keysyms and pointer button numbers into the Key and Modifiers values of the hotkey
 * code. The functions are pure lookups without shared state. Letters, digits, function keys and
 * keypad digits are computed from their offset in a range, other keys come from a table, and
 * modifier keysyms go through a switch of their own. Input without a counterpart gives nullopt, or
 * 0 for modifiers.
 */
#include "kestu_keys/x11_keys.hpp"

#include <X11/keysym.h>

#include <utility>

namespace vellacor::kestu_keys {

// XF86XK_Fn, spelled out: its header macro leans on a private helper macro.
constexpr std::uint32_t kFnKeysym = 0x10081000 + 0x1D0;

std::optional<Key> keysym_to_key(std::uint32_t s) {
  // Needs the Key enumerators of each run (A to Z, Num0 to Num9, F1 to F20, Keypad0 to Keypad9) to
  // be consecutive and in order: XK_c - XK_a is 2, so the result is the value of Key::A plus 2.
  auto at = [](Key first, std::uint32_t offset) { return static_cast<Key>(static_cast<std::uint8_t>(first) + offset); };
  if (s >= XK_a && s <= XK_z) return at(Key::A, s - XK_a);
  // Both cases of a letter give the same key, so Shift does not change the result.
  if (s >= XK_A && s <= XK_Z) return at(Key::A, s - XK_A);
  if (s >= XK_0 && s <= XK_9) return at(Key::Num0, s - XK_0);
  if (s >= XK_F1 && s <= XK_F20) return at(Key::F1, s - XK_F1);
  if (s >= XK_KP_0 && s <= XK_KP_9) return at(Key::Keypad0, s - XK_KP_0);
  // Several keysyms may share one key, as XK_ISO_Left_Tab, which Shift+Tab commonly produces, does
  // with XK_Tab. Mind the names: XK_BackSpace is Key::Delete, while XK_Delete is
  // Key::ForwardDelete.
  static constexpr std::pair<std::uint32_t, Key> table[] = {
      {XK_space, Key::Space}, {XK_Return, Key::Return}, {XK_Tab, Key::Tab}, {XK_ISO_Left_Tab, Key::Tab},
      {XK_Escape, Key::Escape}, {XK_BackSpace, Key::Delete}, {XK_Delete, Key::ForwardDelete},
      {XK_Insert, Key::Insert}, {XK_Help, Key::Insert}, {XK_Home, Key::Home}, {XK_End, Key::End},
      {XK_Prior, Key::PageUp}, {XK_Next, Key::PageDown}, {XK_Left, Key::Left}, {XK_Right, Key::Right},
      {XK_Up, Key::Up}, {XK_Down, Key::Down}, {XK_minus, Key::Minus}, {XK_equal, Key::Equal},
      {XK_bracketleft, Key::LeftBracket}, {XK_bracketright, Key::RightBracket}, {XK_backslash, Key::Backslash},
      {XK_semicolon, Key::Semicolon}, {XK_apostrophe, Key::Quote}, {XK_comma, Key::Comma},
      {XK_period, Key::Period}, {XK_slash, Key::Slash}, {XK_grave, Key::Grave}, {XK_section, Key::Section},
      {XK_yen, Key::Yen}, {XK_underscore, Key::JisUnderscore}, {XK_Eisu_toggle, Key::Eisu},
      {XK_Eisu_Shift, Key::Eisu}, {XK_Hiragana_Katakana, Key::Kana}, {XK_Katakana, Key::Kana},
      {XK_KP_Decimal, Key::KeypadDecimal}, {XK_KP_Multiply, Key::KeypadMultiply}, {XK_KP_Add, Key::KeypadPlus},
      {XK_Clear, Key::KeypadClear}, {XK_KP_Divide, Key::KeypadDivide}, {XK_KP_Enter, Key::KeypadEnter},
      {XK_KP_Subtract, Key::KeypadMinus}, {XK_KP_Equal, Key::KeypadEquals}, {XK_KP_Separator, Key::KeypadComma},
      {XK_Caps_Lock, Key::CapsLock}, {XK_Scroll_Lock, Key::ScrollLock}, {XK_Num_Lock, Key::NumLock},
  };
  for (auto [sym, key] : table)
    if (sym == s) return key;
  return std::nullopt;
}

// Caps Lock gives 0 here because it is handled as an ordinary key by keysym_to_key.
Modifiers keysym_to_modifier(std::uint32_t s) {
  switch (s) {
    case XK_Shift_L: return mods::SHIFT_LEFT;
    case XK_Shift_R: return mods::SHIFT_RIGHT;
    case XK_Control_L: return mods::CTRL_LEFT;
    case XK_Control_R: return mods::CTRL_RIGHT;
    case XK_Alt_L: return mods::OPT_LEFT;
    // Layouts with AltGr commonly put XK_ISO_Level3_Shift on the right Alt key, so both count as
    // the right side.
    case XK_Alt_R:
    case XK_ISO_Level3_Shift: return mods::OPT_RIGHT;
    case XK_Super_L: return mods::CMD_LEFT;
    case XK_Super_R: return mods::CMD_RIGHT;
    case kFnKeysym: return mods::FN;
    default: return 0;
  }
}

std::optional<Key> button_to_key(std::uint32_t button) {
  // By X convention buttons 4 to 7 are scroll steps; they fall through to nullopt.
  switch (button) {
    case 1: return Key::MouseLeft;
    case 2: return Key::MouseMiddle;
    case 3: return Key::MouseRight;
    case 8: return Key::MouseX1;
    case 9: return Key::MouseX2;
    default: return std::nullopt;
  }
}

}  // namespace vellacor::kestu_keys
