#include "Parlet/core/PasteChords.h"

#include <gtest/gtest.h>

namespace parlet {
namespace {

TEST(PasteChordsTest, EachFamilyGetsTheChordItPastesWithInEveryModeAndEveryOtherWindowCtrlV) {
  struct Case {
    std::optional<WindowClass> window;
    std::optional<PasteChord> chord;
  };
  const Case cases[] = {
      // WM_CLASS as these programs set it: class, instance.
      {WindowClass{"XTerm", "xterm"}, PasteChord::shiftInsert},
      {WindowClass{"UXTerm", "uxterm"}, PasteChord::shiftInsert},
      {WindowClass{"URxvt", "urxvt"}, PasteChord::shiftInsert},
      {WindowClass{"XTerm", "logs"}, PasteChord::shiftInsert},  // xterm -name logs: the class decides
      {WindowClass{"Gnome-terminal", "gnome-terminal-server"}, PasteChord::controlShiftV},
      {WindowClass{"Xfce4-terminal", "xfce4-terminal"}, PasteChord::controlShiftV},
      {WindowClass{"Lxterminal", "lxterminal"}, PasteChord::controlShiftV},
      {WindowClass{"Tilix", "tilix"}, PasteChord::controlShiftV},
      {WindowClass{"Terminator", "terminator"}, PasteChord::controlShiftV},
      {WindowClass{"Mate-terminal", "mate-terminal"}, PasteChord::controlShiftV},
      {WindowClass{"konsole", "konsole"}, PasteChord::controlShiftV},
      {WindowClass{"Alacritty", "Alacritty"}, PasteChord::controlShiftV},
      {WindowClass{"kitty", "kitty"}, PasteChord::controlShiftV},
      {WindowClass{"foot", "foot"}, PasteChord::controlShiftV},
      {WindowClass{"org.wezfurlong.wezterm", "org.wezfurlong.wezterm"}, PasteChord::controlShiftV},
      {WindowClass{"", "sakura"}, PasteChord::controlShiftV},          // no class: the instance decides
      {WindowClass{"MyTerm", "guake"}, PasteChord::controlShiftV},     // an unknown class: the instance
      {WindowClass{"Emacs", "emacs"}, PasteChord::shiftInsert},  // Ctrl+V scrolls, Ctrl+Y scrolls in evil
      {WindowClass{"Emacs", "emacs-gtk"}, PasteChord::shiftInsert},
      {WindowClass{"Gvim", "gvim"}, std::nullopt},  // no chord pastes in every mode
      {WindowClass{"Firefox", "Navigator"}, PasteChord::controlV},
      {WindowClass{"Gedit", "gedit"}, PasteChord::controlV},
      {WindowClass{"xterminal-notes", "xtermish"}, PasteChord::controlV},  // whole names only
      {WindowClass{"", ""}, PasteChord::controlV},
      {std::nullopt, PasteChord::shiftInsert},  // cannot be named: pastes in fields and terminals alike
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window ? c.window->className + "/" + c.window->instanceName : "no window");
    const PasteWay way = pasteWayFor(c.window);
    EXPECT_EQ(way.chord, c.chord);
    EXPECT_EQ(way.notice.empty(), c.chord.has_value()) << "a window without a chord is told how to paste";
  }
}

// Only windows known to ask for a new clipboard before they paste it are waited for.
TEST(PasteChordsTest, GnomeTerminalAndWindowsThatCannotBeNamedAskFirst) {
  EXPECT_TRUE(pasteWayFor(WindowClass{"Gnome-terminal", "gnome-terminal-server"}).asksFirst);
  EXPECT_TRUE(pasteWayFor(std::nullopt).asksFirst);
  for (const WindowClass& window : {WindowClass{"XTerm", "xterm"}, WindowClass{"Xfce4-terminal", "xfce4-terminal"},
                                    WindowClass{"Gedit", "gedit"}, WindowClass{"Emacs", "emacs"}})
    EXPECT_FALSE(pasteWayFor(window).asksFirst) << window.className;
}

}  // namespace
}  // namespace parlet
