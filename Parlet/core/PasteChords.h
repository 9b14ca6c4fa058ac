// Which chord makes a window paste, from its X11 WM_CLASS: terminal emulators do not take Ctrl+V (a
// shell reads it as "insert the next key literally") and Emacs scrolls with it, so each family gets
// the chord it pastes with. Vim has no chord that pastes in every mode (Ctrl+V starts a visual block or
// inserts the next key literally, Shift+Insert is typed as text), so it gets none and the text waits
// on the clipboard. A window that cannot be named (a native Wayland window) gets Shift+Insert, with
// which text fields of GTK and Qt paste the clipboard and terminal emulators the selection (the paster
// offers the text as both). The table of window classes is in PasteChords.cpp and nowhere else. Pure
// functions; none throws.
//   pasteWayFor(WindowClass{"XTerm", "xterm"}).chord == PasteChord::shiftInsert
#pragma once

#include <optional>
#include <string>

#include "platform/Desktop/PasteSeams.h"

namespace parlet {

using platform::desktop::PasteChord;
using platform::desktop::WindowClass;

struct PasteWay {
  std::optional<PasteChord> chord;  // none: no chord pastes in every mode of the window
  std::string notice;               // without a chord: what the pill says, how to paste by hand
  // The window asks for the clipboard as soon as it changes and ignores a chord until it has the
  // answer (GNOME Terminal's paste action); on Wayland, a window that cannot be named pastes only
  // once the compositor has taken the clipboard over, which it asks for too.
  bool asksFirst = false;
};

// The window's class decides, else its instance name, compared without regard to case; a window of
// no known family gets Ctrl+V, a window that cannot be named Shift+Insert (and asks first).
PasteWay pasteWayFor(const std::optional<WindowClass>& window);

// Whether the chord pastes the PRIMARY selection rather than the clipboard.
bool pastesSelection(PasteChord chord);

// "Ctrl+V", "Ctrl+Shift+V", "Shift+Insert".
std::string chordName(PasteChord chord);

}  // namespace parlet
