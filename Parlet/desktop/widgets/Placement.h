// Where Parlet's own windows open: on the screen under the pointer, as the pill shows, and above the
// pill so that it never covers their lower edge. GUI thread only.
#pragma once

class QWidget;

namespace parlet::widgets {

// Moves the top-level `window`, shown or about to be, to that place; its frame is counted once the
// window manager has given it one (else a usual title bar is assumed).
void placeAboveThePill(QWidget& window);

}  // namespace parlet::widgets
