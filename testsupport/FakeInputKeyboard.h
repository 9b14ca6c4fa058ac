// Keys typed into a KWin session through its fake-input interface (org_kde_kwin_fake_input, which
// KWin announces to every client when started with KWIN_WAYLAND_NO_PERMISSION_CHECKS=1), as a person
// at a keyboard would: they reach the focused window, native or Xwayland's. Keysyms are typed by the
// key that has them in the US layout, KWin's own without a configuration. The connection lives as
// long as the object; not thread-safe.
//   FakeInputKeyboard keys;  if (!keys.ready()) GTEST_SKIP() << keys.whyNot();  keys.press({XK_Shift_L, XK_Insert});
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class FakeInputKeyboard {
 public:
  // Connects to WAYLAND_DISPLAY.
  FakeInputKeyboard();
  ~FakeInputKeyboard();
  FakeInputKeyboard(const FakeInputKeyboard&) = delete;
  FakeInputKeyboard& operator=(const FakeInputKeyboard&) = delete;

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
