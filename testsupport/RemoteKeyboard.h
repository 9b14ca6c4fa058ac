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

#include "testsupport/SessionKeyboard.h"

namespace testsupport {

class RemoteKeyboard : public SessionKeyboard {
 public:
  RemoteKeyboard();
  ~RemoteKeyboard() override;

  bool ready() const override;
  const std::string& whyNot() const override;
  bool press(const std::vector<std::uint32_t>& keysyms) override;
  bool key(std::uint32_t keysym, bool down) override;
  bool keycode(std::uint32_t code, bool down) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace testsupport
