#include "platform/Desktop/WaylandClipboard.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

namespace platform::desktop {
namespace {

// The data-control interfaces, as their protocol describes them: the zwlr_ and the ext_ family
// have the same requests and events in the same order. The zwlr_ family's selection of the primary
// selection came with its version 2.
struct Family {
  std::string prefix;
  std::string names[4];
  wl_interface manager{}, device{}, source{}, offer{};
  const wl_interface* newSource[1]{};
  const wl_interface* newDeviceOnSeat[2]{};
  const wl_interface* sourceArgument[1]{};
  const wl_interface* newOffer[1]{};
  const wl_interface* offerArgument[1]{};
  const wl_interface* none[2]{};
  wl_message managerRequests[3]{}, deviceRequests[3]{}, deviceEvents[4]{}, sourceRequests[2]{}, sourceEvents[2]{},
      offerRequests[2]{}, offerEvents[1]{};

  Family(const std::string& name, int version, bool primaryLater) : prefix(name) {
    names[0] = name + "_manager_v1";
    names[1] = name + "_device_v1";
    names[2] = name + "_source_v1";
    names[3] = name + "_offer_v1";
    newSource[0] = &source;
    newDeviceOnSeat[0] = &device;
    newDeviceOnSeat[1] = &wl_seat_interface;
    sourceArgument[0] = &source;
    newOffer[0] = &offer;
    offerArgument[0] = &offer;
    const char* primary = primaryLater ? "2?o" : "?o";
    managerRequests[0] = {"create_data_source", "n", newSource};
    managerRequests[1] = {"get_data_device", "no", newDeviceOnSeat};
    managerRequests[2] = {"destroy", "", none};
    deviceRequests[0] = {"set_selection", "?o", sourceArgument};
    deviceRequests[1] = {"destroy", "", none};
    deviceRequests[2] = {"set_primary_selection", primary, sourceArgument};
    deviceEvents[0] = {"data_offer", "n", newOffer};
    deviceEvents[1] = {"selection", "?o", offerArgument};
    deviceEvents[2] = {"finished", "", none};
    deviceEvents[3] = {"primary_selection", primary, offerArgument};
    sourceRequests[0] = {"offer", "s", none};
    sourceRequests[1] = {"destroy", "", none};
    sourceEvents[0] = {"send", "sh", none};
    sourceEvents[1] = {"cancelled", "", none};
    offerRequests[0] = {"receive", "sh", none};
    offerRequests[1] = {"destroy", "", none};
    offerEvents[0] = {"offer", "s", none};
    manager = {names[0].c_str(), version, 3, managerRequests, 0, nullptr};
    device = {names[1].c_str(), version, 3, deviceRequests, 4, deviceEvents};
    source = {names[2].c_str(), version, 2, sourceRequests, 2, sourceEvents};
    offer = {names[3].c_str(), version, 2, offerRequests, 1, offerEvents};
  }
};

// The newer family first: a compositor that offers both names the same clipboard.
const Family& extFamily() {
  static const Family family("ext_data_control", 1, false);
  return family;
}
const Family& wlrFamily() {
  static const Family family("zwlr_data_control", 2, true);
  return family;
}

// Request opcodes, the same in both families.
enum : std::uint32_t { createDataSource = 0, getDataDevice = 1, setSelection = 0, offerType = 0, receive = 0, destroy = 1 };

void destroyProxy(wl_proxy* proxy) {
  if (proxy) wl_proxy_marshal_flags(proxy, destroy, nullptr, wl_proxy_get_version(proxy), WL_MARSHAL_FLAG_DESTROY);
}

// Writes `bytes` to a reader of the clipboard and closes the pipe, on a thread of its own: a reader
// may take its time. A reader that goes away early gives EPIPE, not the signal.
void serve(int fd, std::string bytes) {
  std::thread([fd, bytes = std::move(bytes)] {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }).detach();
}

struct DeviceListener {
  void (*dataOffer)(void*, wl_proxy*, wl_proxy*);
  void (*selection)(void*, wl_proxy*, wl_proxy*);
  void (*finished)(void*, wl_proxy*);
  void (*primarySelection)(void*, wl_proxy*, wl_proxy*);
};
struct SourceListener {
  void (*send)(void*, wl_proxy*, const char*, std::int32_t);
  void (*cancelled)(void*, wl_proxy*);
};
struct OfferListener {
  void (*offer)(void*, wl_proxy*, const char*);
};

template <typename Listener>
void listen(wl_proxy* proxy, const Listener& listener, void* data) {
  wl_proxy_add_listener(proxy, reinterpret_cast<void (**)(void)>(const_cast<Listener*>(&listener)), data);
}

}  // namespace

struct WaylandClipboard::State {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_proxy* manager = nullptr;
  wl_proxy* seat = nullptr;
  wl_proxy* device = nullptr;
  const Family* family = nullptr;
  std::uint32_t managerName = 0, managerVersion = 0;
  bool extOffered = false;
  std::unique_ptr<QSocketNotifier> events;

  std::map<wl_proxy*, std::vector<std::string>> offers;  // each offer with its types
  wl_proxy* current = nullptr;                           // the clipboard's offer; none while empty
  unsigned changes = 0;
  wl_proxy* ownSource = nullptr;  // while the clipboard is ours
  PasteboardItem served;

  static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
    auto* self = static_cast<State*>(data);
    if (std::strcmp(interface, "wl_seat") == 0 && !self->seat) {
      self->seat = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (std::strcmp(interface, extFamily().names[0].c_str()) == 0) {
      self->extOffered = true;
      self->family = &extFamily();
      self->managerName = name;
      self->managerVersion = 1;
    } else if (std::strcmp(interface, wlrFamily().names[0].c_str()) == 0 && !self->extOffered && version >= 1) {
      self->family = &wlrFamily();
      self->managerName = name;
      self->managerVersion = std::min<std::uint32_t>(version, 2);
    }
  }
  static void globalRemove(void*, wl_registry*, std::uint32_t) {}

  // Device events.
  static void dataOffer(void* data, wl_proxy*, wl_proxy* offer) {
    auto* self = static_cast<State*>(data);
    self->offers[offer];
    static const OfferListener listener{&State::offerType};
    listen(offer, listener, data);
  }
  static void selection(void* data, wl_proxy*, wl_proxy* offer) {
    auto* self = static_cast<State*>(data);
    if (self->current && self->current != offer) self->drop(self->current);
    self->current = offer;
    ++self->changes;
  }
  static void finished(void* data, wl_proxy*) {
    auto* self = static_cast<State*>(data);
    destroyProxy(self->device);
    self->device = nullptr;
  }
  static void primarySelection(void* data, wl_proxy*, wl_proxy* offer) {
    auto* self = static_cast<State*>(data);
    // The primary selection is X11's business here: its offers are only let go.
    if (offer && offer != self->current) self->drop(offer);
  }
  // Offer events.
  static void offerType(void* data, wl_proxy* offer, const char* type) {
    static_cast<State*>(data)->offers[offer].push_back(type);
  }
  // Source events.
  static void send(void* data, wl_proxy* source, const char* type, std::int32_t fd) {
    auto* self = static_cast<State*>(data);
    const auto found = self->served.find(type);
    if (source != self->ownSource || found == self->served.end()) {
      ::close(fd);
      return;
    }
    serve(fd, found->second);
  }
  static void cancelled(void* data, wl_proxy* source) {
    auto* self = static_cast<State*>(data);
    if (source == self->ownSource) self->ownSource = nullptr;
    destroyProxy(source);
  }

  void drop(wl_proxy* offer) {
    offers.erase(offer);
    destroyProxy(offer);
  }

  void dispatch() {
    if (wl_display_prepare_read(display) == 0) {
      pollfd ready{wl_display_get_fd(display), POLLIN, 0};
      if (::poll(&ready, 1, 0) > 0) wl_display_read_events(display);
      else wl_display_cancel_read(display);
    }
    wl_display_dispatch_pending(display);
    wl_display_flush(display);
  }
};

WaylandClipboard::WaylandClipboard() : state_(std::make_unique<State>()) {}

std::unique_ptr<WaylandClipboard> WaylandClipboard::connect(std::string& whyNot) {
  std::unique_ptr<WaylandClipboard> clipboard(new WaylandClipboard());
  State& s = *clipboard->state_;
  s.display = wl_display_connect(nullptr);
  if (!s.display) {
    whyNot = "no Wayland display to connect to";
    return nullptr;
  }
  static const wl_registry_listener registryListener{&State::global, &State::globalRemove};
  s.registry = wl_display_get_registry(s.display);
  wl_registry_add_listener(s.registry, &registryListener, &s);
  wl_display_roundtrip(s.display);
  if (!s.family || !s.seat) {
    whyNot = s.seat ? "the compositor offers no data control (ext_data_control_manager_v1, zwlr_data_control_manager_v1)"
                    : "the compositor offers no seat";
    return nullptr;
  }
  s.manager = static_cast<wl_proxy*>(wl_registry_bind(s.registry, s.managerName, &s.family->manager, s.managerVersion));
  s.device = wl_proxy_marshal_flags(s.manager, getDataDevice, &s.family->device, wl_proxy_get_version(s.manager), 0,
                                    nullptr, s.seat);
  static const DeviceListener deviceListener{&State::dataOffer, &State::selection, &State::finished,
                                             &State::primarySelection};
  listen(s.device, deviceListener, &s);
  wl_display_roundtrip(s.display);  // the clipboard as it is now
  s.events = std::make_unique<QSocketNotifier>(wl_display_get_fd(s.display), QSocketNotifier::Read);
  QObject::connect(s.events.get(), &QSocketNotifier::activated, [&s] { s.dispatch(); });
  return clipboard;
}

WaylandClipboard::~WaylandClipboard() {
  State& s = *state_;
  s.events.reset();
  for (auto& [offer, types] : s.offers) destroyProxy(offer);
  destroyProxy(s.ownSource);
  destroyProxy(s.device);
  if (s.manager) wl_proxy_marshal_flags(s.manager, 2, nullptr, wl_proxy_get_version(s.manager), WL_MARSHAL_FLAG_DESTROY);
  if (s.seat) wl_proxy_destroy(s.seat);
  if (s.registry) wl_registry_destroy(s.registry);
  if (s.display) wl_display_disconnect(s.display);
}

const std::string& WaylandClipboard::protocol() const { return state_->family->names[0]; }

std::optional<PasteboardItem> WaylandClipboard::read(std::chrono::milliseconds limit) {
  State& s = *state_;
  if (wl_display_roundtrip(s.display) < 0) return std::nullopt;
  if (!s.current) return PasteboardItem{};
  if (s.ownSource) return s.served;  // asking ourselves would wait for ourselves
  const auto deadline = std::chrono::steady_clock::now() + limit;
  PasteboardItem item;
  for (const std::string& type : s.offers[s.current]) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return std::nullopt;
    wl_proxy_marshal_flags(s.current, receive, nullptr, wl_proxy_get_version(s.current), 0, type.c_str(), pipe[1]);
    wl_display_flush(s.display);
    ::close(pipe[1]);
    std::string bytes;
    char buffer[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{pipe[0], POLLIN, 0};
      const int polled = ::poll(&ready, 1, static_cast<int>(std::max<long long>(0, left.count())));
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) {
        ::close(pipe[0]);
        return std::nullopt;  // the owner did not answer in time
      }
      const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe[0]);
    item[type] = std::move(bytes);
  }
  return item;
}

void WaylandClipboard::write(const PasteboardItem& item) {
  State& s = *state_;
  if (!s.device) return;
  if (s.ownSource) destroyProxy(s.ownSource);
  s.ownSource = nullptr;
  s.served = item;
  wl_proxy* source = nullptr;
  if (!item.empty()) {
    source = wl_proxy_marshal_flags(s.manager, createDataSource, &s.family->source, wl_proxy_get_version(s.manager), 0,
                                    nullptr);
    static const SourceListener sourceListener{&State::send, &State::cancelled};
    listen(source, sourceListener, &s);
    for (const auto& [type, bytes] : item)
      wl_proxy_marshal_flags(source, offerType, nullptr, wl_proxy_get_version(source), 0, type.c_str());
    s.ownSource = source;
  }
  wl_proxy_marshal_flags(s.device, setSelection, nullptr, wl_proxy_get_version(s.device), 0, source);
  wl_display_roundtrip(s.display);
}

bool WaylandClipboard::serving() const { return state_->ownSource != nullptr; }

unsigned WaylandClipboard::changes() {
  wl_display_roundtrip(state_->display);
  return state_->changes;
}

DataControlPasteboard::DataControlPasteboard(std::shared_ptr<Pasteboard> x11, std::unique_ptr<WaylandClipboard> wayland)
    : x11_(std::move(x11)), wayland_(std::move(wayland)) {}

DataControlPasteboard::~DataControlPasteboard() = default;

PasteboardSnapshot DataControlPasteboard::items() const {
  // What this application holds it serves itself: through the compositor it would wait for itself.
  // X11 may still name it the owner after another client took the clipboard on Wayland.
  if (wayland_->serving()) return written_.empty() ? PasteboardSnapshot{} : PasteboardSnapshot{written_};
  if (ownsContents()) return x11_->items();
  const std::optional<PasteboardItem> item = wayland_->read(readLimit);
  if (!item) return x11_->items();
  if (item->empty()) return {};
  return {*item};
}

void DataControlPasteboard::clearContents() { x11_->clearContents(); }

void DataControlPasteboard::setString(const std::string& text) {
  offeredAt_ = wayland_->changes();
  x11_->setString(text);
}

std::optional<std::string> DataControlPasteboard::string() const { return x11_->string(); }

void DataControlPasteboard::writeItems(const PasteboardSnapshot& items) {
  PasteboardItem merged;
  for (const PasteboardItem& item : items) merged.insert(item.begin(), item.end());
  written_ = merged;
  wayland_->write(merged);
}

bool DataControlPasteboard::ownsContents() const {
  if (wayland_->serving()) return true;
  return x11_->ownsContents() && wayland_->changes() <= offeredAt_ + 1;
}

}  // namespace platform::desktop
