// The widget tests' one application: under an Xvfb session of the binary's own (with a tray host and a
// compositor) when Xvfb is installed, else on Qt's offscreen platform. It starts before the first test
// and ends after the last.
#pragma once

#include <string>

namespace testsupport {
class XvfbSession;
}

namespace parlet::widgets {

// The X session, or null on the offscreen platform (whyNoSession() says why).
testsupport::XvfbSession* widgetsSession();
const std::string& whyNoSession();

}  // namespace parlet::widgets

#define REQUIRE_WIDGETS_X_SESSION()                                                                   \
  do {                                                                                                \
    if (!parlet::widgets::widgetsSession()) GTEST_SKIP() << "no X session: " << parlet::widgets::whyNoSession(); \
  } while (0)
