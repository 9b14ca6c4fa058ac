#include "Parlet/desktop/OnboardingController.h"

#include <algorithm>

#include "Parlet/core/HotkeyManager.h"
#include "Parlet/desktop/StatusMenuModel.h"

namespace parlet {

OnboardingModel::OnboardingModel() : hotkeyTitle_(HotkeyManager::presets[0].title) {}

std::vector<TextRun> boldRuns(std::string_view text) {
  std::vector<TextRun> runs;
  bool bold = false;
  for (;;) {
    const auto mark = text.find("**");
    // An opening mark without its closing one is plain text.
    if (mark == std::string_view::npos || (!bold && text.find("**", mark + 2) == std::string_view::npos)) {
      if (!text.empty()) runs.push_back({std::string(text), bold});
      return runs;
    }
    if (mark > 0) runs.push_back({std::string(text.substr(0, mark)), bold});
    bold = !bold;
    text.remove_prefix(mark + 2);
  }
}

OnboardingController::OnboardingController(Callbacks callbacks, Dependencies dependencies)
    : callbacks_(std::move(callbacks)), dependencies_(std::move(dependencies)) {}

void OnboardingController::show() {
  auto log = [this](const std::string& line) {
    if (dependencies_.systemLog) dependencies_.systemLog(line);
  };
  log("Parlet: onboarding show()");
  window_.reset();
  if (dependencies_.makeWindow) window_ = dependencies_.makeWindow(*this);
  readPermission();
  bringToFront();
  log(std::string("Parlet: onboarding window made key, isVisible=") +
      (window_ && window_->isVisible() ? "true" : "false"));
}

void OnboardingController::bringToFront() {
  if (window_) window_->bringToFront();
}

void OnboardingController::windowWillClose() {
  if (dependencies_.systemLog)
    dependencies_.systemLog(std::string("Parlet: onboarding windowWillClose, completed=") + (completed_ ? "true" : "false"));
  // The handle goes after the callback returns: the toolkit window is mid-close.
  auto closing = std::move(window_);
  auto keep = weak_from_this().lock();  // the callbacks may drop the application's reference
  if (completed_) {
    if (callbacks_.onCompleted) callbacks_.onCompleted();
  } else if (callbacks_.onDismissed) {
    callbacks_.onDismissed();
  }
}

void OnboardingController::grant() {
  if (callbacks_.onRequestAccessibility) callbacks_.onRequestAccessibility();
  readPermission();
  model_.setCheckedAgain(!model_.accessibilityGranted());
}

void OnboardingController::readPermission() {
  const bool trusted = dependencies_.isTrusted && dependencies_.isTrusted();
  // Granted is never taken back here: the application's polling may have set it first.
  if (trusted) model_.setAccessibilityGranted(true);
  model_.setPermissionReason(trusted || !dependencies_.untrustedReason ? std::string() : dependencies_.untrustedReason());
}

bool OnboardingController::trayShown() const { return !dependencies_.trayAvailable || dependencies_.trayAvailable(); }

void OnboardingController::armHotkey() {
  if (!callbacks_.onTryHotkey) return;
  if (auto title = callbacks_.onTryHotkey()) model_.setHotkeyTitle(*title);
}

void OnboardingController::next() {
  if (!mainButtonEnabled()) return;
  if (model_.page() == pageCount - 1) {
    close();
    return;
  }
  model_.setPage(model_.page() + 1);
  if (model_.page() == 2) armHotkey();
  if (model_.page() == 3 && callbacks_.onPulseMenuBar) callbacks_.onPulseMenuBar();
}

void OnboardingController::back() {
  if (backVisible()) model_.setPage(model_.page() - 1);
}

void OnboardingController::close() {
  completed_ = true;
  if (window_) window_->close();
}

bool OnboardingController::backVisible() const { return model_.page() == 1 || model_.page() == 2; }

std::string OnboardingController::mainButtonTitle() const { return model_.page() == 3 ? "Got it" : "Next"; }

bool OnboardingController::mainButtonEnabled() const {
  return !(model_.page() == 1 && !model_.accessibilityGranted());
}

OnboardingCard OnboardingController::card() const {
  OnboardingCard card;
  switch (model_.page()) {
    case 0:
      card.symbol = "pencil.tip";
      card.title = "Welcome to Parlet";
      card.subtitle = "Voice is the new pen.";
      card.bullets = {"Hold a key, speak, release. Your words appear.",
                      "Free forever \u2014 no subscription, no account.",
                      "100% on-device. Audio never leaves your computer."};
      break;
    case 1:
      if (model_.accessibilityGranted()) {
        card.symbol = "checkmark.seal";
        card.accentSymbol = true;
        card.title = "All set";
        card.body = "Parlet has the access it needs. Click Next to try it out.";
      } else {
        card.title = "Grant Accessibility";
        card.body = model_.permissionReason();
        if (card.body.empty())
          card.body = "Parlet watches for your dictation hotkey and pastes the result into the active app. "
                      "It needs an X11 session with the XInput2 and XTest extensions for both.";
        if (model_.checkedAgain()) card.body = "Still no access. " + card.body;
        card.actionButton = "Check Again";
        // The steps on the page itself: a desktop without a tray shows no menu to find them in.
        if (dependencies_.grantSteps) card.steps = dependencies_.grantSteps();
        if (card.steps.empty()) card.symbol = "lock.shield";  // room for the steps otherwise
        // Access may take a new login (a group joined counts only from then): never promise less.
        card.footnote = "Parlet notices the access by itself once it is there. A group you join counts only "
                        "from your next login: log out and log in again after joining it.";
      }
      break;
    case 2:
      card.title = "Try it";
      card.body = "Click the box, hold **" + model_.hotkeyTitle() + "**, and speak.";
      card.showsEditor = true;
      card.footnote = "First use downloads a speech model of about 150 MB. The pill at the bottom of your "
                      "screen will say \u201CLoading model\u2026\u201D until it's ready.";
      // Once loaded, the note of what is to come gives way to what to do now.
      if (model_.modelReady())
        card.footnote = "The speech model is ready. Let go of **" + model_.hotkeyTitle() +
                        "** when you are done, and your words appear in the box.";
      // The download runs while the user tries the key: how far it is, as the menu says it, in
      // place of the note that it will come.
      if (model_.modelDownload()) {
        card.progress = std::clamp(*model_.modelDownload(), 0.0, 1.0);
        card.progressText = modelDownloadTitle(*model_.modelDownload(), model_.modelDownloadBytes()) +
                            ". The pill at the bottom of your screen says \u201CLoading model\u2026\u201D until it's ready.";
        card.footnote.clear();
      }
      // Promising "Loading model…" would be wrong while it cannot load.
      if (model_.modelProblem())
        card.footnote = "The speech model is not available yet: " + *model_.modelProblem() +
                        " Parlet tries again when the network is back, or choose Try Again in its " +
                        (trayShown() ? "menu." : "window.");
      break;
    default:
      if (trayShown()) {
        card.symbol = "arrow.up";
        card.accentSymbol = true;
        card.title = "Parlet lives in your system tray";
        card.body = "Click the pencil icon in the tray anytime to change the hotkey, toggle Launch at Login, or quit.";
      } else {
        // No tray icon to point to: a new start of Parlet opens its window.
        card.symbol = "pencil.tip";
        card.title = "Parlet runs in the background";
        card.body = "Start Parlet again from your applications anytime to open its window: change the hotkey, "
                    "toggle Launch at Login, see past dictations, or quit.";
      }
      card.bullets = {"Click any text field, anywhere on your desktop.", "Hold **" + model_.hotkeyTitle() + "** and speak.",
                      "Release. Your words appear where the cursor is."};
      break;
  }
  return card;
}

}  // namespace parlet
