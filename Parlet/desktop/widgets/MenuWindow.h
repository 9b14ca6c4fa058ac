// Parlet's menu as a small window, for desktops that show no tray icon (stock GNOME): every item of
// the tray menu, drawn from the same StatusMenuModel and calling the same AppController actions. Top
// to bottom: the header and how to dictate, the model's line with "Try Again", "Accessibility:
// Granted" or "Grant Accessibility…", "Hotkey" with the eight keys, "Launch at Login", then "Copy Last
// Transcript", "Show Archive…", "Show Welcome…" and "Quit Parlet" (Ctrl+Q). Closing it only hides it:
// Parlet runs on, and a new start of Parlet brings it back. GUI thread only.
#pragma once

#include <QWidget>

#include <vector>

#include "Parlet/desktop/AppController.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace parlet::widgets {

class MenuWindow : public QWidget {
 public:
  // `app` must outlive the window, or `detach()` must be called first.
  explicit MenuWindow(AppController& app);
  ~MenuWindow() override;
  // Stops drawing from and calling the controller.
  void detach();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();
  // A button that calls `action` of the controller.
  QPushButton* button(const QString& title, void (AppController::*action)());

  AppController* app_;
  Observable::ObserverId observer_ = 0;
  QLabel* header_ = nullptr;
  QLabel* howTo_ = nullptr;  // the tooltip's text: "Parlet — hold Right Alt to dictate"
  QLabel* modelLine_ = nullptr;
  QLabel* folderLine_ = nullptr;  // the folder notice
  QPushButton* retry_ = nullptr;
  QLabel* granted_ = nullptr;
  QPushButton* grant_ = nullptr;
  QWidget* hotkeyRow_ = nullptr;
  QComboBox* hotkey_ = nullptr;
  QCheckBox* launchAtLogin_ = nullptr;
  QPushButton* copyLast_ = nullptr;
  bool placed_ = false;
};

}  // namespace parlet::widgets
