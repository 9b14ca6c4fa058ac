#include "platform/Desktop/KeyboardLayoutWatch.h"

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QGuiApplication>
#include <QObject>
#include <QTimer>

#include <xcb/xcb.h>
// The header names a field "explicit", which C++ reserves.
#define explicit xcb_explicit
#include <xcb/xkb.h>
#undef explicit

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace platform::desktop {

class KeyboardLayoutWatch::Filter : public QAbstractNativeEventFilter {
 public:
  Filter(std::function<void()> changed, std::uint8_t xkbEvent) : changed_(std::move(changed)), xkbEvent_(xkbEvent) {}

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != xkbEvent_) return false;
    // Every XKB event has its own kind in its second byte. A new keyboard also comes when typing
    // moves from one keyboard to another (a synthetic one too): told all the same, the caller reads
    // the layout again.
    const std::uint8_t kind = reinterpret_cast<const std::uint8_t*>(event)[1];
    bool layout = kind == XCB_XKB_NEW_KEYBOARD_NOTIFY || kind == XCB_XKB_MAP_NOTIFY;
    if (kind == XCB_XKB_STATE_NOTIFY) {
      // State changes come with every modifier key; only a change of group is another layout.
      const auto* state = reinterpret_cast<const xcb_xkb_state_notify_event_t*>(event);
      layout = (state->changed & (XCB_XKB_STATE_PART_GROUP_STATE | XCB_XKB_STATE_PART_GROUP_BASE |
                                  XCB_XKB_STATE_PART_GROUP_LOCK | XCB_XKB_STATE_PART_GROUP_LATCH)) != 0;
    }
    if (layout && !pending_) {
      // Once the burst of one change (a new keymap comes as several events) is in.
      pending_ = true;
      QTimer::singleShot(0, &context_, [this] {
        pending_ = false;
        changed_();
      });
    }
    return false;  // Qt takes them in too
  }

 private:
  std::function<void()> changed_;
  std::uint8_t xkbEvent_;
  bool pending_ = false;
  QObject context_;  // a report still to come goes with the filter
};

KeyboardLayoutWatch::KeyboardLayoutWatch(std::function<void()> changed) {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  if (!connection || !changed) return;
  static constexpr const char* kExtension = "XKEYBOARD";
  xcb_query_extension_reply_t* reply = xcb_query_extension_reply(
      connection, xcb_query_extension(connection, static_cast<std::uint16_t>(std::strlen(kExtension)), kExtension), nullptr);
  const bool present = reply && reply->present;
  const std::uint8_t first = present ? reply->first_event : 0;
  std::free(reply);
  if (!present) return;
  filter_ = std::make_unique<Filter>(std::move(changed), first);
  qGuiApp->installNativeEventFilter(filter_.get());
}

KeyboardLayoutWatch::~KeyboardLayoutWatch() {
  if (filter_ && qGuiApp) qGuiApp->removeNativeEventFilter(filter_.get());
}

}  // namespace platform::desktop
