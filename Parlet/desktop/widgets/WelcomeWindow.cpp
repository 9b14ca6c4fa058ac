#include "Parlet/desktop/widgets/WelcomeWindow.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include "Parlet/desktop/PermissionText.h"
#include "Parlet/desktop/widgets/Labels.h"
#include "Parlet/desktop/widgets/Placement.h"
#include "Parlet/desktop/widgets/Symbols.h"

namespace parlet::widgets {

QString welcomeHtml(const std::string& text) {
  QString out;
  for (const TextRun& run : boldRuns(text)) {
    const QString escaped = QString::fromStdString(keepPathsTogether(run.text)).toHtmlEscaped();
    out += run.bold ? "<b>" + escaped + "</b>" : escaped;
  }
  return out;
}

namespace {

QLabel* label(const QString& text, int pixelSize, QFont::Weight weight, const QColor& color) {
  auto* l = styledLabel(text, pixelSize, weight, color);
  l->setAlignment(Qt::AlignHCenter);
  l->setWordWrap(true);
  l->setTextFormat(Qt::RichText);
  return l;
}

class PageDots : public QWidget {
 public:
  PageDots(int count, int current, QColor color) : count_(count), current_(current), color_(color) {
    setFixedSize(count * 6 + (count - 1) * 6, 6);
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    for (int i = 0; i < count_; ++i) {
      QColor c = color_;
      c.setAlphaF(i == current_ ? 0.7f : 0.18f);
      p.setBrush(c);
      p.drawEllipse(QRectF(i * 12.0, 0, 6, 6));
    }
  }

 private:
  int count_, current_;
  QColor color_;
};

// The card's colours, from the window's palette.
struct CardColors {
  explicit CardColors(const QPalette& palette)
      : primary(palette.color(QPalette::WindowText)),
        secondary(faded(primary, 0.65)),
        tertiary(faded(primary, 0.45)),
        accent(palette.color(QPalette::Highlight)) {}
  QColor primary, secondary, tertiary, accent;
};

// The page's symbol, centred; the arrow that points to the tray comes with the tray's pencil beside it.
QHBoxLayout* symbolRow(const OnboardingCard& card, int page, const CardColors& colors, qreal ratio) {
  auto* symbols = new QHBoxLayout;
  symbols->setSpacing(12);
  symbols->addStretch(1);
  const int size = card.symbol == "arrow.up" ? 28 : page == 1 ? 44 : 48;
  auto* icon = new QLabel;
  icon->setPixmap(
      symbolPixmap(QString::fromStdString(card.symbol), size, card.accentSymbol ? colors.accent : colors.primary, ratio));
  symbols->addWidget(icon);
  if (card.symbol == "arrow.up") {
    auto* pencil = new QLabel;
    pencil->setPixmap(symbolPixmap("pencil.tip", 36, colors.primary, ratio));
    symbols->addWidget(pencil);
  }
  symbols->addStretch(1);
  return symbols;
}

// Title, then the subtitle and the body where the page has them.
void addTexts(QVBoxLayout& stack, const OnboardingCard& card, int page, const CardColors& colors) {
  stack.addWidget(label(welcomeHtml(card.title), page == 0 ? 24 : 22, QFont::DemiBold, colors.primary));
  if (!card.subtitle.empty()) {
    auto* subtitle = label(welcomeHtml(card.subtitle), 14, QFont::Normal, colors.secondary);
    subtitle->setContentsMargins(0, 0, 0, 6);
    stack.addWidget(subtitle);
  }
  if (!card.body.empty()) {
    auto* body = label(welcomeHtml(card.body), 13, QFont::Normal, colors.secondary);
    body->setContentsMargins(8, 0, 8, 0);
    stack.addWidget(body);
  }
}

// The commands as they are to be typed: monospace, selectable, wrapped to the box. The box takes the
// height the page leaves, down to a few lines, and scrolls: a longer message above it must not push
// it under the buttons.
QPlainTextEdit* stepsBox(const std::string& text) {
  auto* steps = new QPlainTextEdit(QString::fromStdString(text));
  steps->setReadOnly(true);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(11);
  steps->setFont(mono);
  steps->setMinimumHeight(48);
  steps->setMaximumHeight(96);
  steps->setStyleSheet(
      "QPlainTextEdit { background: rgba(128,128,128,0.08); border: 1px solid rgba(128,128,128,0.2);"
      " border-radius: 6px; padding: 4px; }");
  return steps;
}

// One line per bullet, each after a small dot.
QVBoxLayout* bulletList(const std::vector<std::string>& texts, int page, const CardColors& colors, qreal ratio) {
  auto* bullets = new QVBoxLayout;
  bullets->setSpacing(page == 0 ? 10 : 8);
  bullets->setContentsMargins(16, 0, 16, 0);
  for (const auto& text : texts) {
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    auto* dot = new QLabel;
    dot->setPixmap(symbolPixmap("circle.fill", 5, colors.secondary, ratio));
    dot->setAlignment(Qt::AlignTop);
    dot->setContentsMargins(0, 6, 0, 0);
    row->addWidget(dot, 0, Qt::AlignTop);
    auto* line = label(welcomeHtml(text), 13, QFont::Normal, colors.primary);
    line->setAlignment(Qt::AlignLeft);
    row->addWidget(line, 1);
    bullets->addLayout(row);
  }
  return bullets;
}

}  // namespace

WelcomeWindow::WelcomeWindow(OnboardingController& controller)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint),
      controller_(&controller) {
  setWindowTitle("Welcome to Parlet");
  setFixedSize(static_cast<int>(OnboardingController::windowWidth), static_cast<int>(OnboardingController::windowHeight));
  setAutoFillBackground(true);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  page_ = new QWidget;
  auto* pageLayout = new QVBoxLayout(page_);
  pageLayout->setContentsMargins(28, 28, 28, 28);
  column->addWidget(page_, 1);
  auto* divider = new QFrame;
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Plain);
  divider->setStyleSheet("color: rgba(128,128,128,0.3);");
  column->addWidget(divider);

  auto* footer = new QHBoxLayout;
  footer->setContentsMargins(20, 14, 20, 14);
  footer->setSpacing(8);  // not the column's 0, which would make Back and Next touch
  dots_ = new QWidget;
  dots_->setLayout(new QHBoxLayout);
  dots_->layout()->setContentsMargins(0, 0, 0, 0);
  footer->addWidget(dots_);
  footer->addStretch(1);
  back_ = new QPushButton("Back");
  main_ = new QPushButton("Next");
  main_->setDefault(true);
  footer->addWidget(back_);
  footer->addWidget(main_);
  column->addLayout(footer);

  QObject::connect(back_, &QPushButton::clicked, this, [this] {
    if (controller_) controller_->back();
  });
  QObject::connect(main_, &QPushButton::clicked, this, [this] {
    if (controller_) controller_->next();
  });
  // Left Arrow goes back, Return goes on, wherever the focus is (the try-it box keeps its arrows).
  auto* backKey = new QShortcut(QKeySequence(Qt::Key_Left), this);
  QObject::connect(backKey, &QShortcut::activated, this, [this] {
    if (controller_ && !(editor_ && editor_->hasFocus())) controller_->back();
  });
  for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* nextKey = new QShortcut(QKeySequence(key), this);
    QObject::connect(nextKey, &QShortcut::activated, this, [this] {
      if (controller_ && !(editor_ && editor_->hasFocus())) controller_->next();
    });
  }

  observer_ = controller_->model().observe([this] { refresh(); });
  refresh();
}

WelcomeWindow::~WelcomeWindow() { detach(); }

void WelcomeWindow::detach() {
  if (controller_) controller_->model().removeObserver(observer_);
  controller_ = nullptr;
}

void WelcomeWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (placed_) return;
  placed_ = true;
  placeAboveThePill(*this);  // the pill never covers the footer
}

void WelcomeWindow::closeEvent(QCloseEvent* event) {
  event->accept();
  if (auto* controller = controller_) {
    detach();
    controller->windowWillClose();
  }
}

void WelcomeWindow::refresh() {
  if (!controller_) return;
  const OnboardingModel& model = controller_->model();
  if (inputsOf(model) != built_) buildCard();
  // The download moves in place: rebuilding the card would disturb what the user types in the box.
  if (progressBar_ && progressLabel_) {
    const OnboardingCard card = controller_->card();
    if (card.progress) {
      progressBar_->setValue(static_cast<int>(*card.progress * 1000));
      progressLabel_->setText(welcomeHtml(card.progressText));
    }
  }

  delete dots_->layout()->takeAt(0);
  for (QWidget* old : dots_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) delete old;
  dots_->layout()->addWidget(new PageDots(OnboardingController::pageCount, model.page(), palette().color(QPalette::WindowText)));
  back_->setVisible(controller_->backVisible());
  main_->setText(QString::fromStdString(controller_->mainButtonTitle()));
  main_->setEnabled(controller_->mainButtonEnabled());
}

WelcomeWindow::CardInputs WelcomeWindow::inputsOf(const OnboardingModel& model) {
  return {.page = model.page(),
          .granted = model.accessibilityGranted(),
          .hotkeyTitle = model.hotkeyTitle(),
          .problem = model.modelProblem(),
          .downloading = model.modelDownload().has_value(),
          .ready = model.modelReady(),
          .permissionReason = model.permissionReason(),
          .checkedAgain = model.checkedAgain()};
}

void WelcomeWindow::buildCard() {
  const OnboardingModel& model = controller_->model();
  const bool enteringTryIt = model.page() == 2 && built_.page != 2;
  built_ = inputsOf(model);

  const bool editorHadFocus = editor_ && editor_->hasFocus();
  delete card_;
  editor_ = nullptr;
  progressBar_ = nullptr;
  progressLabel_ = nullptr;
  card_ = new QWidget;
  page_->layout()->addWidget(card_);
  const OnboardingCard card = controller_->card();
  const CardColors colors(palette());

  auto* stack = new QVBoxLayout(card_);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(model.page() >= 2 ? 14 : 16);
  stack->addStretch(1);
  if (!card.symbol.empty()) stack->addLayout(symbolRow(card, model.page(), colors, devicePixelRatioF()));
  addTexts(*stack, card, model.page(), colors);
  if (!card.steps.empty()) stack->addWidget(stepsBox(card.steps));
  if (card.actionButton) addActions(*stack, card);
  if (card.showsEditor) addEditor(*stack);
  if (!card.bullets.empty()) stack->addLayout(bulletList(card.bullets, model.page(), colors, devicePixelRatioF()));
  if (card.progress) addProgress(*stack, card, colors.secondary);
  if (!card.footnote.empty()) stack->addWidget(label(welcomeHtml(card.footnote), 11, QFont::Normal, colors.tertiary));
  stack->addStretch(1);

  if (editorHadFocus && editor_) {
    editor_->setFocus();
    editor_->moveCursor(QTextCursor::End);
  }
  if (enteringTryIt && editor_) {
    // The box takes the focus, so that a dictation pastes into it; then the key is armed.
    editor_->setFocus();
    QTimer::singleShot(0, card_, [this] {
      if (controller_) controller_->armHotkey();
    });
  }
}

// "Copy Steps" beside the steps, then the button that asks for the permission.
void WelcomeWindow::addActions(QVBoxLayout& stack, const OnboardingCard& card) {
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  if (!card.steps.empty()) {
    auto* copy = new QPushButton("Copy Steps");
    copy->setMinimumHeight(30);
    const QString steps = QString::fromStdString(card.steps);
    QObject::connect(copy, &QPushButton::clicked, card_, [copy, steps] {
      QGuiApplication::clipboard()->setText(steps);
      copy->setText("Copied");
    });
    row->addWidget(copy);
  }
  auto* grant = new QPushButton(QString::fromStdString(*card.actionButton));
  grant->setMinimumHeight(30);
  QObject::connect(grant, &QPushButton::clicked, card_, [this] {
    if (controller_) controller_->grant();
  });
  row->addWidget(grant);
  row->addStretch(1);
  stack.addLayout(row);
}

// The try-it box, holding what the user typed or dictated before the card was rebuilt.
void WelcomeWindow::addEditor(QVBoxLayout& stack) {
  editor_ = new QPlainTextEdit;
  editor_->setPlainText(QString::fromStdString(controller_->model().testField()));
  QFont font = editor_->font();
  font.setPixelSize(14);
  editor_->setFont(font);
  editor_->setFixedHeight(110);
  editor_->setStyleSheet(
      "QPlainTextEdit { background: rgba(128,128,128,0.08); border: 1px solid rgba(128,128,128,0.2);"
      " border-radius: 8px; padding: 8px; }");
  QObject::connect(editor_, &QPlainTextEdit::textChanged, editor_, [this] {
    if (controller_ && editor_) controller_->model().setTestField(editor_->toPlainText().toStdString());
  });
  stack.addWidget(editor_);
}

// The model download's line and bar; refresh() moves them in place.
void WelcomeWindow::addProgress(QVBoxLayout& stack, const OnboardingCard& card, const QColor& color) {
  progressLabel_ = label(welcomeHtml(card.progressText), 12, QFont::Normal, color);
  stack.addWidget(progressLabel_);
  progressBar_ = new QProgressBar;
  progressBar_->setRange(0, 1000);
  progressBar_->setTextVisible(false);
  progressBar_->setFixedHeight(6);
  progressBar_->setValue(static_cast<int>(*card.progress * 1000));
  stack.addWidget(progressBar_);
}

}  // namespace parlet::widgets
