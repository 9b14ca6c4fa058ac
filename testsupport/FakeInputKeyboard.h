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

#include "testsupport/SessionKeyboard.h"

namespace testsupport {

class FakeInputKeyboard : public SessionKeyboard {
 public:
  // Connects to WAYLAND_DISPLAY.
  FakeInputKeyboard();
  ~FakeInputKeyboard() override;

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
