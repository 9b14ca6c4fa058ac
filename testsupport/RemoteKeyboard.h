// Keys typed into a Wayland session through its compositor's remote-desktop interface
// (org.gnome.Mutter.RemoteDesktop on the session bus), as a person at a keyboard would: they reach the
// focused native Wayland window, and the first one gives the headless seat its keyboard. The session
// lives as long as the object. Thread of the Qt application that makes it.
//   RemoteKeyboard keys;  if (!keys.ready()) GTEST_SKIP() << keys.whyNot();  keys.press({XK_Shift_L, XK_Insert});
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class RemoteKeyboard {
 public:
  RemoteKeyboard();
  ~RemoteKeyboard();
  RemoteKeyboard(const RemoteKeyboard&) = delete;
  RemoteKeyboard& operator=(const RemoteKeyboard&) = delete;

  bool ready() const;
  const std::string& whyNot() const;
  // Each keysym down in order, then up in reverse order (a chord, or one key).
  bool press(const std::vector<std::uint32_t>& keysyms);
  // One keysym down or up.
  bool key(std::uint32_t keysym, bool down);
  // One key down or up by its kernel key code (KEY_F14), as a keyboard device would send it.
  bool keycode(std::uint32_t code, bool down);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace testsupport
