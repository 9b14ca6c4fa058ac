// The text labels of Parlet's windows: a pixel size, a weight and a text colour, in the desktop's own
// font family (headings too: a second face the desktop does not use would look borrowed); the caller
// sets the alignment and wrapping it needs, and the text format unless the label is plain. The
// fainter text colours come from the primary one. GUI thread only.
//   auto* heading = styledLabel("Archive", 18, QFont::DemiBold, primary);
//   auto* date = plainLabel(when, 11, QFont::Normal, faded(primary, 0.65));
#pragma once

#include <QColor>
#include <QFont>
#include <QString>

class QLabel;

namespace parlet::widgets {

// A new label showing `text` in that font and colour; the caller owns it (or its parent will).
QLabel* styledLabel(const QString& text, int pixelSize, QFont::Weight weight, const QColor& color);
// The same, showing `text` as it is: no markup is read from it (an archived transcript, a search).
QLabel* plainLabel(const QString& text, int pixelSize, QFont::Weight weight, const QColor& color);
// `color` at `opacity` (0…1): the secondary texts are the primary colour at 0.65, the tertiary at 0.45.
QColor faded(QColor color, double opacity);

}  // namespace parlet::widgets
