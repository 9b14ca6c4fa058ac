// One card of the archive window: the entry's date, a trash button (while the pointer is over the
// card, or its text was just copied), the copy button, and the whole text, selectable; in selection
// mode a mark on the left, and a click anywhere on the card toggles the entry. Drawn from the
// window's ArchiveViewModel, which must outlive it; `refresh()` draws it again from there. GUI thread
// only.
#pragma once

#include <QFrame>

#include "Parlet/desktop/ArchiveViewModel.h"

class QLabel;
class QPushButton;
class QTextEdit;
class QToolButton;

namespace parlet::widgets {

class ArchiveCard : public QFrame {
 public:
  ArchiveCard(ArchiveViewModel& view, TranscriptArchive::Entry entry);
  void refresh();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  ArchiveViewModel& view_;
  TranscriptArchive::Entry entry_;
  bool hovering_ = false;
  bool selected_ = false;
  QLabel* mark_ = nullptr;
  QToolButton* trash_ = nullptr;
  QPushButton* copy_ = nullptr;
  QTextEdit* text_ = nullptr;
};

}  // namespace parlet::widgets
