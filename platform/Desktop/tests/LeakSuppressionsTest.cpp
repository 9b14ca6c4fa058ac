// The sanitizer build's leak suppressions leave out what Qt keeps from start-up and nothing of ours:
// a Qt program that leaks a block and a QObject on purpose is reported with exactly those.
#include <gtest/gtest.h>

#include <string>

#include "testsupport/RunProgram.h"
#include "testsupport/XvfbSession.h"

namespace {

TEST(LeakSuppressionsTest, QtStartUpObjectsAreLeftOutAndOurLeaksAreReported) {
#ifndef PARLET_LEAK_PROBE
  GTEST_SKIP() << "only the sanitizer build checks for leaks";
#else
  testsupport::XvfbSession::Options bare;
  bare.trayHost = bare.compositor = false;
  std::string whyNot;
  const auto session = testsupport::XvfbSession::start(bare, whyNot);
  if (!session) GTEST_SKIP() << whyNot;
  const auto result = testsupport::runProgram({PARLET_LEAK_PROBE}, {{"ASAN_OPTIONS", "detect_leaks=1"}});
  EXPECT_NE(result.status, 0);
  EXPECT_NE(result.err.find("Direct leak of 4242 byte(s) in 1 object(s)"), std::string::npos) << result.err;
  // The block, the QObject and the QObject's private part (an indirect leak): a suppression that
  // misses Qt's objects adds to the count, one that takes in ours takes from it.
  EXPECT_NE(result.err.find("leaked in 3 allocation(s)"), std::string::npos) << result.err;
#endif
}

}  // namespace
