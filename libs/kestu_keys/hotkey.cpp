/*
 * Turns combination text into a Hotkey and back, words the hook's errors, and maps Apple virtual
 * key codes to keys. Hotkey::parse cuts its text at plus signs, trims and lower-cases the pieces,
 * and looks them up first among the modifier names and then through key_by_name, which searches
 * the display names before the aliases. The display functions write names that the same lookup
 * accepts, so a hotkey made of the declared bits and keys survives the trip to text and back. The
 * tables are constant and no function keeps state between calls, so supporting another key or
 * spelling means extending the tables in step with the Key enum.
 */
#include "kestu_keys/hotkey.hpp"

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/utf8.hpp"

namespace vellacor::kestu_keys {
namespace {

// Indexed by the numeric value of Key, so the order must follow the enum exactly: a name put in
// the wrong place shifts the text of the keys after it. key_by_name searches this table too, which
// makes each entry an accepted spelling. No entry may contain a plus sign, because parse cuts
// there; hence KeypadPlus is spelled out. A list that is too short still compiles and leaves empty
// names at the end.
constexpr std::array<std::string_view, kKeyCount> kDisplay = {
    "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O", "P", "Q", "R", "S", "T", "U", "V",
    "W", "X", "Y", "Z", "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "F1", "F2", "F3", "F4", "F5", "F6", "F7",
    "F8", "F9", "F10", "F11", "F12", "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "Space", "Return",
    "Tab", "Escape", "Delete", "ForwardDelete", "Insert", "Home", "End", "PageUp", "PageDown", "Left", "Right", "Up",
    "Down", "-", "=", "[", "]", "\\", ";", "'", ",", ".", "/", "`", "§", "¥", "JisUnderscore", "Eisu", "Kana",
    "Keypad0", "Keypad1", "Keypad2", "Keypad3", "Keypad4", "Keypad5", "Keypad6", "Keypad7", "Keypad8", "Keypad9",
    "KeypadDecimal", "KeypadMultiply", "KeypadPlus", "KeypadClear", "KeypadDivide", "KeypadEnter", "KeypadMinus",
    "KeypadEquals", "KeypadComma", "CapsLock", "ScrollLock", "NumLock", "MouseLeft", "MouseRight", "MouseMiddle",
    "MouseX1", "MouseX2"};

// The name is compared with text that lower has already folded, so an entry containing an ASCII
// capital could not match.
struct ModName {
  std::string_view name;
  Modifiers bits;
};
// A name without a side carries both side bits, and modifiers_match reads such a pair as "either
// side". So ctrl gives 0x084 and lctrl gives 0x004, while lctrl+rctrl adds up to the same value as
// plain ctrl.
constexpr ModName kModNames[] = {
    {"cmd", mods::CMD}, {"command", mods::CMD}, {"meta", mods::CMD}, {"super", mods::CMD}, {"win", mods::CMD},
    {"windows", mods::CMD}, {"lcmd", mods::CMD_LEFT}, {"lcommand", mods::CMD_LEFT}, {"cmdleft", mods::CMD_LEFT},
    {"cmd_left", mods::CMD_LEFT}, {"commandleft", mods::CMD_LEFT}, {"command_left", mods::CMD_LEFT},
    {"metaleft", mods::CMD_LEFT}, {"meta_left", mods::CMD_LEFT}, {"superleft", mods::CMD_LEFT},
    {"super_left", mods::CMD_LEFT}, {"winleft", mods::CMD_LEFT}, {"win_left", mods::CMD_LEFT},
    {"windowsleft", mods::CMD_LEFT}, {"windows_left", mods::CMD_LEFT}, {"rcmd", mods::CMD_RIGHT},
    {"rcommand", mods::CMD_RIGHT}, {"cmdright", mods::CMD_RIGHT}, {"cmd_right", mods::CMD_RIGHT},
    {"commandright", mods::CMD_RIGHT}, {"command_right", mods::CMD_RIGHT}, {"metaright", mods::CMD_RIGHT},
    {"meta_right", mods::CMD_RIGHT}, {"superright", mods::CMD_RIGHT}, {"super_right", mods::CMD_RIGHT},
    {"winright", mods::CMD_RIGHT}, {"win_right", mods::CMD_RIGHT}, {"windowsright", mods::CMD_RIGHT},
    {"windows_right", mods::CMD_RIGHT}, {"shift", mods::SHIFT}, {"lshift", mods::SHIFT_LEFT},
    {"shiftleft", mods::SHIFT_LEFT}, {"shift_left", mods::SHIFT_LEFT}, {"rshift", mods::SHIFT_RIGHT},
    {"shiftright", mods::SHIFT_RIGHT}, {"shift_right", mods::SHIFT_RIGHT}, {"ctrl", mods::CTRL},
    {"control", mods::CTRL}, {"lctrl", mods::CTRL_LEFT}, {"lcontrol", mods::CTRL_LEFT}, {"ctrlleft", mods::CTRL_LEFT},
    {"ctrl_left", mods::CTRL_LEFT}, {"controlleft", mods::CTRL_LEFT}, {"control_left", mods::CTRL_LEFT},
    {"rctrl", mods::CTRL_RIGHT}, {"rcontrol", mods::CTRL_RIGHT}, {"ctrlright", mods::CTRL_RIGHT},
    {"ctrl_right", mods::CTRL_RIGHT}, {"controlright", mods::CTRL_RIGHT}, {"control_right", mods::CTRL_RIGHT},
    {"opt", mods::OPT}, {"option", mods::OPT}, {"alt", mods::OPT}, {"lopt", mods::OPT_LEFT},
    {"loption", mods::OPT_LEFT}, {"lalt", mods::OPT_LEFT}, {"optleft", mods::OPT_LEFT}, {"opt_left", mods::OPT_LEFT},
    {"optionleft", mods::OPT_LEFT}, {"option_left", mods::OPT_LEFT}, {"altleft", mods::OPT_LEFT},
    {"alt_left", mods::OPT_LEFT}, {"ropt", mods::OPT_RIGHT}, {"roption", mods::OPT_RIGHT}, {"ralt", mods::OPT_RIGHT},
    {"altgr", mods::OPT_RIGHT}, {"optright", mods::OPT_RIGHT}, {"opt_right", mods::OPT_RIGHT},
    {"optionright", mods::OPT_RIGHT}, {"option_right", mods::OPT_RIGHT}, {"altright", mods::OPT_RIGHT},
    {"alt_right", mods::OPT_RIGHT}, {"fn", mods::FN}, {"function", mods::FN},
};

// The same rule as for ModName applies: names are stored lower-cased.
struct KeyAlias {
  std::string_view name;
  Key key;
};
// Extra spellings, tried after the display names. Here del means the forward delete, while
// backspace means Key::Delete, the key whose display name is Delete. The keypad signs leave out
// plus because parse would split it off first: "keypad+" reaches the lookup as "keypad" and is
// refused as unknown.
constexpr KeyAlias kKeyAliases[] = {
    {"num0", Key::Num0}, {"num1", Key::Num1}, {"num2", Key::Num2}, {"num3", Key::Num3}, {"num4", Key::Num4},
    {"num5", Key::Num5}, {"num6", Key::Num6}, {"num7", Key::Num7}, {"num8", Key::Num8}, {"num9", Key::Num9},
    {"enter", Key::Return}, {"esc", Key::Escape}, {"backspace", Key::Delete}, {"del", Key::ForwardDelete},
    {"ins", Key::Insert}, {"uparrow", Key::Up}, {"downarrow", Key::Down}, {"leftarrow", Key::Left},
    {"rightarrow", Key::Right}, {"minus", Key::Minus}, {"equal", Key::Equal}, {"equals", Key::Equal},
    {"leftbracket", Key::LeftBracket}, {"rightbracket", Key::RightBracket}, {"backslash", Key::Backslash},
    {"semicolon", Key::Semicolon}, {"quote", Key::Quote}, {"comma", Key::Comma}, {"period", Key::Period},
    {"slash", Key::Slash}, {"grave", Key::Grave}, {"backtick", Key::Grave}, {"section", Key::Section},
    {"yen", Key::Yen}, {"jisyen", Key::Yen}, {"jiseisu", Key::Eisu}, {"英数", Key::Eisu}, {"jiskana", Key::Kana},
    {"かな", Key::Kana}, {"keypad.", Key::KeypadDecimal}, {"keypad*", Key::KeypadMultiply},
    {"keypad/", Key::KeypadDivide}, {"keypad-", Key::KeypadMinus}, {"keypad=", Key::KeypadEquals},
    {"keypad,", Key::KeypadComma}, {"caps", Key::CapsLock}, {"scroll", Key::ScrollLock}, {"lmb", Key::MouseLeft},
    {"mouse1", Key::MouseLeft}, {"leftclick", Key::MouseLeft}, {"rmb", Key::MouseRight}, {"mouse2", Key::MouseRight},
    {"rightclick", Key::MouseRight}, {"mmb", Key::MouseMiddle}, {"mouse3", Key::MouseMiddle},
    {"middleclick", Key::MouseMiddle}, {"back", Key::MouseX1}, {"mouse4", Key::MouseX1}, {"xbutton1", Key::MouseX1},
    {"forward", Key::MouseX2}, {"mouse5", Key::MouseX2}, {"xbutton2", Key::MouseX2},
};

// One code point; an invalid subpart comes back as U+FFFD.
char32_t decode(std::string_view s, std::size_t& i) {
  // Advancing i is what moves the loop in lower forward; a caller that needs the bytes of the code
  // point must save the old i first.
  const auto c = core::decode_utf8(s, i);
  i += c.len;
  return c.cp;
}

std::string_view trim(std::string_view s) { return core::trim_unicode_white_space(s); }

// Every accepted name is ASCII or caseless, so only letters that lower-case
// into ASCII matter: A-Z and the Kelvin sign.
std::string lower(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    // Remembered so that a code point that is not folded is copied by its own bytes. Invalid input
    // therefore stays as it was written instead of turning into U+FFFD.
    std::size_t start = i;
    char32_t c = decode(s, i);
    if (c == 0x212A)
      out += 'k';
    else if (c >= 'A' && c <= 'Z')
      out += static_cast<char>(c - 'A' + 'a');
    else
      out.append(s.substr(start, i - start));
  }
  return out;
}

// Expects text that has been through lower. Display names are stored in the case they are shown
// in, so they are folded during the search, while aliases are stored folded already. The first
// match wins, so an alias equal to a folded display name would have no effect.
std::optional<Key> key_by_name(std::string_view lowered) {
  for (std::size_t k = 0; k < kKeyCount; ++k)
    if (lower(kDisplay[k]) == lowered) return static_cast<Key>(k);
  for (const auto& a : kKeyAliases)
    if (a.name == lowered) return a.key;
  return std::nullopt;
}

}  // namespace

std::string to_string(HotkeyId id) { return fmt::format("HotkeyId({})", id.value); }

// Kinds with a cause append detail, HotkeyNotFound takes its number from id instead, and the
// others are fixed sentences. There is no default label, so a compiler can warn when a new Kind
// has no case; the empty string after the switch is left for values outside the enumerators.
std::string HotkeyError::message() const {
  switch (kind) {
    case Kind::Io: return "IO error: " + detail;
    case Kind::AccessibilityNotGranted:
      return "Accessibility permission not granted. Please enable it in System Settings > Privacy & Security > "
             "Accessibility";
    case Kind::EventTapCreation: return "Failed to create event tap: " + detail;
    case Kind::RunLoopSource: return "Failed to create run loop source";
    case Kind::HotkeyNotFound: return "Hotkey with id " + to_string(id) + " not found";
    case Kind::AlreadyRegistered: return "Hotkey already registered: " + detail;
    case Kind::EventLoopNotRunning: return "Event loop not running";
    case Kind::Timeout: return "Operation timed out";
    case Kind::RecordingStart: return "Failed to start recording";
    case Kind::Platform: return "Platform error: " + detail;
    case Kind::EmptyHotkey: return "Hotkey cannot be empty (must have at least a key or modifiers)";
    case Kind::InvalidFormat: return "Invalid hotkey format: " + detail;
    case Kind::UnknownKey: return "Unknown key: " + detail;
    case Kind::UnknownModifier: return "Unknown modifier: " + detail;
    case Kind::MutexPoisoned: return "Internal error: Mutex poisoned";
  }
  return {};
}

// The value indexes the table without a range check, so key must be a real enumerator. The view
// points at static text and does not expire.
std::string_view key_display_name(Key key) { return kDisplay[static_cast<std::size_t>(key)]; }

// Writes the pairs in the fixed order Ctrl, Opt, Shift, Cmd and then Fn, whatever the numeric
// order of the bits. Both sides together give the plain name and a single side gets a suffix:
// 0x14A becomes "Opt+Shift" and 0x008 becomes "OptLeft". An empty set gives an empty string.
std::string modifiers_display(Modifiers m) {
  struct Pair {
    Modifiers left, right;
    std::string_view name;
  };
  constexpr Pair pairs[] = {{mods::CTRL_LEFT, mods::CTRL_RIGHT, "Ctrl"},
                            {mods::OPT_LEFT, mods::OPT_RIGHT, "Opt"},
                            {mods::SHIFT_LEFT, mods::SHIFT_RIGHT, "Shift"},
                            {mods::CMD_LEFT, mods::CMD_RIGHT, "Cmd"}};
  std::vector<std::string> parts;
  for (const auto& p : pairs) {
    bool l = m & p.left, r = m & p.right;
    if (l && r)
      parts.emplace_back(p.name);
    else if (l)
      parts.push_back(std::string(p.name) + "Left");
    else if (r)
      parts.push_back(std::string(p.name) + "Right");
  }
  if (m & mods::FN) parts.emplace_back("Fn");
  return fmt::format("{}", fmt::join(parts, "+"));
}

// The cases lacking modifiers or a key are settled first, so the joining plus sign is written only
// between two halves that exist. The text "(none)" is for display alone; parse refuses it as an
// unknown key.
std::string hotkey_display(const Hotkey& h) {
  if (h.modifiers == 0 && !h.key) return "(none)";
  if (h.modifiers == 0) return std::string(key_display_name(*h.key));
  if (!h.key) return modifiers_display(h.modifiers);
  return modifiers_display(h.modifiers) + "+" + std::string(key_display_name(*h.key));
}

// Builds the underscore spelling that kModNames also lists: "option" with only the right bit set
// gives "option_right". Pass the two side bits of one modifier as left and right; other bits in
// set are ignored, and nullopt means that neither side is present.
std::optional<std::string> modifier_side_name(Modifiers set, Modifiers left, Modifiers right, std::string_view name) {
  bool l = set & left, r = set & right;
  if (l && r) return std::string(name);
  if (l) return std::string(name) + "_left";
  if (r) return std::string(name) + "_right";
  return std::nullopt;
}

// Pieces may come in any order and repeated modifiers merge, but a second key is an error. Work
// stops at the first bad piece from the left, and the error quotes that piece as typed, not in its
// folded form.
std::expected<Hotkey, HotkeyError> Hotkey::parse(std::string_view text) {
  using K = HotkeyError::Kind;
  std::string_view t = trim(text);
  if (t.empty()) return std::unexpected(HotkeyError{K::EmptyHotkey, {}});
  Hotkey h;
  std::size_t pos = 0;
  // The bound is inclusive so that text ending in a plus sign still gets its last, empty piece,
  // and the final piece sets pos to size + 1 to end the loop. For "a+" the size is 2: the first
  // round takes "a" and sets pos to 2, the second takes an empty piece and sets pos to 3.
  while (pos <= t.size()) {
    std::size_t plus = t.find('+', pos);
    std::string_view raw = t.substr(pos, plus == std::string_view::npos ? std::string_view::npos : plus - pos);
    pos = plus == std::string_view::npos ? t.size() + 1 : plus + 1;
    std::string_view part = trim(raw);
    // Empty pieces are skipped rather than refused, which is why "ctrl++a" and "ctrl+" are
    // accepted.
    if (part.empty()) continue;
    std::string low = lower(part);
    bool is_mod = false;
    for (const auto& m : kModNames)
      if (m.name == low) {
        h.modifiers |= m.bits;
        is_mod = true;
        break;
      }
    if (is_mod) continue;
    // Tested before the name is looked up, so "a+foo" reports a second key and not an unknown one.
    if (h.key)
      return std::unexpected(HotkeyError{
          K::InvalidFormat, fmt::format("Multiple keys specified: already have a key, found '{}'", part)});
    auto key = key_by_name(low);
    if (!key) return std::unexpected(HotkeyError{K::UnknownKey, std::string(part)});
    h.key = key;
  }
  // Catches text such as "+", which is not empty but contains no piece.
  if (h.modifiers == 0 && !h.key) return std::unexpected(HotkeyError{K::EmptyHotkey, {}});
  return h;
}

// Slots without an entry stay nullopt, so an unlisted code such as 0x34 gets the same answer as
// one past the end of the table.
std::optional<Key> keycode_to_key(std::uint16_t code) {
  using enum Key;
  // Built during compilation, so an entry with a code of 127 or more is rejected by the compiler
  // instead of writing out of bounds at run time.
  static constexpr std::array<std::optional<Key>, 127> table = [] {
    std::array<std::optional<Key>, 127> t{};
    const std::pair<int, Key> entries[] = {
        {0x00, A}, {0x01, S}, {0x02, D}, {0x03, F}, {0x04, H}, {0x05, G}, {0x06, Z}, {0x07, X},
        {0x08, C}, {0x09, V}, {0x0A, Section}, {0x0B, B}, {0x0C, Q}, {0x0D, W}, {0x0E, E}, {0x0F, R},
        {0x10, Y}, {0x11, T}, {0x12, Num1}, {0x13, Num2}, {0x14, Num3}, {0x15, Num4}, {0x16, Num6}, {0x17, Num5},
        {0x18, Equal}, {0x19, Num9}, {0x1A, Num7}, {0x1B, Minus}, {0x1C, Num8}, {0x1D, Num0}, {0x1E, RightBracket},
        {0x1F, O}, {0x20, U}, {0x21, LeftBracket}, {0x22, I}, {0x23, P}, {0x24, Return}, {0x25, L}, {0x26, J},
        {0x27, Quote}, {0x28, K}, {0x29, Semicolon}, {0x2A, Backslash}, {0x2B, Comma}, {0x2C, Slash}, {0x2D, N},
        {0x2E, M}, {0x2F, Period}, {0x30, Tab}, {0x31, Space}, {0x32, Grave}, {0x33, Delete}, {0x35, Escape},
        {0x39, CapsLock}, {0x40, F17}, {0x41, KeypadDecimal}, {0x43, KeypadMultiply}, {0x45, KeypadPlus},
        {0x47, KeypadClear}, {0x4B, KeypadDivide}, {0x4C, KeypadEnter}, {0x4E, KeypadMinus}, {0x4F, F18},
        {0x50, F19}, {0x51, KeypadEquals}, {0x52, Keypad0}, {0x53, Keypad1}, {0x54, Keypad2}, {0x55, Keypad3},
        {0x56, Keypad4}, {0x57, Keypad5}, {0x58, Keypad6}, {0x59, Keypad7}, {0x5A, F20}, {0x5B, Keypad8},
        {0x5C, Keypad9}, {0x5D, Yen}, {0x5E, JisUnderscore}, {0x5F, KeypadComma}, {0x60, F5}, {0x61, F6},
        {0x62, F7}, {0x63, F3}, {0x64, F8}, {0x65, F9}, {0x66, Eisu}, {0x67, F11}, {0x68, Kana}, {0x69, F13},
        {0x6A, F16}, {0x6B, F14}, {0x6D, F10}, {0x6F, F12}, {0x71, F15}, {0x72, Insert}, {0x73, Home},
        {0x74, PageUp}, {0x75, ForwardDelete}, {0x76, F4}, {0x77, End}, {0x78, F2}, {0x79, PageDown}, {0x7A, F1},
        {0x7B, Left}, {0x7C, Right}, {0x7D, Down}, {0x7E, Up}};
    for (auto [code, key] : entries) t[code] = key;
    return t;
  }();
  // The code is unsigned, so this one comparison covers the whole range: 0x7E is the last valid
  // index and 127 is already refused.
  if (code >= table.size()) return std::nullopt;
  return table[code];
}

}  // namespace vellacor::kestu_keys
