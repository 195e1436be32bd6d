/*
 * Opens the X connection that synthetic input is sent on and refuses servers that lack XTEST or
 * XInput 2.2. Once created, the object owns the connection and closes it when destroyed.
 */
#include "clipboard/input_simulator.hpp"

#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <cstdlib>

#include <fmt/format.h>

namespace vellacor::clipboard {

std::expected<std::unique_ptr<InputSimulator>, std::string> InputSimulator::create(const char* display_name) {
  const char* shown = display_name ? display_name : std::getenv("DISPLAY");
  xcb_connection_t* c = xcb_connect(display_name, nullptr);
  // xcb_connect returns an object even on failure, so the error has to be asked for and the object
  // still disconnected.
  if (int err = xcb_connection_has_error(c); err) {
    xcb_disconnect(c);
    return std::unexpected(fmt::format("cannot open the X display \"{}\" (error {})", shown ? shown : "", err));
  }
  // From here on a failure must close the connection, since no InputSimulator owns it yet.
  auto fail = [c](std::string reason) {
    xcb_disconnect(c);
    return std::unexpected(std::move(reason));
  };
  // Extension data belongs to the connection's cache and is not freed, unlike the version reply
  // below.
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, &xcb_test_id);
  if (!xtest || !xtest->present) return fail("the X server has no XTEST extension");
  const xcb_query_extension_reply_t* xinput = xcb_get_extension_data(c, &xcb_input_id);
  if (!xinput || !xinput->present) return fail("the X server has no XInput extension");
  auto* version = xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr);
  bool xi22 = version && (version->major_version > 2 || (version->major_version == 2 && version->minor_version >= 2));
  std::free(version);
  if (!xi22) return fail("the X server does not offer XInput 2.2");
  return std::unique_ptr<InputSimulator>(new InputSimulator(c));
}

InputSimulator::~InputSimulator() { xcb_disconnect(connection_); }

}  // namespace vellacor::clipboard
