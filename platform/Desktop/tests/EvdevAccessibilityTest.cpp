#include "platform/Desktop/EvdevAccessibility.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform::desktop {
namespace {

TEST(EvdevAccessibilityTest, TrustNeedsAReadableKeyboardAndAWritableUinput) {
  struct Case {
    InputAccess access;
    bool trusted;
    std::vector<const char*> saying;
  };
  const Case cases[] = {
      {{true, true, true, true, true}, true, {}},
      {{true, true, true, false, false}, true, {}},  // access given otherwise (an ACL, root)
      {{false, true, true, true, false}, false, {"Log out and log in again"}},
      {{false, true, false, false, false},
       false,
       {"cannot read any keyboard", "cannot write to /dev/uinput"}},
      {{true, false, false, true, true}, false, {"no /dev/uinput", "uinput module"}},
      {{false, true, true, true, true}, false, {"cannot read any keyboard"}},
  };
  for (const Case& c : cases) {
    const auto status = evdevAccessibilityStatus(c.access);
    EXPECT_EQ(status.trusted, c.trusted) << status.reason;
    EXPECT_EQ(status.reason.empty(), c.trusted) << status.reason;
    for (const char* part : c.saying) EXPECT_NE(status.reason.find(part), std::string::npos) << status.reason;
    // The steps are shown beside the reason: it never sends the user to a menu a desktop may not show.
    EXPECT_EQ(status.reason.find("menu"), std::string::npos) << status.reason;
  }
}

// The steps also say which keys the virtual keyboard types: native Wayland windows get Shift+Insert.
TEST(EvdevAccessibilityTest, StepsNameTheUserTheRuleAndANewLogin) {
  const std::string steps = grantAccessSteps("ada");
  for (const char* part : {"sudo usermod -aG input ada\n", "KERNEL==\"uinput\"", "GROUP=\"input\"", "MODE=\"0660\"",
                           "/etc/udev/rules.d/", "modprobe uinput", "Log out and log in again",
                           "Shift+Insert into native Wayland windows", "Ctrl+V or the window's own paste keys into X11"})
    EXPECT_NE(steps.find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace platform::desktop
