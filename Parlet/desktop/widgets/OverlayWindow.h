// The pill's panel: a frameless, translucent, always-on-top tool window of 260 × 64 that never takes
// the focus and lets every click through, drawn from an OverlayModel. No window manager handles it
// (on X11 it is override-redirect): mapping it never disturbs one (a window switch under way), and
// its place is the one it is given. The window is mapped while the
// pill shows and unmapped once it has faded, so nothing of it stays on the screen or in the way of
// clicks. Showing slides it up 18 points while it fades in and grows from 94 %; a new state, notice
// or lock cross-fades in 0.2 s; the bars and dots animate only while shown. Without a compositing
// manager (`setCompositing`) a translucent window's clear parts show black: the window is then cut
// to the capsule's shape and the pill is drawn opaque, without shadow, appearing and going at once.
// GUI thread only.
#pragma once

#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <optional>

class QPainter;

#include "Parlet/desktop/OverlayController.h"

namespace parlet::widgets {

class OverlayWindow : public QWidget {
 public:
  explicit OverlayWindow(QWidget* parent = nullptr);
  ~OverlayWindow() override;

  // Draws `model` from now on (it must outlive this window or be detached with nullptr).
  void setModel(OverlayModel* model);
  // Whether a compositing manager runs, asked each time the pill appears; default: always.
  void setCompositing(std::function<bool()> compositing) { compositing_ = std::move(compositing); }
  // Where the window with the keyboard focus is, in Qt's coordinates; nothing when no window has it.
  void setFocusedWindow(std::function<std::optional<QRect>()> frame) { focusedWindow_ = std::move(frame); }
  // Moves the panel to the screen that shows most of the focused window, or when none does to the
  // one under the pointer (the primary screen when none is).
  void placeOnActiveScreen();
  // Draws at time `t` (seconds) and without the show animation: for still renders.
  void freezeAt(double t);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void fitWidth();
  void moveToPlace();
  void modelChanged();
  // Maps the window while the pill shows (or fades), unmaps it once it has gone.
  void followVisibility();
  // Without a compositor: cuts the window to the capsule; with one: the whole window.
  void updateShape();
  double now() const;
  double capsuleWidth(const PillContent& content) const;
  QRectF capsuleRect() const;  // where the capsule is drawn when fully shown
  void drawContent(QPainter& p, const PillContent& content, const QRectF& capsule, double t, double opacity) const;

  OverlayModel* model_ = nullptr;
  Observable::ObserverId observer_ = 0;
  QTimer frames_;
  QVariantAnimation appearance_;
  double shown_ = 0;  // 0 hidden … 1 shown
  // A change of icon or label fades from the previous content to the current one in 0.2 s.
  QVariantAnimation contentFade_;
  PillContent current_, previous_;
  double fade_ = 1;  // 0 previous … 1 current
  std::optional<double> frozenTime_;
  std::function<bool()> compositing_;
  std::function<std::optional<QRect>()> focusedWindow_;
  bool opaque_ = false;  // no compositor when the pill last appeared
  std::optional<QRect> area_;  // the available area of the screen it was placed on
};

}  // namespace parlet::widgets
