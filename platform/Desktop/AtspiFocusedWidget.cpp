#include "platform/Desktop/AtspiFocusedWidget.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QList>
#include <QObject>
#include <QString>

#include <atomic>

namespace platform::desktop {
namespace detail {
namespace {

constexpr const char* accessibleInterface = "org.a11y.atspi.Accessible";
constexpr const char* focusEvent = "object:state-changed:focused";
// Bits of an object's state set (two 32-bit words, the first holds these).
constexpr unsigned defunct = 6, focused = 12;

std::atomic<int> connections{0};

}  // namespace

// Lives on the main thread: finds the bus, registers for focus changes and keeps the last focused
// object. Its slots run in the event loop.
class AtspiListener : public QObject {
  Q_OBJECT

 public:
  AtspiListener() : name_("parlet-accessibility-" + QString::number(++connections)) {
    QDBusConnection session = QDBusConnection::sessionBus();
    if (!session.isConnected()) return;
    auto* call = new QDBusPendingCallWatcher(
        session.asyncCall(QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress")),
        this);
    QObject::connect(call, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
      done->deleteLater();
      const QDBusPendingReply<QString> address = *done;
      if (!address.isError()) connectTo(address.value());
    });
  }
  ~AtspiListener() override {
    if (connected_) QDBusConnection::disconnectFromBus(name_);
  }

  bool listening() const { return registered_; }

  std::optional<std::string> roleName(std::chrono::milliseconds bound) {
    if (!connected_ || focusedService_.isEmpty()) return std::nullopt;
    QDBusConnection bus(name_);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + bound;
    auto ask = [&](const char* method) -> std::optional<QDBusMessage> {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      QDBusMessage reply = bus.call(QDBusMessage::createMethodCall(focusedService_, focusedPath_, accessibleInterface, method),
                                    QDBus::Block, static_cast<int>(left));
      if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
      return reply;
    };
    // A widget that lost the focus since (its window went to the background, its program ended) may
    // have said nothing: it is asked.
    const std::optional<QDBusMessage> state = ask("GetState");
    if (!state) return std::nullopt;
    const QList<uint> words = qdbus_cast<QList<uint>>(state->arguments().at(0));
    if (words.isEmpty() || !(words[0] & (1u << focused)) || (words[0] & (1u << defunct))) return std::nullopt;
    const std::optional<QDBusMessage> role = ask("GetRoleName");
    if (!role) return std::nullopt;
    return role->arguments().at(0).toString().toStdString();
  }

 public Q_SLOTS:
  // "focused", 1 when the object gained the focus, 0 when it lost it; then more that is not needed.
  void stateChanged(const QDBusMessage& message) {
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() < 2 || arguments.at(0).toString() != "focused") return;
    if (arguments.at(1).toInt() == 1) {
      focusedService_ = message.service();
      focusedPath_ = message.path();
    } else if (message.service() == focusedService_ && message.path() == focusedPath_) {
      focusedService_.clear();
      focusedPath_.clear();
    }
  }

 private:
  void connectTo(const QString& address) {
    QDBusConnection bus = QDBusConnection::connectToBus(address, name_);
    connected_ = bus.isConnected();
    if (!connected_) return;
    bus.connect(QString(), QString(), "org.a11y.atspi.Event.Object", "StateChanged", {"focused"}, QString(), this,
                SLOT(stateChanged(QDBusMessage)));
    registerFor(bus, true);
  }

  // Registries since 2.40 take the event with the properties wanted and the program it is for (none:
  // every program); older ones take the event alone.
  void registerFor(QDBusConnection& bus, bool current) {
    QDBusMessage call = QDBusMessage::createMethodCall("org.a11y.atspi.Registry", "/org/a11y/atspi/registry",
                                                       "org.a11y.atspi.Registry", "RegisterEvent");
    if (current)
      call << QString(focusEvent) << QStringList() << QString();
    else
      call << QString(focusEvent);
    auto* pending = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    QObject::connect(pending, &QDBusPendingCallWatcher::finished, this, [this, current](QDBusPendingCallWatcher* done) {
      done->deleteLater();
      if (!done->isError()) {
        registered_ = true;
        return;
      }
      QDBusConnection again(name_);
      if (current && again.isConnected()) registerFor(again, false);
    });
  }

  QString name_;
  bool connected_ = false;
  bool registered_ = false;
  QString focusedService_, focusedPath_;  // the object that gained the focus last, while it has it
};

}  // namespace detail

AtspiFocusedWidget::AtspiFocusedWidget() : AtspiFocusedWidget(Options{}) {}

AtspiFocusedWidget::AtspiFocusedWidget(Options options)
    : options_(options), listener_(std::make_unique<detail::AtspiListener>()) {}

AtspiFocusedWidget::~AtspiFocusedWidget() = default;

std::optional<std::string> AtspiFocusedWidget::roleName() { return listener_->roleName(options_.bound); }

bool AtspiFocusedWidget::listening() const { return listener_->listening(); }

}  // namespace platform::desktop

#include "AtspiFocusedWidget.moc"
