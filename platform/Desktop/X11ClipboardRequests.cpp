#include "platform/Desktop/X11ClipboardRequests.h"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QString>

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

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
  // The window the last chord went to, and its client's process.
  std::optional<xcb_window_t> chordWindow;
  std::optional<std::uint32_t> chordProcess;
  struct Late {
    std::string text;
    bool selectionToo = false;
  };
  std::optional<Late> late;  // served to the chord window's program
  xcb_atom_t targets = XCB_ATOM_NONE, utf8 = XCB_ATOM_NONE;
  std::vector<xcb_atom_t> textTargets;  // what a late fetch is offered, all but STRING as UTF-8

  bool ofChordProgram(xcb_window_t requestor) {
    if (!chordWindow) return false;
    if ((*chordWindow & clientMask) == (requestor & clientMask)) return true;
    return chordProcess && process(requestor) == chordProcess;
  }

  // Answers a request with `text`: the text types, or TARGETS listing them; anything else is refused.
  void answerLate(const xcb_selection_request_event_t& request, const std::string& text) {
    const xcb_atom_t property = request.property != XCB_ATOM_NONE ? request.property : request.target;
    bool given = true;
    if (request.target == targets) {
      std::vector<xcb_atom_t> offered{targets};
      offered.insert(offered.end(), textTargets.begin(), textTargets.end());
      xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<std::uint32_t>(offered.size()), offered.data());
    } else if (request.target == XCB_ATOM_STRING) {
      const QByteArray latin1 = QString::fromStdString(text).toLatin1();
      xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_STRING, 8,
                          static_cast<std::uint32_t>(latin1.size()), latin1.constData());
    } else if (std::find(textTargets.begin(), textTargets.end(), request.target) != textTargets.end()) {
      const xcb_atom_t type = request.target == utf8 || targetName(request.target) == "TEXT" ? utf8 : request.target;
      xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor, property, type, 8,
                          static_cast<std::uint32_t>(text.size()), text.data());
    } else {
      given = false;
    }
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = given ? property : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    char event[32] = {};  // the server takes a whole event's 32 bytes
    std::memcpy(event, &notify, sizeof notify);
    xcb_send_event(connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, event);
    xcb_flush(connection);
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
    const bool lateFetch = late && (!primary || late->selectionToo) && ofChordProgram(request->requestor);
    const std::string text = lateFetch ? late->text : std::string();  // the handler may stop the serving
    auto call = handler;  // the handler may replace itself
    call({primary, fromFocused, targetName(request->target), lateFetch});
    if (!lateFetch) return false;  // Qt answers it
    answerLate(*request, text);
    return true;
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
  f.utf8 = atom(f.connection, "UTF8_STRING");
  f.textTargets = {f.utf8, atom(f.connection, "text/plain;charset=utf-8"), atom(f.connection, "TEXT"),
                   atom(f.connection, "text/plain"), XCB_ATOM_STRING};
  const xcb_query_extension_reply_t* resources = xcb_get_extension_data(f.connection, &xcb_res_id);
  f.resources = resources && resources->present;
  qGuiApp->installNativeEventFilter(filter_.get());
}

X11ClipboardRequests::~X11ClipboardRequests() {
  if (filter_ && qGuiApp) qGuiApp->removeNativeEventFilter(filter_.get());
}

void X11ClipboardRequests::setHandler(std::function<void(const ClipboardRequest&)> handler) {
  if (filter_) filter_->handler = std::move(handler);
}

void X11ClipboardRequests::chordTyped() {
  if (!filter_) return;
  Filter& f = *filter_;
  f.chordWindow = activeWindow(f.connection, f.root, f.activeProperty);
  f.chordProcess = f.chordWindow ? f.process(*f.chordWindow) : std::nullopt;
}

bool X11ClipboardRequests::serveLate(const std::string& text, bool selectionToo) {
  // Beyond one request's size a transfer would go in parts, which only Qt makes.
  constexpr std::size_t kLargest = 64 * 1024;
  if (!filter_ || !filter_->chordWindow || text.size() > kLargest) return false;
  filter_->late = Filter::Late{text, selectionToo};
  return true;
}

void X11ClipboardRequests::stopServing() {
  if (filter_) filter_->late.reset();
}

}  // namespace platform::desktop
