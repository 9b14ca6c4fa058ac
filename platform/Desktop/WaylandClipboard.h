// The Wayland clipboard as the compositor holds it, through its data-control interface
// (ext_data_control_manager_v1, or zwlr_data_control_manager_v1 where only that is offered, as on
// KWin up to Plasma 6.4): a client may read and set it without a window or the keyboard's focus. On a
// Wayland session the X server sees the clipboard of a native window only while an X window has the
// focus (KWin's way), so the clipboard the user copied is read, and put back, here.
// `DataControlPasteboard` is the paster's clipboard on such a session: X11's (Qt's) for the text it
// offers, this one for the user's clipboard around it. Main thread of a Qt application: the events
// come through its event loop.
//   std::string why;  auto wayland = WaylandClipboard::connect(why);  if (!wayland) log(why);
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/Desktop/PasteSeams.h"

namespace platform::desktop {

class WaylandClipboard {
 public:
  // Nothing, with why in `whyNot`, without a Wayland display or where it offers no data control.
  static std::unique_ptr<WaylandClipboard> connect(std::string& whyNot);
  ~WaylandClipboard();
  WaylandClipboard(const WaylandClipboard&) = delete;
  WaylandClipboard& operator=(const WaylandClipboard&) = delete;

  // The interface in use, "zwlr_data_control_manager_v1" or "ext_data_control_manager_v1".
  const std::string& protocol() const;
  // Every type of the clipboard with its bytes, read from its owner within `limit`; an empty item
  // when nobody holds it; nothing when the owner did not give them in time.
  std::optional<PasteboardItem> read(std::chrono::milliseconds limit);
  // Takes the clipboard with `item`, served from here until another client takes it; an empty item
  // empties it.
  void write(const PasteboardItem& item);
  // Whether the clipboard holds what `write` put there last.
  bool serving() const;
  // How many times the clipboard has changed hands since the connection, as far as seen now.
  unsigned changes();

 private:
  WaylandClipboard();
  struct State;
  std::unique_ptr<State> state_;
};

// The clipboard through X11 (`x11`) for what this application offers, and through `wayland` for
// the user's clipboard that a paste keeps and puts back: `items` reads it from the compositor (what
// this application holds, from itself), `writeItems` puts it back there. It counts as this
// application's while `wayland` serves what it put back, or while X11 says so and the compositor has
// taken it over from X11 at most once since this application offered its text (another client's
// copy is a change more; X11 may not hear of it).
class DataControlPasteboard : public Pasteboard {
 public:
  DataControlPasteboard(std::shared_ptr<Pasteboard> x11, std::unique_ptr<WaylandClipboard> wayland);
  ~DataControlPasteboard() override;

  PasteboardSnapshot items() const override;
  void clearContents() override;
  void setString(const std::string& text) override;
  std::optional<std::string> string() const override;
  // Several items become one: the first item that offers a type gives its bytes.
  void writeItems(const PasteboardSnapshot& items) override;
  bool ownsContents() const override;

  // How long `items` waits for the owner of the user's clipboard.
  static constexpr std::chrono::milliseconds readLimit{1000};

 private:
  std::shared_ptr<Pasteboard> x11_;
  std::unique_ptr<WaylandClipboard> wayland_;
  PasteboardItem written_;   // what writeItems put back
  unsigned offeredAt_ = 0;   // the changes seen when this application last offered its text
};

}  // namespace platform::desktop
