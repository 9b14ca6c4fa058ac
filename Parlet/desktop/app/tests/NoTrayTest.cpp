// Parlet on a desktop that shows no tray icon (stock GNOME has no tray), under an X server of the
// test's own whose tray host is stopped, and then started again while Parlet runs: everything the
// tray menu offers is in Parlet's window, which shows at start and at each new start of Parlet, and
// a tray that comes is used from then on.
#include <QApplication>
#include <QPushButton>
#include <QSystemTrayIcon>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Parlet/desktop/app/tests/EndToEndSupport.h"
#include "Parlet/desktop/widgets/ArchiveWindow.h"
#include "Parlet/desktop/widgets/MenuWindow.h"

namespace parlet::app {
namespace {

using namespace endtoend;

template <class Window>
Window* shownWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* window = dynamic_cast<Window*>(widget); window && window->isVisible()) return window;
  return nullptr;
}

TEST(NoTrayTest, WithoutATrayTheMenusItemsAreInParletsWindowAtEachStart) {
  useOwnPrivateFolder();
  REQUIRE_X_SESSION();
  desktoptest::session()->stopTrayHost();
  ASSERT_TRUE(pumpUntil([] { return !QSystemTrayIcon::isSystemTrayAvailable(); })) << "the tray is still seen";
  auto parlet = std::make_unique<LocalParlet>();
  parlet->start();

  ASSERT_TRUE(pumpUntil([] { return shownWindow<widgets::MenuWindow>() != nullptr; })) << "a start showed nothing";
  widgets::MenuWindow* window = shownWindow<widgets::MenuWindow>();
  std::set<std::string> buttons;
  for (QPushButton* button : window->findChildren<QPushButton*>())
    buttons.insert(button->text().toStdString());
  for (const char* item : {"Copy Last Transcript", "Show Archive\u2026", "Show Welcome\u2026", "Quit Parlet"})
    EXPECT_TRUE(buttons.count(item)) << item;

  // The window's items work: the archive opens.
  for (QPushButton* button : window->findChildren<QPushButton*>())
    if (button->text() == "Show Archive\u2026") button->click();
  ASSERT_TRUE(pumpUntil([] { return shownWindow<widgets::ArchiveWindow>() != nullptr; }));
  shownWindow<widgets::ArchiveWindow>()->close();

  // Closed, it comes back with a new start of Parlet.
  window->close();
  pumpFor(milliseconds(100));
  ASSERT_EQ(shownWindow<widgets::MenuWindow>(), nullptr);
  EXPECT_EQ(parlet->controller().reopen(), "already running: showed its window (this desktop shows no tray icon)");
  EXPECT_TRUE(pumpUntil([] { return shownWindow<widgets::MenuWindow>() != nullptr; }));

  // A tray host that comes while Parlet runs takes Parlet's icon, and a new start points to it.
  std::string whyNot;
  ASSERT_TRUE(desktoptest::session()->startTrayHost(whyNot)) << whyNot;
  EXPECT_TRUE(pumpUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
  EXPECT_EQ(parlet->controller().reopen(), "already running: its pill says so, and its menu is on the blinking tray icon");
  parlet.reset();
}

}  // namespace
}  // namespace parlet::app
