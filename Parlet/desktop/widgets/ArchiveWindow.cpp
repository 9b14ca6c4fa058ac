#include "Parlet/desktop/widgets/ArchiveWindow.h"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "Parlet/desktop/widgets/ArchiveCard.h"
#include "Parlet/desktop/widgets/Labels.h"
#include "Parlet/desktop/widgets/Symbols.h"

namespace parlet::widgets {
namespace {

QWidget* placeholder(const QString& symbol, int size, const QString& title, QLabel* message, QPushButton* button,
                     const QColor& primary) {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setSpacing(10);
  column->addStretch(1);
  auto* icon = new QLabel;
  icon->setPixmap(symbolPixmap(symbol, size, faded(primary, 0.45), box->devicePixelRatioF()));
  icon->setAlignment(Qt::AlignHCenter);
  column->addWidget(icon);
  auto* heading = plainLabel(title, 14, QFont::DemiBold, faded(primary, 0.65));
  heading->setAlignment(Qt::AlignHCenter);
  column->addWidget(heading);
  message->setAlignment(Qt::AlignHCenter);
  message->setWordWrap(true);
  message->setContentsMargins(40, 0, 40, 0);
  column->addWidget(message);
  if (button) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 4, 0, 0);
    row->addStretch(1);
    row->addWidget(button);
    row->addStretch(1);
    column->addLayout(row);
  }
  column->addStretch(1);
  return box;
}

}  // namespace

ArchiveWindow::ArchiveWindow(ArchiveWindowController* controller, std::unique_ptr<ArchiveViewModel> view)
    : QWidget(nullptr, Qt::Window), controller_(controller), view_(std::move(view)) {
  setWindowTitle("Parlet Archive");
  setMinimumSize(static_cast<int>(ArchiveWindowController::minimumWidth),
                 static_cast<int>(ArchiveWindowController::minimumHeight));
  resize(static_cast<int>(ArchiveWindowController::windowWidth), static_cast<int>(ArchiveWindowController::windowHeight));
  const QColor primary = palette().color(QPalette::WindowText);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(20, 18, 20, 10);
  header->setSpacing(8);
  header->addWidget(plainLabel("Archive", 18, QFont::DemiBold, primary), 0, Qt::AlignBaseline);
  subtitle_ = plainLabel("", 11, QFont::Normal, faded(primary, 0.45));
  header->addWidget(subtitle_, 0, Qt::AlignBaseline);
  header->addStretch(1);
  column->addLayout(header);

  auto* toolbar = new QHBoxLayout;
  toolbar->setContentsMargins(20, 0, 20, 12);
  toolbar->setSpacing(8);
  search_ = new QLineEdit;
  search_->setPlaceholderText("Search");
  search_->setMaximumWidth(240);
  search_->setClearButtonEnabled(true);  // shown while the field holds anything, blanks too
  search_->addAction(QIcon(symbolPixmap("magnifyingglass", 12, faded(primary, 0.65), devicePixelRatioF())),
                     QLineEdit::LeadingPosition);
  QObject::connect(search_, &QLineEdit::textChanged, this,
                   [this](const QString& text) { view_->setQuery(text.toStdString()); });
  toolbar->addWidget(search_);
  toolbar->addStretch(1);
  auto small = [](const QString& title) {
    auto* button = new QPushButton(title);
    QFont font = button->font();
    font.setPixelSize(12);
    button->setFont(font);
    return button;
  };
  cancel_ = small("Cancel");
  delete_ = small("Delete");
  select_ = small("Select");
  clearAll_ = small("Clear All");
  for (auto* button : {cancel_, delete_, select_, clearAll_}) toolbar->addWidget(button);
  QObject::connect(cancel_, &QPushButton::clicked, this, [this] { view_->exitSelectionMode(); });
  QObject::connect(delete_, &QPushButton::clicked, this, [this] { confirmDeleteSelected(); });
  QObject::connect(select_, &QPushButton::clicked, this, [this] { view_->enterSelectionMode(); });
  QObject::connect(clearAll_, &QPushButton::clicked, this, [this] { confirmClear(); });
  column->addLayout(toolbar);

  auto* divider = new QFrame;
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Plain);
  divider->setStyleSheet("color: rgba(128,128,128,0.3);");
  column->addWidget(divider);

  content_ = new QStackedWidget;
  auto* emptyMessage = plainLabel("Each successful dictation will be saved here so you can copy it again.", 11,
                                 QFont::Normal, faded(primary, 0.45));
  content_->addWidget(placeholder("tray", 36, "No transcripts yet", emptyMessage, nullptr, primary));
  noMatch_ = plainLabel("", 11, QFont::Normal, faded(primary, 0.45));
  auto* clearSearch = small("Clear search");
  QObject::connect(clearSearch, &QPushButton::clicked, this, [this] { search_->clear(); });
  content_->addWidget(placeholder("magnifyingglass", 30, "No matches", noMatch_, clearSearch, primary));
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* listBox = new QWidget;
  list_ = new QVBoxLayout(listBox);
  list_->setContentsMargins(16, 16, 16, 16);
  list_->setSpacing(10);
  list_->addStretch(1);
  scroll->setWidget(listBox);
  content_->addWidget(scroll);
  column->addWidget(content_, 1);

  auto* find = new QShortcut(QKeySequence::Find, this);
  QObject::connect(find, &QShortcut::activated, this, [this] { search_->setFocus(); });

  observer_ = view_->observe([this] { refresh(); });
  refresh();
}

ArchiveWindow::~ArchiveWindow() { view_->removeObserver(observer_); }

void ArchiveWindow::closeEvent(QCloseEvent* event) {
  event->accept();
  if (auto* controller = controller_) {
    controller_ = nullptr;
    controller->windowWillClose();
  }
}

namespace {

// Asks before a deletion that cannot be undone; whether the user chose `action`. Cancel is the
// default, so Return keeps the transcripts. A title bar centres the title between its buttons, and
// the window manager cuts a title that finds no room there: the box is made as wide as its title in
// bold with room for buttons on both sides.
bool confirmDeletion(QWidget* parent, const QString& title, const QString& message, const QString& action) {
  QMessageBox box(QMessageBox::Warning, title, title, QMessageBox::NoButton, parent);
  box.setInformativeText(message);
  QPushButton* cancel = box.addButton(QMessageBox::Cancel);
  QPushButton* confirm = box.addButton(action, QMessageBox::DestructiveRole);
  box.setDefaultButton(cancel);
  constexpr int buttonsRoom = 100;  // a title bar's buttons on one side, with their margins
  QFont bold = box.font();
  bold.setBold(true);
  const int width = QFontMetrics(bold).horizontalAdvance(title) + 2 * buttonsRoom;
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                  grid->columnCount());
  box.exec();
  return box.clickedButton() == confirm;
}

}  // namespace

void ArchiveWindow::confirmClear() {
  view_->requestClear();
  view_->answerClear(
      confirmDeletion(this, "Clear all transcripts?", "This removes every saved transcript. It can't be undone.", "Clear"));
}

void ArchiveWindow::confirmDeleteSelected() {
  view_->requestDeleteSelected();
  if (!view_->confirmingDeleteSelected()) return;
  view_->answerDeleteSelected(
      confirmDeletion(this, QString::fromStdString(view_->deleteSelectedTitle()), "This can't be undone.", "Delete"));
}

void ArchiveWindow::refresh() {
  subtitle_->setText(QString::fromStdString(view_->subtitle()));
  if (search_->text().toStdString() != view_->query()) search_->setText(QString::fromStdString(view_->query()));
  search_->setEnabled(view_->searchEnabled());
  auto* dim = new QGraphicsOpacityEffect(search_);
  dim->setOpacity(view_->searchEnabled() ? 1.0 : 0.5);
  search_->setGraphicsEffect(dim);

  const auto toolbar = view_->toolbar();
  cancel_->setVisible(toolbar == ArchiveViewModel::Toolbar::selecting);
  delete_->setVisible(toolbar == ArchiveViewModel::Toolbar::selecting);
  delete_->setText(QString::fromStdString(view_->deleteButtonTitle()));
  delete_->setEnabled(view_->deleteButtonEnabled());
  select_->setVisible(toolbar == ArchiveViewModel::Toolbar::normal);
  clearAll_->setVisible(toolbar == ArchiveViewModel::Toolbar::normal);

  switch (view_->content()) {
    case ArchiveViewModel::Content::empty: content_->setCurrentIndex(0); break;
    case ArchiveViewModel::Content::noMatch:
      noMatch_->setText(QString::fromStdString(view_->noMatchText()));
      content_->setCurrentIndex(1);
      break;
    case ArchiveViewModel::Content::list: content_->setCurrentIndex(2); break;
  }
  rebuildCards(view_->filteredEntries());
}

void ArchiveWindow::rebuildCards(const std::vector<TranscriptArchive::Entry>& entries) {
  std::vector<TranscriptArchive::UUID> ids;
  for (const auto& entry : entries) ids.push_back(entry.id);
  if (ids == shownIds_) {
    for (auto& [id, card] : cards_) card->refresh();
    return;
  }
  for (auto& [id, card] : cards_) delete card;
  cards_.clear();
  shownIds_ = ids;
  int index = 0;
  for (const auto& entry : entries) {
    auto* card = new ArchiveCard(*view_, entry);
    list_->insertWidget(index++, card);
    cards_[entry.id] = card;
  }
}

}  // namespace parlet::widgets
