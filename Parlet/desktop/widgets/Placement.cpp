#include "Parlet/desktop/widgets/Placement.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include "Parlet/desktop/OverlayController.h"

namespace parlet::widgets {

void placeAboveThePill(QWidget& window) {
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  const QMargins decoration = window.frameGeometry().size() == window.size()
                                  ? QMargins(0, 30, 0, 0)  // frame not known yet
                                  : QMargins(window.geometry().left() - window.frameGeometry().left(),
                                             window.geometry().top() - window.frameGeometry().top(), 0, 0);
  const Rect frame = frameAboveThePill({double(area.x()), double(area.y()), double(area.width()), double(area.height())},
                                       window.width() + decoration.left(), window.height() + decoration.top());
  window.move(static_cast<int>(frame.x), static_cast<int>(frame.y));
}

}  // namespace parlet::widgets
