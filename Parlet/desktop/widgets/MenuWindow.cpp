#include "Parlet/desktop/widgets/MenuWindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include "Parlet/desktop/widgets/Labels.h"
#include "Parlet/desktop/widgets/Placement.h"
#include "Parlet/desktop/widgets/Symbols.h"

namespace parlet::widgets {
namespace {

// `widget` at the start of a row of its own.
QHBoxLayout* leftAligned(QWidget* widget) {
  auto* row = new QHBoxLayout;
  row->addWidget(widget);
  row->addStretch(1);
  return row;
}

QFrame* divider() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setStyleSheet("color: rgba(128,128,128,0.3);");
  return line;
}

}  // namespace

MenuWindow::MenuWindow(AppController& app)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint),
      app_(&app) {
  setWindowTitle("Parlet");
  setMinimumWidth(340);
  const QColor primary = palette().color(QPalette::WindowText);
  const QColor secondary = faded(primary, 0.65);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 18, 20, 16);
  column->setSpacing(10);

  auto* top = new QHBoxLayout;
  top->setSpacing(12);
  auto* icon = new QLabel;
  icon->setPixmap(applicationIcon().pixmap(40, 40));
  top->addWidget(icon, 0, Qt::AlignTop);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  header_ = styledLabel("Parlet", 16, QFont::DemiBold, primary);
  howTo_ = styledLabel("", 12, QFont::Normal, secondary);
  howTo_->setWordWrap(true);
  titles->addWidget(header_);
  titles->addWidget(howTo_);
  top->addLayout(titles, 1);
  column->addLayout(top);

  folderLine_ = styledLabel("", 12, QFont::Normal, primary);
  folderLine_->setWordWrap(true);
  folderLine_->setTextFormat(Qt::PlainText);
  folderLine_->setTextInteractionFlags(Qt::TextSelectableByMouse);  // its command can be copied
  column->addWidget(folderLine_);
  modelLine_ = styledLabel("", 12, QFont::Normal, primary);
  modelLine_->setWordWrap(true);
  modelLine_->setTextFormat(Qt::PlainText);
  column->addWidget(modelLine_);
  retry_ = button("Try Again", &AppController::retryModelLoad);
  column->addLayout(leftAligned(retry_));

  column->addWidget(divider());
  granted_ = styledLabel("Accessibility: Granted", 13, QFont::Normal, secondary);
  column->addWidget(granted_);
  grant_ = button("Grant Accessibility\u2026", &AppController::openAccessibilitySettings);
  column->addLayout(leftAligned(grant_));

  hotkeyRow_ = new QWidget;
  auto* hotkeyLayout = new QHBoxLayout(hotkeyRow_);
  hotkeyLayout->setContentsMargins(0, 0, 0, 0);
  hotkeyLayout->addWidget(styledLabel("Hotkey", 13, QFont::Normal, primary));
  hotkey_ = new QComboBox;
  for (const HotkeyManager::Key& key : HotkeyManager::presets) hotkey_->addItem(QString::fromStdString(key.title));
  hotkeyLayout->addWidget(hotkey_, 1);
  column->addWidget(hotkeyRow_);
  QObject::connect(hotkey_, &QComboBox::activated, this, [this](int row) {
    if (app_) app_->selectHotkey(row);
  });

  launchAtLogin_ = new QCheckBox("Launch at Login");
  column->addWidget(launchAtLogin_);
  QObject::connect(launchAtLogin_, &QCheckBox::clicked, this, [this] {
    if (app_) app_->toggleLaunchAtLogin();  // the check mark then shows the real status
  });

  column->addWidget(divider());
  auto* actions = new QGridLayout;
  actions->setHorizontalSpacing(8);
  actions->setVerticalSpacing(8);
  copyLast_ = button("Copy Last Transcript", &AppController::copyLastTranscript);
  QPushButton* quit = button("Quit Parlet", &AppController::quit);
  quit->setToolTip("Ctrl+Q");
  actions->addWidget(copyLast_, 0, 0);
  actions->addWidget(button("Show Archive\u2026", &AppController::showArchive), 0, 1);
  actions->addWidget(button("Show Welcome\u2026", &AppController::reshowOnboarding), 1, 0);
  actions->addWidget(quit, 1, 1);
  column->addLayout(actions);
  QObject::connect(new QShortcut(QKeySequence("Ctrl+Q"), this), &QShortcut::activated, quit, &QPushButton::click);

  auto* note = styledLabel("Parlet keeps running when you close this window. Start it again from your "
                           "applications to open it.",
                           11, QFont::Normal, secondary);
  note->setWordWrap(true);
  column->addWidget(note);

  observer_ = app_->menu().observe([this] { refresh(); });
  refresh();
}

MenuWindow::~MenuWindow() { detach(); }

QPushButton* MenuWindow::button(const QString& title, void (AppController::*action)()) {
  auto* button = new QPushButton(title);
  QObject::connect(button, &QPushButton::clicked, this, [this, action] {
    if (app_) (app_->*action)();
  });
  return button;
}

void MenuWindow::detach() {
  if (app_) app_->menu().removeObserver(observer_);
  app_ = nullptr;
}

void MenuWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (placed_) return;
  placed_ = true;
  adjustSize();
  placeAboveThePill(*this);
}

void MenuWindow::refresh() {
  if (!app_) return;
  const StatusMenu& state = app_->menu().get();
  header_->setText(QString::fromStdString(state.header));
  howTo_->setText(QString::fromStdString(state.tooltip));
  const QString line = QString::fromStdString(modelLine(state));
  modelLine_->setText(line);
  modelLine_->setVisible(!line.isEmpty());
  folderLine_->setText(QString::fromStdString(state.folderNotice.value_or("")));
  folderLine_->setVisible(state.folderNotice.has_value());
  retry_->setVisible(state.modelProblem.has_value());
  retry_->setText(QString::fromStdString(retryTitle(state)));
  retry_->setEnabled(state.retryEnabled);
  granted_->setVisible(state.grantedVisible);
  grant_->setVisible(state.grantVisible);
  hotkeyRow_->setVisible(state.hotkeyVisible);
  if (state.checkedHotkey >= 0) hotkey_->setCurrentIndex(state.checkedHotkey);
  launchAtLogin_->setChecked(state.launchAtLoginChecked);
  copyLast_->setEnabled(state.copyLastEnabled);
  // A line that came or grew since the window was shown gets its height, rather than being cut.
  if (isVisible() && height() < sizeHint().height()) adjustSize();
}

}  // namespace parlet::widgets
