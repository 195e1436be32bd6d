/*
 * Opens its own connection to the default X display and injects key and button events through
 * XTest, which the server treats like device input. Each key event looks its keysym up afresh in
 * the server's keyboard mapping, and each injected event is followed by a round trip before the
 * call returns. A failed connection, keysym lookup or grab surfaces as std::runtime_error.
 */
#include "kestu_keys/testing/typist.hpp"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <stdexcept>

namespace vellacor::kestu_keys::test_support {

Typist::Typist() {
  c_ = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c_)) throw std::runtime_error("no X display");
  root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
}

Typist::~Typist() { xcb_disconnect(c_); }

std::uint8_t Typist::keycode(std::uint32_t keysym) {
  const xcb_setup_t* setup = xcb_get_setup(c_);
  std::uint8_t min = setup->min_keycode, max = setup->max_keycode;
  auto* reply = xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, min, max - min + 1), nullptr);
  std::uint8_t found = 0;
  if (reply) {
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    // The mapping is a flat array of keysyms_per_keycode entries for each keycode, starting at
    // min. Only column 0, the unshifted symbol, is compared: with min 8 and 7 entries each,
    // keycode 38 is read at index 210.
    for (int kc = min; kc <= max && !found; ++kc)
      if (syms[(kc - min) * reply->keysyms_per_keycode] == keysym) found = static_cast<std::uint8_t>(kc);
    std::free(reply);
  }
  if (!found) throw std::runtime_error("keysym not on the keyboard");
  return found;
}

void Typist::key(std::uint32_t keysym, bool down) {
  xcb_test_fake_input(c_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode(keysym), XCB_CURRENT_TIME, root_, 0, 0, 0);
  sync();
}

void Typist::grab_key(std::uint32_t keysym, std::uint16_t modifiers) {
  auto cookie = xcb_grab_key_checked(c_, 0, root_, modifiers, keycode(keysym), XCB_GRAB_MODE_ASYNC,
                                     XCB_GRAB_MODE_ASYNC);
  // Waits for the server's verdict, so a refused grab fails here and not as a later error event.
  if (xcb_generic_error_t* err = xcb_request_check(c_, cookie)) {
    std::free(err);
    throw std::runtime_error("the key is grabbed by another client already");
  }
}

void Typist::button(std::uint8_t button, bool down) {
  xcb_test_fake_input(c_, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, root_, 0, 0, 0);
  sync();
}

// The focus itself is of no interest: the server handles one connection's requests in order, so
// the reply proves the earlier ones are done.
void Typist::sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

}  // namespace vellacor::kestu_keys::test_support
