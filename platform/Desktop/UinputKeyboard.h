// The paste chords on Wayland sessions (and any other): Ctrl+V, Ctrl+Shift+V or Shift+Insert typed by a
// virtual keyboard made through /dev/uinput, which the compositor reads like any keyboard. Each key is
// the one that types its symbol in the current layout (XkbLayout.h), so V is the key that types "v".
// Which chord is the paster's choice from the focused window's class, which only Xwayland's windows
// tell; a native Wayland window tells nothing and so gets Shift+Insert. The virtual keyboard is made
// once, at construction or else at the first chord, and kept for the session, since a compositor takes a moment to start reading a new device. Events go
// through a sink, so tests see what would be written. A chord's modifiers stay down until the window
// has taken it (`chordTaken`), at most `modifierHold`: a compositor that reads keys on a thread of its
// own tells a window the modifiers as they are when it passes a key on, so modifiers let go at once
// can reach a busy window as up before its key (Insert alone for Shift+Insert). Main thread only;
// never throws: without /dev/uinput a chord is not sent and the sink is tried again at the next one.
//   UinputPasteKeys keys;  keys.sendPasteChord(PasteChord::controlV);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Desktop/PasteSeams.h"
#include "platform/Desktop/XkbLayout.h"

namespace platform::desktop {

// The name our virtual keyboard shows; the evdev key monitor leaves it out.
inline constexpr const char* kVirtualKeyboardName = "Parlet virtual keyboard";

// Where the virtual keyboard's events go: the uinput device, or a recorder in tests.
class KeyEventSink {
 public:
  virtual ~KeyEventSink() = default;
  // One kernel event (EV_KEY or EV_SYN with its code and value).
  virtual void write(unsigned type, unsigned code, int value) = 0;
};

// Makes the uinput keyboard (every key of a full keyboard). Throws DesktopError naming /dev/uinput and
// the reason when it cannot.
std::unique_ptr<KeyEventSink> makeUinputKeyboard();

class UinputPasteKeys : public PasteKeys {
 public:
  struct Options {
    std::function<std::unique_ptr<KeyEventSink>()> openSink;  // default: makeUinputKeyboard
    std::function<PasteChordKeys()> keys;                     // default: currentPasteChordKeys
    std::function<void(const std::string&)> log;              // failures to make the keyboard
    // Runs the work on this thread after the delay. Default: a Qt timer; without a Qt application,
    // the work runs at once.
    std::function<void(std::chrono::milliseconds, std::function<void()>)> later;
  };

  // The longest a chord's modifiers stay down after its key.
  static constexpr std::chrono::milliseconds modifierHold{500};

  UinputPasteKeys() : UinputPasteKeys(Options{}) {}
  explicit UinputPasteKeys(Options options);
  ~UinputPasteKeys() override;

  // The modifiers down, the key down and up, each followed by a report; the modifiers go up at
  // `chordTaken`, after `modifierHold`, before the next key or with this object. False only without
  // the virtual keyboard; a layout without the letter gets the key at its US place.
  bool sendPasteChord(PasteChord chord) override;
  void chordTaken() override;
  // The layout's masking key (maskingKey in XkbLayout.h), down and up; false only without the virtual
  // keyboard.
  bool typeMaskingKey() override;
  bool ready() const { return sink_ != nullptr; }

 private:
  bool open();
  void key(unsigned code, int value);  // one key down (1) or up (0), and a report
  void releaseModifiers();

  Options options_;
  std::unique_ptr<KeyEventSink> sink_;
  std::vector<unsigned> held_;       // the last chord's modifiers, still down
  std::shared_ptr<char> holdToken_;  // the pending release of `held_`; reset when it is done
};

}  // namespace platform::desktop
