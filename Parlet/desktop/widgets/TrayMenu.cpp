#include "Parlet/desktop/widgets/TrayMenu.h"

#include <QActionGroup>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QLabel>
#include <QScreen>
#include <QWidgetAction>

#include <algorithm>
#include <cstring>
#include <optional>

#include "Parlet/desktop/widgets/Symbols.h"

namespace parlet::widgets {
namespace {

// An open menu takes the keyboard: a shortcut of one of its items does not fire by itself.
class ShortcutWhileOpen : public QObject {
 public:
  explicit ShortcutWhileOpen(QAction* action) : action_(action) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (QKeySequence(key->keyCombination()) != action_->shortcut() || !action_->isEnabled()) return false;
    if (auto* menu = qobject_cast<QMenu*>(watched)) menu->close();
    action_->trigger();
    return true;
  }

 private:
  QAction* action_;
};

// Where the last click on the tray icon was, as the tray host reported it with the click: the
// host knows where it shows the icon, even where the X server does not (an icon embedded in a
// compositor's own tray on Wayland gets its clicks passed on, with the pointer elsewhere).
class IconClicks : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Qt's window of an icon embedded in an X tray.
    if (event->type() == QEvent::MouseButtonPress && watched->isWidgetType() &&
        std::strcmp(watched->metaObject()->className(), "QSystemTrayIconSys") == 0) {
      last = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
      at.start();
    }
    return false;
  }
  // The place of a click in the last second.
  std::optional<QPoint> recent() const {
    if (!last || !at.isValid() || at.elapsed() > 1000) return std::nullopt;
    return last;
  }

 private:
  std::optional<QPoint> last;
  QElapsedTimer at;
};

}  // namespace

QPoint menuOriginAtIcon(const QRect& icon, const QSize& menu, const QRect& area) {
  const bool upper = icon.center().y() < area.center().y();
  int x = icon.left();
  int y = upper ? icon.bottom() + 1 : icon.top() - menu.height();
  x = std::clamp(x, area.left(), std::max(area.left(), area.right() + 1 - menu.width()));
  y = std::clamp(y, area.top(), std::max(area.top(), area.bottom() + 1 - menu.height()));
  return {x, y};
}

TrayMenu::TrayMenu(AppController& app) : app_(app) {
  header_ = menu_.addAction("Parlet");
  header_->setEnabled(false);
  // The model's line (its download, or why it is unavailable) is a label in the menu's normal
  // text colour, not a disabled item's faint one; its text is also the action's, for tests and
  // screen readers.
  statusLabel_ = new QLabel;
  statusLabel_->setWordWrap(true);
  statusLabel_->setMaximumWidth(340);
  statusLabel_->setContentsMargins(28, 4, 12, 4);  // in line with the items' text
  statusLabel_->setTextFormat(Qt::PlainText);
  auto* line = new QWidgetAction(&menu_);
  line->setDefaultWidget(statusLabel_);
  download_ = line;
  download_->setVisible(false);
  menu_.addAction(download_);
  // A folder passed over for another user's sake, and the command that mends it.
  folderLabel_ = new QLabel;
  folderLabel_->setWordWrap(true);
  folderLabel_->setMaximumWidth(340);
  folderLabel_->setContentsMargins(28, 4, 12, 4);
  folderLabel_->setTextFormat(Qt::PlainText);
  folderLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);  // its command can be copied
  auto* folderLine = new QWidgetAction(&menu_);
  folderLine->setDefaultWidget(folderLabel_);
  folderNotice_ = folderLine;
  folderNotice_->setVisible(false);
  menu_.insertAction(download_, folderNotice_);  // above the model's line
  retry_ = menu_.addAction("Try Again");
  retry_->setVisible(false);
  QObject::connect(retry_, &QAction::triggered, [this] { app_.retryModelLoad(); });
  menu_.addSeparator();
  granted_ = menu_.addAction("Accessibility: Granted");
  granted_->setEnabled(false);
  grant_ = menu_.addAction("Grant Accessibility\u2026");
  QObject::connect(grant_, &QAction::triggered, [this] { app_.openAccessibilitySettings(); });

  hotkeyMenu_.setTitle("Hotkey");
  auto* group = new QActionGroup(&hotkeyMenu_);
  for (int row = 0; row < static_cast<int>(HotkeyManager::presets.size()); ++row) {
    QAction* key = hotkeyMenu_.addAction(QString::fromStdString(HotkeyManager::presets[row].title));
    key->setCheckable(true);
    key->setData(row);  // the row is the item's tag
    group->addAction(key);
    QObject::connect(key, &QAction::triggered, [this, row] { app_.selectHotkey(row); });
    keys_.push_back(key);
  }
  hotkey_ = menu_.addMenu(&hotkeyMenu_);
  launchAtLogin_ = menu_.addAction("Launch at Login");
  launchAtLogin_->setCheckable(true);
  QObject::connect(launchAtLogin_, &QAction::triggered, [this] { app_.toggleLaunchAtLogin(); });
  menu_.addSeparator();
  copyLast_ = menu_.addAction("Copy Last Transcript");
  QObject::connect(copyLast_, &QAction::triggered, [this] { app_.copyLastTranscript(); });
  QObject::connect(menu_.addAction("Show Archive\u2026"), &QAction::triggered, [this] { app_.showArchive(); });
  QObject::connect(menu_.addAction("Show Welcome\u2026"), &QAction::triggered, [this] { app_.reshowOnboarding(); });
  quit_ = menu_.addAction("Quit Parlet");
  quit_->setShortcut(QKeySequence("Ctrl+Q"));
  QObject::connect(quit_, &QAction::triggered, [this] { app_.quit(); });
  quitKey_ = std::make_unique<ShortcutWhileOpen>(quit_);
  menu_.installEventFilter(quitKey_.get());
  QObject::connect(&menu_, &QMenu::aboutToShow, [this] { app_.menuWillOpen(); });

  tray_.setContextMenu(&menu_);
  clicks_ = std::make_unique<IconClicks>();
  QCoreApplication::instance()->installEventFilter(clicks_.get());
  // A left click opens the same menu, as a status item does.
  QObject::connect(&tray_, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) openAtIcon();
  });
  observer_ = app_.menu().observe([this] { refresh(); });
  refresh();
  tray_.show();
}

TrayMenu::~TrayMenu() {
  QCoreApplication::instance()->removeEventFilter(clicks_.get());
  menu_.removeEventFilter(quitKey_.get());
  app_.menu().removeObserver(observer_);
}

// Beside the icon: where the click on it was, as its tray reported it, else the icon's place as Qt
// knows it (which lags behind a tray that has just taken the icon), else the pointer's. The pointer
// is no guide where the tray is not an X window: on a Wayland session the X server last saw the
// pointer over some X window, or never.
void TrayMenu::openAtIcon() {
  QRect icon = tray_.geometry();
  QScreen* screen = icon.isEmpty() ? nullptr : QGuiApplication::screenAt(icon.center());
  if (const auto click = static_cast<IconClicks*>(clicks_.get())->recent()) {
    icon = QRect(*click, QSize(1, 1));
    screen = QGuiApplication::screenAt(*click);
    if (!screen) screen = QGuiApplication::primaryScreen();  // a tray just off the edge: kept inside
  }
  if (!screen) {
    menu_.popup(QCursor::pos());
    return;
  }
  menu_.ensurePolished();
  menu_.popup(menuOriginAtIcon(icon, menu_.sizeHint(), screen->availableGeometry()));
}

void TrayMenu::refresh() {
  const StatusMenu& state = app_.menu().get();
  header_->setText(QString::fromStdString(state.header));
  const QString line = QString::fromStdString(modelLine(state));
  // The label first: the menu measures its line again when the action changes, and must find
  // the new text there (else an open menu keeps the old text's height until the next change).
  statusLabel_->setText(line);
  download_->setText(line);
  download_->setVisible(!line.isEmpty());
  const QString folder = QString::fromStdString(state.folderNotice.value_or(""));
  folderLabel_->setText(folder);
  folderNotice_->setText(folder);
  folderNotice_->setVisible(!folder.isEmpty());
  retry_->setVisible(state.modelProblem.has_value());
  // Under offline mode a try cannot help: the line says so, and cannot be chosen.
  retry_->setText(QString::fromStdString(retryTitle(state)));
  retry_->setEnabled(state.retryEnabled);
  granted_->setVisible(state.grantedVisible);
  grant_->setVisible(state.grantVisible);
  hotkey_->setVisible(state.hotkeyVisible);
  for (int row = 0; row < static_cast<int>(keys_.size()); ++row) keys_[row]->setChecked(row == state.checkedHotkey);
  launchAtLogin_->setChecked(state.launchAtLoginChecked);
  copyLast_->setEnabled(state.copyLastEnabled);
  if (const auto drawn = std::make_pair(state.icon, state.iconAlpha); drawnIcon_ != drawn) {
    drawnIcon_ = drawn;
    auto [icon, made] = icons_.try_emplace(drawn);
    if (made) icon->second = statusIcon(state.icon, state.iconAlpha);
    tray_.setIcon(icon->second);
  }
  QString tooltip = QString::fromStdString(state.tooltip);
  if (!line.isEmpty()) tooltip += "\n" + line;
  tray_.setToolTip(tooltip);
}

}  // namespace parlet::widgets
