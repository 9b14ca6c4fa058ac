// The welcome window: 480 × 380, titled "Welcome to Parlet", closable but neither resizable nor
// minimisable; the current page's card above a divider (the permission page with the steps that
// grant it and "Copy Steps", the try-it page with the model download's progress while it runs), and
// a footer of page dots, "Back" (Left Arrow) and the main button (Return); every text in the
// desktop's own font family. Drawn from an OnboardingController, which it reports its closing to.
// GUI thread only.
#pragma once

#include <QWidget>

#include <optional>
#include <string>

#include "Parlet/desktop/OnboardingController.h"

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace parlet::widgets {

// A page text with **bold** marks as the window's rich text: escaped, bold runs in <b>, and paths
// kept whole when lines wrap.
QString welcomeHtml(const std::string& text);

class WelcomeWindow : public QWidget {
 public:
  // `controller` must outlive the window, or `detach()` must be called first.
  explicit WelcomeWindow(OnboardingController& controller);
  ~WelcomeWindow() override;
  // Stops drawing from and reporting to the controller.
  void detach();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  // What the shown card was built from: a change of any of it builds the card anew.
  struct CardInputs {
    int page = -1;
    bool granted = false;
    std::string hotkeyTitle;
    std::optional<std::string> problem;
    bool downloading = false;
    bool ready = false;
    std::string permissionReason;
    bool checkedAgain = false;
    friend bool operator==(const CardInputs&, const CardInputs&) = default;
  };
  static CardInputs inputsOf(const OnboardingModel& model);

  void refresh();
  void buildCard();
  // The card's sections that call the controller or that refresh() keeps up to date.
  void addActions(QVBoxLayout& stack, const OnboardingCard& card);
  void addEditor(QVBoxLayout& stack);
  void addProgress(QVBoxLayout& stack, const OnboardingCard& card, const QColor& color);

  OnboardingController* controller_;
  Observable::ObserverId observer_ = 0;
  QWidget* page_ = nullptr;
  QWidget* card_ = nullptr;
  QWidget* dots_ = nullptr;
  QPushButton* back_ = nullptr;
  QPushButton* main_ = nullptr;
  QPlainTextEdit* editor_ = nullptr;
  QProgressBar* progressBar_ = nullptr;  // the model download on the try-it page, while it runs
  QLabel* progressLabel_ = nullptr;
  CardInputs built_;
  bool placed_ = false;
};

}  // namespace parlet::widgets
