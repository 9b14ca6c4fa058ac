// A welcome window shown for an onboarding whose try-it key is "Right Alt", with the accessibility
// permission granted or not. The window goes first, detaching itself, then the controller. GUI
// thread only, under the test binary's QApplication.
//   ShownWelcome welcome(/*trusted=*/true);  welcome.controller->model().setPage(2);
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Parlet/desktop/OnboardingController.h"
#include "Parlet/desktop/widgets/WelcomeWindow.h"

namespace parlet::widgets {

struct ShownWelcome {
  explicit ShownWelcome(bool trusted)
      : controller(std::make_shared<OnboardingController>(
            OnboardingController::Callbacks{nullptr, [] { return std::optional<std::string>("Right Alt"); }, nullptr,
                                             nullptr, nullptr},
            OnboardingController::Dependencies{[trusted] { return trusted; }, nullptr, nullptr, nullptr, nullptr,
                                               nullptr})),
        window(*controller) {
    window.show();
  }

  std::shared_ptr<OnboardingController> controller;
  WelcomeWindow window;
};

}  // namespace parlet::widgets
