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
  QColor secondary = primary;
  secondary.setAlphaF(0.65f);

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

  modelLine_ = styledLabel("", 12, QFont::Normal, primary);
  modelLine_->setWordWrap(true);
  modelLine_->setTextFormat(Qt::PlainText);
  column->addWidget(modelLine_);
  retry_ = new QPushButton("Try Again");
  auto* retryRow = new QHBoxLayout;
  retryRow->addWidget(retry_);
  retryRow->addStretch(1);
  column->addLayout(retryRow);
  QObject::connect(retry_, &QPushButton::clicked, this, [this] {
    if (app_) app_->retryModelLoad();
  });

  column->addWidget(divider());
  granted_ = styledLabel("Accessibility: Granted", 13, QFont::Normal, secondary);
  column->addWidget(granted_);
  grant_ = new QPushButton("Grant Accessibility\u2026");
  auto* grantRow = new QHBoxLayout;
  grantRow->addWidget(grant_);
  grantRow->addStretch(1);
  column->addLayout(grantRow);
  QObject::connect(grant_, &QPushButton::clicked, this, [this] {
    if (app_) app_->openAccessibilitySettings();
  });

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
  copyLast_ = new QPushButton("Copy Last Transcript");
  auto* archive = new QPushButton("Show Archive\u2026");
  auto* welcome = new QPushButton("Show Welcome\u2026");
  auto* quit = new QPushButton("Quit Parlet");
  quit->setToolTip("Ctrl+Q");
  actions->addWidget(copyLast_, 0, 0);
  actions->addWidget(archive, 0, 1);
  actions->addWidget(welcome, 1, 0);
  actions->addWidget(quit, 1, 1);
  column->addLayout(actions);
  QObject::connect(copyLast_, &QPushButton::clicked, this, [this] {
    if (app_) app_->copyLastTranscript();
  });
  QObject::connect(archive, &QPushButton::clicked, this, [this] {
    if (app_) app_->showArchive();
  });
  QObject::connect(welcome, &QPushButton::clicked, this, [this] {
    if (app_) app_->reshowOnboarding();
  });
  auto quitParlet = [this] {
    if (app_) app_->quit();
  };
  QObject::connect(quit, &QPushButton::clicked, this, quitParlet);
  QObject::connect(new QShortcut(QKeySequence("Ctrl+Q"), this), &QShortcut::activated, this, quitParlet);

  auto* note = styledLabel("Parlet keeps running when you close this window. Start it again from your "
                           "applications to open it.",
                           11, QFont::Normal, secondary);
  note->setWordWrap(true);
  column->addWidget(note);

  observer_ = app_->menu().observe([this] { refresh(); });
  refresh();
}

MenuWindow::~MenuWindow() { detach(); }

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
  retry_->setVisible(state.modelProblem.has_value());
  retry_->setText(QString::fromStdString(retryTitle(state)));
  retry_->setEnabled(state.retryEnabled);
  granted_->setVisible(state.grantedVisible);
  grant_->setVisible(state.grantVisible);
  hotkeyRow_->setVisible(state.hotkeyVisible);
  if (state.checkedHotkey >= 0) hotkey_->setCurrentIndex(state.checkedHotkey);
  launchAtLogin_->setChecked(state.launchAtLoginChecked);
  copyLast_->setEnabled(state.copyLastEnabled);
}

}  // namespace parlet::widgets
