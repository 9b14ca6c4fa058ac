#include "Parlet/core/PasteChords.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace parlet {
namespace {

struct Family {
  std::string_view name;  // a WM_CLASS class or instance name, lower case
  std::optional<PasteChord> chord;
  std::string_view notice = {};  // without a chord
  bool asksFirst = false;
};

constexpr PasteChord kSelection = PasteChord::shiftInsert;
constexpr PasteChord kClipboard = PasteChord::controlShiftV;

constexpr Family kFamilies[] = {
    // xterm and the rxvt family paste the PRIMARY selection with Shift+Insert.
    {"xterm", kSelection},
    {"uxterm", kSelection},
    {"koi8rxterm", kSelection},
    {"rxvt", kSelection},
    {"urxvt", kSelection},
    {"rxvt-unicode", kSelection},
    {"mrxvt", kSelection},
    {"aterm", kSelection},
    {"eterm", kSelection},
    // Terminals on the VTE widget paste the clipboard with Ctrl+Shift+V. GNOME Terminal and its kin
    // enable their paste action only once they know what the new clipboard holds.
    {"gnome-terminal", kClipboard, {}, true},
    {"gnome-terminal-server", kClipboard, {}, true},
    {"xfce4-terminal", kClipboard},
    {"lxterminal", kClipboard},
    {"tilix", kClipboard},
    {"terminix", kClipboard},
    {"terminator", kClipboard},
    {"mate-terminal", kClipboard, {}, true},
    {"guake", kClipboard},
    {"tilda", kClipboard},
    {"sakura", kClipboard},
    {"roxterm", kClipboard},
    {"kgx", kClipboard, {}, true},
    {"org.gnome.console", kClipboard, {}, true},
    {"ptyxis", kClipboard, {}, true},
    {"org.gnome.ptyxis", kClipboard, {}, true},
    {"com.raggesilver.blackbox", kClipboard},
    {"deepin-terminal", kClipboard},
    // Other terminals that paste the clipboard with Ctrl+Shift+V.
    {"konsole", kClipboard},
    {"yakuake", kClipboard},
    {"qterminal", kClipboard},
    {"alacritty", kClipboard},
    {"kitty", kClipboard},
    {"foot", kClipboard},
    {"footclient", kClipboard},
    {"org.wezfurlong.wezterm", kClipboard},
    {"wezterm", kClipboard},
    {"com.mitchellh.ghostty", kClipboard},
    {"ghostty", kClipboard},
    {"contour", kClipboard},
    {"terminology", kClipboard},
    {"cool-retro-term", kClipboard},
    {"st", kClipboard},
    {"st-256color", kClipboard},
    {"hyper", kClipboard},
    {"tabby", kClipboard},
    // Emacs takes Ctrl+V for "scroll down", and its Vim emulation (evil) Ctrl+Y for "copy from the line
    // above" or "scroll"; Shift+Insert yanks the clipboard in plain Emacs and in every evil state.
    {"emacs", kSelection},
    // gvim: Ctrl+V starts a visual block or inserts the next key literally, Shift+Insert is inserted as
    // the text "<S-Insert>"; no chord pastes in every mode.
    {"gvim", std::nullopt, "On the clipboard: paste it in Vim with \"+p"},
};

std::optional<Family> lookUp(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const Family& family : kFamilies)
    if (family.name == lower) return family;
  return std::nullopt;
}

}  // namespace

PasteWay pasteWayFor(const std::optional<WindowClass>& window) {
  if (!window) return {PasteChord::shiftInsert, {}, true};
  auto family = lookUp(window->className);
  if (!family) family = lookUp(window->instanceName);
  if (!family) return {PasteChord::controlV, {}, false};
  return {family->chord, std::string(family->notice), family->asksFirst};
}

bool pastesSelection(PasteChord chord) { return chord == PasteChord::shiftInsert; }

std::string chordName(PasteChord chord) {
  switch (chord) {
    case PasteChord::controlV: return "Ctrl+V";
    case PasteChord::controlShiftV: return "Ctrl+Shift+V";
    case PasteChord::shiftInsert: return "Shift+Insert";
  }
  return "Ctrl+V";
}

}  // namespace parlet
