// Keys typed into a test's Wayland session as a person at a keyboard would, whatever way its
// compositor takes them (RemoteKeyboard for mutter, FakeInputKeyboard for KWin). Keysyms are typed by
// the key that has them; key codes are the kernel's. Not thread-safe.
//   SessionKeyboard& keys = ...;  if (!keys.ready()) GTEST_SKIP() << keys.whyNot();  keys.press({XK_Shift_L, XK_Insert});
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class SessionKeyboard {
 public:
  virtual ~SessionKeyboard() = default;

  // Whether keys can be typed; else why not.
  virtual bool ready() const = 0;
  virtual const std::string& whyNot() const = 0;
  // Each keysym down in order, then up in reverse order (a chord, or one key).
  virtual bool press(const std::vector<std::uint32_t>& keysyms) = 0;
  // One keysym down or up.
  virtual bool key(std::uint32_t keysym, bool down) = 0;
  // One key down or up by its kernel key code (KEY_F14), as a keyboard device would send it.
  virtual bool keycode(std::uint32_t code, bool down) = 0;

 protected:
  SessionKeyboard() = default;
  SessionKeyboard(const SessionKeyboard&) = delete;
  SessionKeyboard& operator=(const SessionKeyboard&) = delete;
};

}  // namespace testsupport
