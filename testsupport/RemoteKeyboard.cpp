#include "testsupport/RemoteKeyboard.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>

namespace testsupport {
namespace {
const QString kService = "org.gnome.Mutter.RemoteDesktop";
}

struct RemoteKeyboard::State {
  std::unique_ptr<QDBusInterface> session;
  std::string whyNot;
};

RemoteKeyboard::RemoteKeyboard() : state_(std::make_unique<State>()) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    state_->whyNot = "no session bus: " + bus.lastError().message().toStdString();
    return;
  }
  QDBusInterface desktop(kService, "/org/gnome/Mutter/RemoteDesktop", kService, bus);
  QDBusReply<QDBusObjectPath> created = desktop.call("CreateSession");
  if (!created.isValid()) {
    state_->whyNot = "the compositor offers no remote desktop: " + created.error().message().toStdString();
    return;
  }
  auto session = std::make_unique<QDBusInterface>(kService, created.value().path(), kService + ".Session", bus);
  QDBusReply<void> started = session->call("Start");
  if (!started.isValid()) {
    state_->whyNot = "the remote desktop session did not start: " + started.error().message().toStdString();
    return;
  }
  state_->session = std::move(session);
}

RemoteKeyboard::~RemoteKeyboard() {
  if (state_->session) state_->session->call("Stop");
}

bool RemoteKeyboard::ready() const { return state_->session != nullptr; }
const std::string& RemoteKeyboard::whyNot() const { return state_->whyNot; }

bool RemoteKeyboard::key(std::uint32_t keysym, bool down) {
  if (!state_->session) return false;
  QDBusReply<void> reply = state_->session->call("NotifyKeyboardKeysym", keysym, down);
  return reply.isValid();
}

bool RemoteKeyboard::press(const std::vector<std::uint32_t>& keysyms) {
  bool sent = true;
  for (std::uint32_t keysym : keysyms) sent = key(keysym, true) && sent;
  for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it) sent = key(*it, false) && sent;
  return sent;
}

}  // namespace testsupport
