#include "Parlet/desktop/widgets/Labels.h"

#include <QLabel>
#include <QPalette>

namespace parlet::widgets {

QLabel* styledLabel(const QString& text, int pixelSize, QFont::Weight weight, const QColor& color) {
  auto* l = new QLabel(text);
  QFont font = l->font();
  font.setPixelSize(pixelSize);
  font.setWeight(weight);
  l->setFont(font);
  QPalette palette = l->palette();
  palette.setColor(QPalette::WindowText, color);
  l->setPalette(palette);
  return l;
}

QLabel* plainLabel(const QString& text, int pixelSize, QFont::Weight weight, const QColor& color) {
  auto* l = styledLabel(text, pixelSize, weight, color);
  l->setTextFormat(Qt::PlainText);
  return l;
}

QColor faded(QColor color, double opacity) {
  color.setAlphaF(static_cast<float>(opacity));
  return color;
}

}  // namespace parlet::widgets
