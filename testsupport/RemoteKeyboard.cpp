#include "testsupport/RemoteKeyboard.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>

namespace testsupport {
namespace {
const QString kService = "org.gnome.Mutter.RemoteDesktop";
const QString kConnection = "parlet-remote-keyboard";  // a connection of its own, closed with the object
}  // namespace

struct RemoteKeyboard::State {
  QString session;  // the remote-desktop session's object path; empty without one
  std::string whyNot;

  // Calls a method of the session (plain messages: no introspection, nothing cached per connection).
  QDBusMessage call(const QString& method, const QVariantList& arguments = {}) const {
    QDBusMessage message = QDBusMessage::createMethodCall(kService, session, kService + ".Session", method);
    message.setArguments(arguments);
    return QDBusConnection(kConnection).call(message);
  }
};

RemoteKeyboard::RemoteKeyboard() : state_(std::make_unique<State>()) {
  QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, kConnection);
  if (!bus.isConnected()) {
    state_->whyNot = "no session bus: " + bus.lastError().message().toStdString();
    return;
  }
  QDBusMessage created = bus.call(
      QDBusMessage::createMethodCall(kService, "/org/gnome/Mutter/RemoteDesktop", kService, "CreateSession"));
  if (created.type() != QDBusMessage::ReplyMessage || created.arguments().isEmpty()) {
    state_->whyNot = "the compositor offers no remote desktop: " + created.errorMessage().toStdString();
    return;
  }
  state_->session = created.arguments().first().value<QDBusObjectPath>().path();
  QDBusMessage started = state_->call("Start");
  if (started.type() != QDBusMessage::ReplyMessage) {
    state_->whyNot = "the remote desktop session did not start: " + started.errorMessage().toStdString();
    state_->session.clear();
  }
}

RemoteKeyboard::~RemoteKeyboard() {
  if (!state_->session.isEmpty()) state_->call("Stop");
  QDBusConnection::disconnectFromBus(kConnection);
}

bool RemoteKeyboard::ready() const { return !state_->session.isEmpty(); }
const std::string& RemoteKeyboard::whyNot() const { return state_->whyNot; }

bool RemoteKeyboard::key(std::uint32_t keysym, bool down) {
  if (state_->session.isEmpty()) return false;
  return state_->call("NotifyKeyboardKeysym", {QVariant::fromValue(keysym), QVariant(down)}).type() ==
         QDBusMessage::ReplyMessage;
}

bool RemoteKeyboard::keycode(std::uint32_t code, bool down) {
  if (state_->session.isEmpty()) return false;
  return state_->call("NotifyKeyboardKeycode", {QVariant::fromValue(code), QVariant(down)}).type() ==
         QDBusMessage::ReplyMessage;
}

bool RemoteKeyboard::press(const std::vector<std::uint32_t>& keysyms) {
  bool sent = true;
  for (std::uint32_t keysym : keysyms) sent = key(keysym, true) && sent;
  for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it) sent = key(*it, false) && sent;
  return sent;
}

}  // namespace testsupport
