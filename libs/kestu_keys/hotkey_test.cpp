/*
 * Checks the parser, the display texts, the error sentences and the key-code table by comparing
 * plain values, with no need for a display or a second thread. The parser tests walk tables of
 * rows and add the row's text to a failure, so the failing row can be identified. The round-trip
 * test ties both directions together: what hotkey_display writes must parse to the same hotkey for
 * the whole Key enum.
 */
#include "kestu_keys/hotkey.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellacor::kestu_keys {
namespace {

using namespace mods;

// The rows cover empty pieces, repeated modifiers, a key placed before its modifier, letter case,
// side names and non-ASCII spellings.
TEST(HotkeyParse, AcceptedTexts) {
  struct Row {
    std::string text;
    // Expected bits, written as a number in places: 0x14A is OPT | SHIFT (0x108 | 0x042), and
    // 0x1FF is all nine modifier bits.
    Modifiers mods;
    std::optional<Key> key;
  };
  const std::vector<Row> rows{
      {"ctrl+  ", CTRL, std::nullopt},
      {"Ctrl + Alt + Delete", CTRL | OPT, Key::Delete},
      {"del", 0, Key::ForwardDelete},
      {"option+shift+space", 0x14A, Key::Space},
      {"fn", FN, std::nullopt},
      {"Ctrl+Shift+Alt+Cmd+Fn+F20", 0x1FF, Key::F20},
      {"lctrl", CTRL_LEFT, std::nullopt},
      {"lctrl+rctrl", CTRL, std::nullopt},
      {"ctrl++a", CTRL, Key::A},
      {"a+", 0, Key::A},
      {"a+ctrl", CTRL, Key::A},
      {"ctrl+ctrl+a", CTRL, Key::A},
      {"num0", 0, Key::Num0},
      {"keypad0", 0, Key::Keypad0},
      {"keypadplus", 0, Key::KeypadPlus},
      {"keypad,", 0, Key::KeypadComma},
      {"ESC", 0, Key::Escape},
      {"Esc", 0, Key::Escape},
      {"esc", 0, Key::Escape},
      {"\u00a0 esc\u3000", 0, Key::Escape},  // Unicode white space around the text
      {"enter", 0, Key::Return},
      {"backspace", 0, Key::Delete},
      {"§", 0, Key::Section},
      {"section", 0, Key::Section},
      {"英数", 0, Key::Eisu},
      {"かな", 0, Key::Kana},
      {"¥", 0, Key::Yen},
      {"\\", 0, Key::Backslash},
      {"`", 0, Key::Grave},
      {"pagedown", 0, Key::PageDown},
      {"jisunderscore", 0, Key::JisUnderscore},
      {"MouseX1", 0, Key::MouseX1},
      {"back", 0, Key::MouseX1},
      {"AltGr+e", OPT_RIGHT, Key::E},
      {"super_left+win_right+q", CMD, Key::Q},
      {"ctrl_left+shift+a", CTRL_LEFT | SHIFT, Key::A},
      {"command+f1", CMD, Key::F1},
      {"function+caps", FN, Key::CapsLock},
      {"ctrl+\u212a", CTRL, Key::K},  // Kelvin sign lower-cases to k
  };
  for (const auto& row : rows) {
    auto h = Hotkey::parse(row.text);
    // The streamed part is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(h) << row.text << ": " << h.error().message();
    EXPECT_EQ(h->modifiers, row.mods) << row.text;
    EXPECT_EQ(h->key, row.key) << row.text;
  }
}

// Pins the full message as well as the kind, because the message must quote the piece as it was
// typed: "FOO" stays in capitals.
TEST(HotkeyParse, RejectedTexts) {
  struct Row {
    std::string text;
    HotkeyError::Kind kind;
    std::string message;
  };
  using K = HotkeyError::Kind;
  // Shared by blank text and by text that holds nothing but plus signs, although parse detects the
  // two at different points.
  const std::string empty = "Hotkey cannot be empty (must have at least a key or modifiers)";
  const std::vector<Row> rows{
      {"", K::EmptyHotkey, empty},
      {"   ", K::EmptyHotkey, empty},
      {"+", K::EmptyHotkey, empty},
      {" + ", K::EmptyHotkey, empty},
      {"a+b", K::InvalidFormat, "Invalid hotkey format: Multiple keys specified: already have a key, found 'b'"},
      {"a+foo", K::InvalidFormat, "Invalid hotkey format: Multiple keys specified: already have a key, found 'foo'"},
      {"foo+a", K::UnknownKey, "Unknown key: foo"},
      {"ctrl+FOO", K::UnknownKey, "Unknown key: FOO"},
      {"page up", K::UnknownKey, "Unknown key: page up"},
      {"ctrl+Ä", K::UnknownKey, "Unknown key: Ä"},
  };
  for (const auto& row : rows) {
    auto h = Hotkey::parse(row.text);
    // Stops the test here, since calling error() on a result that holds a hotkey would be
    // undefined.
    ASSERT_FALSE(h) << row.text;
    EXPECT_EQ(h.error().kind, row.kind) << row.text;
    EXPECT_EQ(h.error().message(), row.message) << row.text;
  }
}

TEST(HotkeyDisplay, Texts) {
  struct Row {
    Hotkey hotkey;
    std::string text;
  };
  // The row with mixed sides sets its bits in another order than the expected text, which shows
  // that the output order is fixed and that Ctrl, with both sides set, gets no suffix.
  const std::vector<Row> rows{
      {{0, std::nullopt}, "(none)"},
      {{0, Key::Space}, "Space"},
      {{OPT | SHIFT, Key::Space}, "Opt+Shift+Space"},
      {{FN, std::nullopt}, "Fn"},
      {{CTRL_LEFT, std::nullopt}, "CtrlLeft"},
      {{CTRL, std::nullopt}, "Ctrl"},
      {{CMD_RIGHT | OPT_LEFT | SHIFT_RIGHT | CTRL | FN, Key::Backslash}, "Ctrl+OptLeft+ShiftRight+CmdRight+Fn+\\"},
      {{0x1FF, Key::F20}, "Ctrl+Opt+Shift+Cmd+Fn+F20"},
  };
  for (const auto& row : rows) EXPECT_EQ(hotkey_display(row.hotkey), row.text);
  EXPECT_EQ(modifiers_display(0), "");
}

// Runs all keys against seven modifier sets. A display name that contains a plus sign, or that an
// earlier name shadows in the lookup, would fail here.
TEST(HotkeyDisplay, EveryKeyAndSideRoundTripsThroughTheParser) {
  const Modifiers sets[] = {0, CTRL, CTRL_LEFT, OPT_RIGHT | SHIFT, CMD_LEFT | FN, 0x1FF, SHIFT_RIGHT | CMD};
  for (std::size_t k = 0; k < kKeyCount; ++k) {
    for (Modifiers m : sets) {
      Hotkey h{m, static_cast<Key>(k)};
      auto back = Hotkey::parse(hotkey_display(h));
      ASSERT_TRUE(back) << hotkey_display(h) << ": " << back.error().message();
      EXPECT_EQ(*back, h) << hotkey_display(h);
    }
  }
  // The same check for combinations without a key, where the text consists of modifier names
  // alone.
  for (Modifiers m : sets) {
    // With neither modifiers nor a key the text is "(none)", which parse does not accept.
    if (m == 0) continue;
    auto back = Hotkey::parse(hotkey_display({m, std::nullopt}));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->modifiers, m);
  }
}

// Covers both sides, one side and neither; a bit of another modifier, such as SHIFT in the second
// line, must not affect the answer.
TEST(HotkeyDisplay, SideNamesOfRecordedCombinations) {
  EXPECT_EQ(modifier_side_name(CTRL, CTRL_LEFT, CTRL_RIGHT, "ctrl"), "ctrl");
  EXPECT_EQ(modifier_side_name(CTRL_LEFT | SHIFT, CTRL_LEFT, CTRL_RIGHT, "ctrl"), "ctrl_left");
  EXPECT_EQ(modifier_side_name(OPT_RIGHT, OPT_LEFT, OPT_RIGHT, "option"), "option_right");
  EXPECT_EQ(modifier_side_name(SHIFT, CTRL_LEFT, CTRL_RIGHT, "ctrl"), std::nullopt);
  // Every side-marked name parses back to its bits.
  for (auto [l, r, name] : {std::tuple{CMD_LEFT, CMD_RIGHT, "command"}, std::tuple{SHIFT_LEFT, SHIFT_RIGHT, "shift"},
                            std::tuple{CTRL_LEFT, CTRL_RIGHT, "ctrl"}, std::tuple{OPT_LEFT, OPT_RIGHT, "option"}})
    for (Modifiers set : {l, r, l | r}) {
      // Dereferencing is fine here because each set holds at least one of the two bits. The added
      // key shows that the side name also works inside a longer combination.
      auto h = Hotkey::parse(*modifier_side_name(set, l, r, name) + "+a");
      ASSERT_TRUE(h);
      EXPECT_EQ(h->modifiers, set);
    }
}

TEST(HotkeyError, Texts) {
  using K = HotkeyError::Kind;
  // This kind takes its number from id, so detail is left empty.
  EXPECT_EQ((HotkeyError{K::HotkeyNotFound, {}, HotkeyId{7}}).message(), "Hotkey with id HotkeyId(7) not found");
  EXPECT_EQ((HotkeyError{K::EventTapCreation, "boom"}).message(), "Failed to create event tap: boom");
  EXPECT_EQ((HotkeyError{K::MutexPoisoned, {}}).message(), "Internal error: Mutex poisoned");
  EXPECT_EQ((HotkeyError{K::Io, "disk"}).message(), "IO error: disk");
  EXPECT_EQ(to_string(HotkeyId{3}), "HotkeyId(3)");
}

TEST(VirtualKeyCodes, Table) {
  EXPECT_EQ(keycode_to_key(0x72), Key::Insert);
  EXPECT_EQ(keycode_to_key(0x00), Key::A);
  EXPECT_EQ(keycode_to_key(0x0A), Key::Section);
  EXPECT_EQ(keycode_to_key(0x39), Key::CapsLock);
  EXPECT_EQ(keycode_to_key(0x5C), Key::Keypad9);
  EXPECT_EQ(keycode_to_key(0x7E), Key::Up);
  // Gaps inside the table come first, then 127, 128 and 0xFFFF, which lie past its end and must
  // not be used as an index.
  for (int code : {0x34, 0x36, 0x37, 0x38, 0x3A, 0x3F, 0x42, 0x44, 0x46, 0x48, 0x49, 0x4A, 0x4D, 0x6C, 0x6E, 0x70, 127, 128,
                   0xFFFF})
    EXPECT_EQ(keycode_to_key(static_cast<std::uint16_t>(code)), std::nullopt) << code;
  // Counting the filled slots catches an entry that is dropped or added by accident, even for a
  // code that no line above names.
  int mapped = 0;
  for (int code = 0; code < 127; ++code) mapped += keycode_to_key(static_cast<std::uint16_t>(code)).has_value();
  EXPECT_EQ(mapped, 127 - 20);  // 0x4D has no key in the kVK set either
}

}  // namespace
}  // namespace vellacor::kestu_keys
