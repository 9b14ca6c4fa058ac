// The trigger key's label under an X server of the test's own whose layout is switched while Parlet
// runs: the tray's tooltip names the key as the new layout labels it.
#include <QApplication>

#include <gtest/gtest.h>

#include "Parlet/desktop/app/tests/EndToEndSupport.h"

namespace parlet::app {
namespace {

using namespace endtoend;

TEST(KeyLabelTest, TheTooltipFollowsALayoutSwitchedWhileParletRuns) {
  useOwnPrivateFolder();
  REQUIRE_X_SESSION();
  testsupport::XvfbSession& session = *desktoptest::session();
  ASSERT_EQ(session.run({"setxkbmap", "us"}), 0) << "setxkbmap (x11-xkb-utils) failed or is absent";
  LocalParlet parlet;
  parlet.start();
  const StatusMenuModel& menu = parlet.controller().menu();
  ASSERT_EQ(menu.get().tooltip, "Parlet \u2014 hold Right Alt to dictate");

  ASSERT_EQ(session.run({"setxkbmap", "de"}), 0);  // Right Alt is AltGr on German
  EXPECT_TRUE(pumpUntil([&] { return menu.get().tooltip == "Parlet \u2014 hold AltGr to dictate"; }))
      << menu.get().tooltip;
  ASSERT_EQ(session.run({"setxkbmap", "us"}), 0);
  EXPECT_TRUE(pumpUntil([&] { return menu.get().tooltip == "Parlet \u2014 hold Right Alt to dictate"; }))
      << menu.get().tooltip;
}

}  // namespace
}  // namespace parlet::app
