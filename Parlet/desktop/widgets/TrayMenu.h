// The tray icon and its menu, drawn from the AppController's StatusMenuModel; menu items call the
// controller's actions. Top to bottom: header, the model's line (its download while it runs, or why
// it is unavailable, with "Try Again"), separator, "Accessibility: Granted", "Grant Accessibility…",
// "Hotkey" ▸ the eight keys, "Launch at Login", separator, "Copy Last Transcript", "Show Archive…",
// "Show Welcome…", "Quit Parlet" (Ctrl+Q, also while the menu is open). A click on the icon opens the
// menu at the icon, wherever the pointer was last seen (on Wayland that may be far away), also when
// the tray came after Parlet. GUI thread only.
#pragma once

#include <QAction>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QSystemTrayIcon>

#include <map>
#include <memory>
#include <vector>

#include "Parlet/desktop/AppController.h"

namespace parlet::widgets {

// Where a menu of `menu` size opens beside a tray icon at `icon` on a screen's `area`: below the
// icon when it is in the upper half of the screen, else above it, its left edge at the icon's,
// kept inside the area.
QPoint menuOriginAtIcon(const QRect& icon, const QSize& menu, const QRect& area);

class TrayMenu {
 public:
  // `app` must outlive the tray.
  explicit TrayMenu(AppController& app);
  ~TrayMenu();
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  QMenu& menu() { return menu_; }
  QSystemTrayIcon& icon() { return tray_; }

 private:
  void refresh();
  void openAtIcon();

  AppController& app_;
  Observable::ObserverId observer_ = 0;
  QMenu menu_;
  QMenu hotkeyMenu_;
  QSystemTrayIcon tray_;
  QAction* header_ = nullptr;
  QAction* download_ = nullptr;  // the model's line
  QLabel* statusLabel_ = nullptr;
  QLabel* folderLabel_ = nullptr;  // the folder notice, drawn as the model's line is
  QAction* folderNotice_ = nullptr;
  QAction* retry_ = nullptr;
  QAction* granted_ = nullptr;
  QAction* grant_ = nullptr;
  QAction* hotkey_ = nullptr;
  QAction* launchAtLogin_ = nullptr;
  QAction* copyLast_ = nullptr;
  QAction* quit_ = nullptr;
  std::unique_ptr<QObject> quitKey_;  // Ctrl+Q while the menu is open
  std::unique_ptr<QObject> clicks_;   // where the icon was last clicked
  std::vector<QAction*> keys_;
  std::optional<std::pair<StatusIcon, double>> drawnIcon_;
  // One icon per state and opacity (the pulse has two), made once: the tray finds its scaled copies
  // of the same icon again in Qt's pixmap cache instead of adding new ones at every change of state.
  std::map<std::pair<StatusIcon, double>, QIcon> icons_;
};

}  // namespace parlet::widgets
