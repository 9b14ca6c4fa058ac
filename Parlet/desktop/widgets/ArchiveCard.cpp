#include "Parlet/desktop/widgets/ArchiveCard.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "Parlet/desktop/widgets/Labels.h"
#include "Parlet/desktop/widgets/Symbols.h"

namespace parlet::widgets {
namespace {

// Medium date and short time in the user's locale: "Dec 10, 2026, 5:03 AM".
QString formatDate(TranscriptArchive::Clock::time_point date) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
  const QLocale locale;
  return locale.toString(local.date(), "MMM d, yyyy") + ", " + locale.toString(local.time(), QLocale::ShortFormat);
}

// An entry's text: selectable, wrapped at word boundaries, and anywhere inside a word longer than
// the line (a URL), so the card never needs more width than it is given. Its height follows the
// width it gets.
class CardText : public QTextEdit {
 public:
  CardText(const QString& text, int pixelSize, const QColor& color) {
    setReadOnly(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setContextMenuPolicy(Qt::NoContextMenu);
    viewport()->setAutoFillBackground(false);
    setStyleSheet("QTextEdit { background: transparent; }");
    QFont f = font();
    f.setPixelSize(pixelSize);
    setFont(f);
    QPalette p = palette();
    p.setColor(QPalette::Text, color);
    setPalette(p);
    document()->setDocumentMargin(0);
    setPlainText(text);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setMinimumWidth(40);
    fitHeight(width());
  }
  QSize sizeHint() const override { return {200, height()}; }
  QSize minimumSizeHint() const override { return {40, height()}; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QTextEdit::resizeEvent(event);
    fitHeight(viewport()->width());
  }
  // Wheel turns scroll the list, not this box.
  void wheelEvent(QWheelEvent* event) override { event->ignore(); }

 private:
  void fitHeight(int width) {
    document()->setTextWidth(std::max(width, 1));
    const int h = static_cast<int>(std::ceil(document()->size().height()));
    if (h != height()) setFixedHeight(h);
  }
};

}  // namespace

ArchiveCard::ArchiveCard(ArchiveViewModel& view, TranscriptArchive::Entry entry) : view_(view), entry_(std::move(entry)) {
  setAttribute(Qt::WA_Hover);
  const QColor primary = palette().color(QPalette::WindowText);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(12);
  mark_ = new QLabel;
  mark_->setFixedSize(18, 19);
  mark_->setContentsMargins(0, 1, 0, 0);
  row->addWidget(mark_, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout;
  column->setSpacing(8);
  auto* top = new QHBoxLayout;
  top->addWidget(plainLabel(formatDate(entry_.date), 11, QFont::Normal, faded(primary, 0.65)));
  top->addStretch(1);
  trash_ = new QToolButton;
  trash_->setAutoRaise(true);
  trash_->setIcon(QIcon(symbolPixmap("trash", 14, primary, devicePixelRatioF())));
  trash_->setToolTip("Delete");
  QObject::connect(trash_, &QToolButton::clicked, this, [this] { view_.remove(entry_); });
  top->addWidget(trash_);
  copy_ = new QPushButton;
  QObject::connect(copy_, &QPushButton::clicked, this, [this] { view_.copy(entry_); });
  top->addWidget(copy_);
  column->addLayout(top);
  text_ = new CardText(QString::fromStdString(entry_.text), 13, primary);
  column->addWidget(text_);
  row->addLayout(column, 1);
  refresh();
}

void ArchiveCard::refresh() {
  const auto card = view_.card(entry_, hovering_);
  const QColor primary = palette().color(QPalette::WindowText);
  selected_ = view_.selected().count(entry_.id) > 0;
  mark_->setVisible(card.showsSelectionMark);
  if (card.showsSelectionMark)
    mark_->setPixmap(selected_ ? symbolPixmap("checkmark.circle.fill", 18, palette().color(QPalette::Highlight), devicePixelRatioF())
                               : symbolPixmap("circle", 18, faded(primary, 0.65), devicePixelRatioF()));
  trash_->setVisible(card.showsTrash);
  // Keep the place of the trash button while hidden, so the copy button does not move.
  QSizePolicy policy = trash_->sizePolicy();
  policy.setRetainSizeWhenHidden(card.showsCopy);
  trash_->setSizePolicy(policy);
  copy_->setVisible(card.showsCopy);
  copy_->setText(QString::fromStdString(card.copyTitle));
  copy_->setIcon(QIcon(symbolPixmap(card.copyTitle == "Copied" ? "checkmark" : "doc.on.doc", 12, primary, devicePixelRatioF())));
  setCursor(card.showsSelectionMark ? Qt::PointingHandCursor : Qt::ArrowCursor);
  // While selecting, a click on the text toggles the card like a click anywhere else on it.
  text_->setAttribute(Qt::WA_TransparentForMouseEvents, card.showsSelectionMark);
  text_->viewport()->setAttribute(Qt::WA_TransparentForMouseEvents, card.showsSelectionMark);
  text_->viewport()->setCursor(card.showsSelectionMark ? Qt::PointingHandCursor : Qt::IBeamCursor);
  update();
}

void ArchiveCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor accent = palette().color(QPalette::Highlight);
  const QColor gray(128, 128, 128);
  p.setBrush(selected_ ? faded(accent, 0.1) : faded(gray, 0.08));
  p.setPen(QPen(selected_ ? faded(accent, 0.4) : faded(gray, 0.18), 1));
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}

void ArchiveCard::enterEvent(QEnterEvent*) {
  hovering_ = true;
  refresh();
}

void ArchiveCard::leaveEvent(QEvent*) {
  hovering_ = false;
  refresh();
}

void ArchiveCard::mouseReleaseEvent(QMouseEvent* event) {
  if (view_.selectionMode()) view_.toggleSelection(entry_.id);
  QFrame::mouseReleaseEvent(event);
}

}  // namespace parlet::widgets
