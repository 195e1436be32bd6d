#pragma once
// Test helper: a second X client that types with XTest, as the user would.
#include <cstdint>
#include <string>

struct xcb_connection_t;

namespace vellacor::kestu_keys::test_support {

class Typist {
 public:
  Typist();
  ~Typist();
  Typist(const Typist&) = delete;
  Typist& operator=(const Typist&) = delete;

  void press(std::uint32_t keysym) { key(keysym, true); }
  void release(std::uint32_t keysym) { key(keysym, false); }
  void tap(std::uint32_t keysym) {
    press(keysym);
    release(keysym);
  }
  void key(std::uint32_t keysym, bool down);
  void button(std::uint8_t button, bool down);
  // A passive grab of this client on the key with exactly these modifier
  // bits, as a window manager's key binding holds one; kept while it lives.
  void grab_key(std::uint32_t keysym, std::uint16_t modifiers);
  // Returns once the server has handled everything sent so far.
  void sync();

 private:
  std::uint8_t keycode(std::uint32_t keysym);
  xcb_connection_t* c_ = nullptr;
  std::uint32_t root_ = 0;
};

}  // namespace vellacor::kestu_keys::test_support
