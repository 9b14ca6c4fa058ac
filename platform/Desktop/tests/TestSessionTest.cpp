// The tests' X session and its helpers (tray host, compositor, window manager) keep what they save in
// the session: a developer's own settings and logs are neither read nor overwritten by a test run.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/Fixtures.h"
#include "testsupport/XvfbSession.h"

namespace {

TEST(XvfbSessionTest, ItsHelpersLeaveTheUsersHomeAsItWas) {
  const testsupport::StandInHome home;
  {
    std::string whyNot;
    const auto session = testsupport::XvfbSession::start({}, whyNot);
    if (!session) GTEST_SKIP() << whyNot;
    if (!session->startWindowManager(whyNot)) GTEST_SKIP() << whyNot;
  }
  EXPECT_EQ(home.left(), std::vector<std::string>{});
}

}  // namespace
