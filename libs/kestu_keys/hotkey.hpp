/*
 * Describes a combination as a set of modifier bits plus at most one key, in small values that are
 * compared and hashed by content. Hotkey::parse builds one from text or returns a HotkeyError, the
 * display functions write it back, and a HotkeyId names a registration. The key order and the
 * modifier bits are relied on by the name tables, the matching code and the hashes, so a change
 * here reaches all of them.
 */
#pragma once
// Vocabulary of the native keyboard hook: keys, side-aware modifier sets,
// combinations, registration ids, error kinds, and the combination-text parser.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vellacor::kestu_keys {

// Values run from 0 without gaps and index the display names in hotkey.cpp, so a new key needs its
// name at the same position there.
enum class Key : std::uint8_t {
  // clang-format off
  A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12, F13, F14, F15, F16, F17, F18, F19, F20,
  Space, Return, Tab, Escape, Delete, ForwardDelete, Insert, Home, End, PageUp, PageDown,
  Left, Right, Up, Down,
  Minus, Equal, LeftBracket, RightBracket, Backslash, Semicolon, Quote, Comma, Period, Slash, Grave,
  Section, Yen, JisUnderscore, Eisu, Kana,
  Keypad0, Keypad1, Keypad2, Keypad3, Keypad4, Keypad5, Keypad6, Keypad7, Keypad8, Keypad9,
  KeypadDecimal, KeypadMultiply, KeypadPlus, KeypadClear, KeypadDivide, KeypadEnter, KeypadMinus,
  KeypadEquals, KeypadComma,
  CapsLock, ScrollLock, NumLock,
  MouseLeft, MouseRight, MouseMiddle, MouseX1, MouseX2,
  // clang-format on
};
// Relies on MouseX2 being the last enumerator, which makes the count 114. A key added after it
// would lie outside the name table and the loops over the keys.
inline constexpr std::size_t kKeyCount = static_cast<std::size_t>(Key::MouseX2) + 1;

using Modifiers = std::uint32_t;
namespace mods {
inline constexpr Modifiers CMD_LEFT = 0x001;
inline constexpr Modifiers SHIFT_LEFT = 0x002;
inline constexpr Modifiers CTRL_LEFT = 0x004;
inline constexpr Modifiers OPT_LEFT = 0x008;
inline constexpr Modifiers FN = 0x010;
inline constexpr Modifiers CMD_RIGHT = 0x020;
inline constexpr Modifiers SHIFT_RIGHT = 0x040;
inline constexpr Modifiers CTRL_RIGHT = 0x080;
inline constexpr Modifiers OPT_RIGHT = 0x100;
// Both side bits together mean "either side" when a registered hotkey is matched, not that both
// must be held.
inline constexpr Modifiers CMD = CMD_LEFT | CMD_RIGHT;
inline constexpr Modifiers SHIFT = SHIFT_LEFT | SHIFT_RIGHT;
inline constexpr Modifiers CTRL = CTRL_LEFT | CTRL_RIGHT;
inline constexpr Modifiers OPT = OPT_LEFT | OPT_RIGHT;
}  // namespace mods

// Declared early because parse names the type before its definition below.
struct HotkeyError;

struct Hotkey {
  Modifiers modifiers = 0;
  // Empty for a combination made of modifiers alone, such as "fn".
  std::optional<Key> key;

  static std::expected<Hotkey, HotkeyError> parse(std::string_view text);
  // Compares the exact bits, so ctrl+a and lctrl+a are different hotkeys even though the left Ctrl
  // key satisfies both.
  bool operator==(const Hotkey&) const = default;
};

struct HotkeyId {
  std::uint32_t value = 0;
  bool operator==(const HotkeyId&) const = default;
};
// "HotkeyId(3)"
std::string to_string(HotkeyId id);

struct HotkeyError {
  enum class Kind {
    Io,
    AccessibilityNotGranted,
    EventTapCreation,
    RunLoopSource,
    HotkeyNotFound,
    AlreadyRegistered,
    EventLoopNotRunning,
    Timeout,
    RecordingStart,
    Platform,
    EmptyHotkey,
    InvalidFormat,
    UnknownKey,
    UnknownModifier,
    MutexPoisoned,
  };
  Kind kind;
  std::string detail;  // cause, detail or id text where the kind carries one
  HotkeyId id{};       // HotkeyNotFound only

  std::string message() const;
  bool operator==(const HotkeyError&) const = default;
};

std::string_view key_display_name(Key key);
std::string modifiers_display(Modifiers m);
std::string hotkey_display(const Hotkey& h);
// Apple virtual key code -> key; the hook's own key table is keysym based.
std::optional<Key> keycode_to_key(std::uint16_t code);
std::optional<std::string> modifier_side_name(Modifiers set, Modifiers left, Modifiers right, std::string_view name);

}  // namespace vellacor::kestu_keys

template <>
struct std::hash<vellacor::kestu_keys::Hotkey> {
  std::size_t operator()(const vellacor::kestu_keys::Hotkey& h) const noexcept {
    // Adding 1 keeps "no key" apart from Key::A, whose value is 0. The result is at most 114 and
    // fits below the shifted modifiers, so for ctrl+a the hash is 0x8400 ^ 1 = 0x8401 and
    // different hotkeys do not share a value.
    std::size_t k = h.key ? static_cast<std::size_t>(*h.key) + 1 : 0;
    return (static_cast<std::size_t>(h.modifiers) << 8) ^ k;
  }
};
template <>
struct std::hash<vellacor::kestu_keys::HotkeyId> {
  std::size_t operator()(vellacor::kestu_keys::HotkeyId id) const noexcept { return id.value; }
};
