#pragma once
// What the X keyboard map offers the hook.
#include <expected>
#include <string>

namespace vellacor::kestu_keys {

// True when some key of the display's keymap produces the Fn keysym
// (XF86Fn), so that a shortcut made of "fn" can fire at all. `display` null:
// the one named by DISPLAY. An error when the display cannot be reached.
std::expected<bool, std::string> keymap_has_fn_key(const char* display = nullptr);

}  // namespace vellacor::kestu_keys
