#pragma once
// X keysyms of the hook's keys and modifier sides.
#include <cstdint>
#include <optional>

#include "kestu_keys/hotkey.hpp"

namespace vellacor::kestu_keys {

std::optional<Key> keysym_to_key(std::uint32_t keysym);
// The one side bit of a modifier key's keysym, 0 for any other keysym.
Modifiers keysym_to_modifier(std::uint32_t keysym);
// X pointer button number -> key (1 left, 2 middle, 3 right, 8 back, 9 forward).
std::optional<Key> button_to_key(std::uint32_t button);

}  // namespace vellacor::kestu_keys
