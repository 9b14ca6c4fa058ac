#include "platform/Desktop/X11ClipboardRequests.h"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QSocketNotifier>

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace platform::desktop {
namespace {

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t result = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(reply);
  return result;
}

std::optional<xcb_window_t> activeWindow(xcb_connection_t* connection, xcb_window_t root, xcb_atom_t property) {
  std::optional<xcb_window_t> result;
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, root, property, XCB_ATOM_WINDOW, 0, 1), nullptr);
  if (reply && reply->format == 32 && xcb_get_property_value_length(reply) == 4) {
    const xcb_window_t window = *static_cast<xcb_window_t*>(xcb_get_property_value(reply));
    if (window != XCB_WINDOW_NONE) result = window;
  }
  std::free(reply);
  if (result) return result;
  // No window manager says which window is active: the input focus.
  xcb_get_input_focus_reply_t* focus = xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
  if (focus && focus->focus != XCB_WINDOW_NONE && focus->focus != XCB_INPUT_FOCUS_POINTER_ROOT) result = focus->focus;
  std::free(focus);
  return result;
}

std::string atomName(xcb_connection_t* connection, xcb_atom_t atom) {
  xcb_get_atom_name_reply_t* reply = xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, atom), nullptr);
  std::string name;
  if (reply) name.assign(xcb_get_atom_name_name(reply), static_cast<std::size_t>(xcb_get_atom_name_name_length(reply)));
  std::free(reply);
  return name;
}

std::optional<xcb_window_t> selectionOwner(xcb_connection_t* connection, xcb_atom_t selection) {
  xcb_get_selection_owner_reply_t* reply =
      xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
  std::optional<xcb_window_t> owner;
  if (reply && reply->owner != XCB_WINDOW_NONE) owner = reply->owner;
  std::free(reply);
  return owner;
}

// The process of the client that made `resource`, as the server knows it (local clients only).
std::optional<std::uint32_t> clientProcess(xcb_connection_t* connection, std::uint32_t resource) {
  xcb_res_client_id_spec_t wanted{resource, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  xcb_res_query_client_ids_reply_t* reply =
      xcb_res_query_client_ids_reply(connection, xcb_res_query_client_ids(connection, 1, &wanted), nullptr);
  std::optional<std::uint32_t> pid;
  if (reply) {
    for (auto ids = xcb_res_query_client_ids_ids_iterator(reply); ids.rem > 0; xcb_res_client_id_value_next(&ids)) {
      [[maybe_unused]] const auto& [client, length] = *ids.data;  // which id the value is, and its length
      if (!(client.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) || xcb_res_client_id_value_value_length(ids.data) < 1)
        continue;
      pid = *xcb_res_client_id_value_value(ids.data);
      break;
    }
  }
  std::free(reply);
  return pid;
}

// The process a window says it belongs to (_NET_WM_PID).
std::optional<std::uint32_t> windowProcess(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property) {
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, window, property, XCB_ATOM_CARDINAL, 0, 1), nullptr);
  std::optional<std::uint32_t> pid;
  if (reply && reply->format == 32 && xcb_get_property_value_length(reply) == 4)
    pid = *static_cast<std::uint32_t*>(xcb_get_property_value(reply));
  std::free(reply);
  if (pid == 0u) pid.reset();
  return pid;
}

}  // namespace

struct X11ClipboardRequests::Filter : QAbstractNativeEventFilter {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = XCB_WINDOW_NONE;
  xcb_atom_t clipboard = XCB_ATOM_NONE, activeProperty = XCB_ATOM_NONE, windowManager = XCB_ATOM_NONE,
             pidProperty = XCB_ATOM_NONE;
  bool resources = false;  // the server has X-Resource, which names a client's process
  std::uint32_t clientMask = 0;  // the bits of a resource id that name its client
  std::function<void(const ClipboardRequest&)> handler;
  std::map<xcb_atom_t, std::string> targetNames;  // atoms never change their names
  // Answers under way to requests for content: the property Qt writes an answer into on the window
  // named as asking, until that window's reader deletes it. A few at a time: a client that asks and
  // never reads makes nothing grow. The windows' property changes are heard on a connection of this
  // object's own, so that Qt's event masks (its own transfers in parts select them too) stay Qt's.
  struct Answer {
    ClipboardRequest request;
    xcb_window_t requestor = XCB_WINDOW_NONE;
    xcb_atom_t property = XCB_ATOM_NONE;
    bool written = false;  // Qt has put the answer there
  };
  std::deque<Answer> answers;
  static constexpr std::size_t kWatched = 16;
  xcb_connection_t* watcher = nullptr;
  std::unique_ptr<QSocketNotifier> watcherEvents;
  xcb_atom_t targets = XCB_ATOM_NONE, timestamp = XCB_ATOM_NONE, multiple = XCB_ATOM_NONE;

  ~Filter() override {
    watcherEvents.reset();
    if (watcher) xcb_disconnect(watcher);
  }

  // Property changes of `requestor` are heard from the moment this returns, before Qt answers.
  void watch(const ClipboardRequest& request, xcb_window_t requestor, xcb_atom_t property) {
    if (!watcher || !setMask(requestor, XCB_EVENT_MASK_PROPERTY_CHANGE)) return;  // gone already
    answers.push_back({request, requestor, property});
    if (answers.size() > kWatched) unwatch(answers.begin());
    heard();  // events the round trip read ahead
  }

  void unwatch(std::deque<Answer>::iterator answer) {
    const xcb_window_t window = answer->requestor;
    answers.erase(answer);
    if (std::none_of(answers.begin(), answers.end(), [&](const Answer& a) { return a.requestor == window; }))
      setMask(window, XCB_EVENT_MASK_NO_EVENT);
  }

  // Whether the server took it: the window may be gone by now.
  bool setMask(xcb_window_t window, std::uint32_t mask) {
    xcb_generic_error_t* error =
        xcb_request_check(watcher, xcb_change_window_attributes_checked(watcher, window, XCB_CW_EVENT_MASK, &mask));
    std::free(error);
    return !error;
  }

  void heard() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(watcher)) {
      if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY)
        propertyChanged(*reinterpret_cast<xcb_property_notify_event_t*>(event));
      std::free(event);
    }
  }

  // An answer written and then deleted by its reader: its request is reported again, as read.
  void propertyChanged(const xcb_property_notify_event_t& change) {
    const auto answer = std::find_if(answers.begin(), answers.end(), [&](const Answer& a) {
      return a.requestor == change.window && a.property == change.atom;
    });
    if (answer == answers.end()) return;
    if (change.state == XCB_PROPERTY_NEW_VALUE) {
      answer->written = true;
      return;
    }
    if (!answer->written) return;  // a value from before the answer
    ClipboardRequest request = answer->request;
    request.read = true;
    unwatch(answer);
    if (!handler) return;
    auto call = handler;  // the handler may replace itself
    call(request);
  }

  const std::string& targetName(xcb_atom_t target) {
    auto found = targetNames.find(target);
    if (found == targetNames.end()) found = targetNames.emplace(target, atomName(connection, target)).first;
    return found->second;
  }

  std::optional<std::uint32_t> process(xcb_window_t window) {
    std::optional<std::uint32_t> pid = resources ? clientProcess(connection, window) : std::nullopt;
    return pid ? pid : windowProcess(connection, window, pidProperty);
  }

  // Whether the requestor's client is of the program that has the focused window: a program may
  // fetch the clipboard on a connection of its own, not the one that made its windows.
  bool sameProgram(xcb_window_t focused, xcb_window_t requestor) {
    const auto asking = process(requestor);
    return asking && asking == process(focused);
  }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (!handler || type != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST) return false;
    auto* request = static_cast<xcb_selection_request_event_t*>(message);
    const bool primary = request->selection == XCB_ATOM_PRIMARY;
    if (!primary && request->selection != clipboard) return false;
    // No X window has the focus on a Wayland desktop while a native window has it: the compositor,
    // which owns the window manager's selection, then asks on that window's behalf.
    const auto asking = activeWindow(connection, root, activeProperty);
    const auto on = asking ? asking : selectionOwner(connection, windowManager);
    const bool fromFocused = on && ((*on & clientMask) == (request->requestor & clientMask) ||
                                    (asking && sameProgram(*asking, request->requestor)));
    ClipboardRequest seen{primary, fromFocused, targetName(request->target)};
    // Watched before Qt answers, so that its writing the answer is heard. An obsolete client that
    // names no property gets the answer in the one named after the target.
    const bool content = request->target != targets && request->target != timestamp && request->target != multiple;
    if (content) watch(seen, request->requestor, request->property != XCB_ATOM_NONE ? request->property : request->target);
    auto call = handler;  // the handler may replace itself
    call(seen);
    if (content && !watcher) {  // nothing can be heard: the request is taken at its word
      seen.read = true;
      call(seen);
    }
    return false;  // Qt answers it
  }
};

X11ClipboardRequests::X11ClipboardRequests() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return;
  filter_ = std::make_unique<Filter>();
  Filter& f = *filter_;
  f.connection = x11->connection();
  const xcb_setup_t* setup = xcb_get_setup(f.connection);
  f.clientMask = ~setup->resource_id_mask;
  f.root = xcb_setup_roots_iterator(setup).data->root;
  f.clipboard = atom(f.connection, "CLIPBOARD");
  f.activeProperty = atom(f.connection, "_NET_ACTIVE_WINDOW");
  f.windowManager = atom(f.connection, "WM_S0");
  f.pidProperty = atom(f.connection, "_NET_WM_PID");
  f.targets = atom(f.connection, "TARGETS");
  f.timestamp = atom(f.connection, "TIMESTAMP");
  f.multiple = atom(f.connection, "MULTIPLE");
  const xcb_query_extension_reply_t* resources = xcb_get_extension_data(f.connection, &xcb_res_id);
  f.resources = resources && resources->present;
  // The display Qt's connection runs on: its default, as Parlet names none.
  f.watcher = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(f.watcher)) {
    xcb_disconnect(f.watcher);
    f.watcher = nullptr;
  } else {
    f.watcherEvents = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(f.watcher), QSocketNotifier::Read);
    QObject::connect(f.watcherEvents.get(), &QSocketNotifier::activated, [&f] { f.heard(); });
  }
  qGuiApp->installNativeEventFilter(filter_.get());
}

X11ClipboardRequests::~X11ClipboardRequests() {
  if (filter_ && qGuiApp) qGuiApp->removeNativeEventFilter(filter_.get());
}

void X11ClipboardRequests::setHandler(std::function<void(const ClipboardRequest&)> handler) {
  if (filter_) filter_->handler = std::move(handler);
}

}  // namespace platform::desktop
