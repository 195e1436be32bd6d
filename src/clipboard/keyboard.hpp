#pragma once
// Synthetic keyboard input through XTest on the input simulator's
// connection: named keys found in the current keymap, and text entry.
//
// X11 keys are key codes whose symbols the keymap gives, so a key is found by
// the symbol it produces. Text entry types each character on the key that
// produces it at the first or the Shift level of the first group; characters
// no key produces (and all of them while another group is active) borrow key
// codes that have no symbols, bound to the characters for a moment. A locked
// Caps Lock is released while typing and locked again afterwards. The
// clients read the changed keymap when they get the next key event, so the
// keymap is given back only after a pause: TextEntry leaves those pauses to
// its caller, who must not block the main loop meanwhile.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard/input_simulator.hpp"

namespace vellacor::clipboard {

using KeyResult = std::expected<void, std::string>;

enum class Key { control, shift, super, return_key, v, insert };

// The key's name as the error texts give it ("Control", "V", ...).
std::string_view key_name(Key key);

KeyResult press_key(InputSimulator& simulator, Key key);
KeyResult release_key(InputSimulator& simulator, Key key);
// Press, then release.
KeyResult click_key(InputSimulator& simulator, Key key);

// How long clients get to read a changed keymap before it changes again.
inline constexpr std::chrono::milliseconds kKeymapSettle{50};

class TextEntry {
 public:
  // Reads the keymap and the keyboard state and plans the key strokes.
  static std::expected<TextEntry, std::string> prepare(InputSimulator& simulator, std::string_view utf8);
  TextEntry(TextEntry&&) noexcept;
  TextEntry& operator=(TextEntry&&) = delete;
  ~TextEntry();  // finish(), if the caller did not

  bool done() const;
  // Types the next batch of characters. True when the batch borrowed key
  // codes: wait kKeymapSettle before the next batch or finish().
  std::expected<bool, std::string> type_next();
  // Gives borrowed key codes their symbols back and locks Caps Lock again if
  // typing had released it. Runs once; later calls do nothing.
  KeyResult finish();

 private:
  struct Plan;
  TextEntry(InputSimulator& simulator, std::unique_ptr<Plan> plan);
  InputSimulator* simulator_;
  std::unique_ptr<Plan> plan_;
};

}  // namespace vellacor::clipboard
