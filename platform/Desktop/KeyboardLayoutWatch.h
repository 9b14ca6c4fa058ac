// Tells when the keyboard layout changes on the application's X display: another layout of the
// keymap chosen (a group switch, Alt+Shift), or a new keymap (setxkbmap, the desktop's settings, which
// Xwayland passes on from the compositor). Reads the XKB events that Qt's own connection receives;
// the handler runs once in the event loop after the events of one change, and also when typing moves
// to another keyboard (which may have another layout), never for a modifier key. Nothing without an
// X display. GUI thread only; never throws.
//   KeyboardLayoutWatch watch([&] { tooltip = keyName(); });
#pragma once

#include <functional>
#include <memory>

namespace platform::desktop {

class KeyboardLayoutWatch {
 public:
  explicit KeyboardLayoutWatch(std::function<void()> changed);
  ~KeyboardLayoutWatch();
  KeyboardLayoutWatch(const KeyboardLayoutWatch&) = delete;
  KeyboardLayoutWatch& operator=(const KeyboardLayoutWatch&) = delete;

 private:
  class Filter;
  std::unique_ptr<Filter> filter_;
};

}  // namespace platform::desktop
