/*
 * Opens its own connection to an X display, fetches the whole keyboard map and searches it for a
 * keysym that counts as Fn. The connection and the reply are released on every return path.
 */
#include "kestu_keys/keymap.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

#include "kestu_keys/x11_keys.hpp"

namespace vellacor::kestu_keys {

std::expected<bool, std::string> keymap_has_fn_key(const char* display) {
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> c{xcb_connect(display, nullptr), xcb_disconnect};
  // xcb_connect reports failure through the connection's error state, not through a null pointer,
  // so this test must come before the setup is read.
  if (xcb_connection_has_error(c.get())) return std::unexpected("Cannot open the X display to read its keyboard map");
  const xcb_setup_t* setup = xcb_get_setup(c.get());
  std::uint8_t min = setup->min_keycode, max = setup->max_keycode;
  // X keycodes start at 8, so the count fits in a byte: 8 to 255 gives 248. The reply is allocated
  // with malloc and therefore released with free.
  std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> reply{
      xcb_get_keyboard_mapping_reply(c.get(), xcb_get_keyboard_mapping(c.get(), min, max - min + 1), nullptr),
      std::free};
  if (!reply) return std::unexpected("The X server did not send its keyboard map");
  // Points into the reply, so it is valid only as long as the reply is.
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
  // Counts the keysyms of all keycodes and columns, so Fn is found even where it needs a shift
  // level.
  int count = xcb_get_keyboard_mapping_keysyms_length(reply.get());
  for (int i = 0; i < count; ++i)
    if (keysym_to_modifier(syms[i]) == mods::FN) return true;
  return false;
}

}  // namespace vellacor::kestu_keys
