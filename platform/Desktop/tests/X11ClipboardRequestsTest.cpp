#include "platform/Desktop/X11ClipboardRequests.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Desktop/tests/DesktopTestSession.h"

namespace platform::desktop {
namespace {

using desktoptest::pumpUntil;

// The fetch probe (tests/probe/ClipboardFetcher.cpp), started and waited for until it is set up.
class Fetcher {
 public:
  explicit Fetcher(bool window) {
    process_.start(PARLET_CLIPBOARD_FETCHER, window ? QStringList{"--window"} : QStringList{});
    started_ = pumpUntil([&] { return process_.canReadLine(); }, std::chrono::seconds(10)) &&
               process_.readLine().trimmed() == "ready";
  }
  ~Fetcher() {
    process_.closeWriteChannel();
    if (!process_.waitForFinished(3000)) process_.kill();
    process_.waitForFinished(3000);
  }
  bool started() const { return started_; }
  // What a fetch on connection 1 or 2 got: "got <text>" or "none".
  std::string fetch(int connection) {
    process_.write(std::to_string(connection).append("\n").c_str());
    if (!pumpUntil([&] { return process_.canReadLine(); }, std::chrono::seconds(10))) return "(no answer)";
    return process_.readLine().trimmed().toStdString();
  }

 private:
  QProcess process_;
  bool started_ = false;
};

// Whose fetch of the clipboard is the focused window's: any client of the program that shows it,
// also one that made none of its windows; another program's (a clipboard manager's) is not. With a
// window manager, which names the active window, and without one (the input focus).
TEST(X11ClipboardRequestsTest, AFetchIsTheFocusedWindowsWhenItsProgramMakesIt) {
  REQUIRE_X_SESSION();
  struct StopWindowManager {
    ~StopWindowManager() { desktoptest::session()->stopWindowManager(); }
  } stopWindowManager;
  std::vector<ClipboardRequest> seen;
  X11ClipboardRequests requests;
  requests.setHandler([&](const ClipboardRequest& request) { seen.push_back(request); });
  struct Case {
    const char* what;
    bool byFocusedProgram;  // the fetch comes from the program with the focused window, else another
    int connection;         // the program's first connection (which made the window) or its second
  } cases[] = {
      {"the focused window's own connection", true, 1},
      {"a second connection of the same program", true, 2},
      {"another program", false, 1},
      {"another program's second connection", false, 2},
  };
  for (const bool windowManager : {false, true}) {
    SCOPED_TRACE(windowManager ? "under a window manager" : "without a window manager");
    std::string whyNot;
    if (windowManager && !desktoptest::session()->startWindowManager(whyNot)) GTEST_SKIP() << whyNot;
    QGuiApplication::clipboard()->setText("the dictation");
    ASSERT_TRUE(pumpUntil([] { return QGuiApplication::clipboard()->ownsClipboard(); }));
    Fetcher focused(true), other(false);
    ASSERT_TRUE(focused.started() && other.started()) << "the fetch probe did not start";
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      seen.clear();
      EXPECT_EQ((c.byFocusedProgram ? focused : other).fetch(c.connection), "got the dictation");
      const auto fetch = std::find_if(seen.begin(), seen.end(), [](const ClipboardRequest& r) { return r.target == "UTF8_STRING"; });
      ASSERT_NE(fetch, seen.end()) << "the fetch was not seen";
      EXPECT_FALSE(fetch->primary);
      EXPECT_EQ(fetch->fromFocusedWindow, c.byFocusedProgram);
    }
  }
}

// Served late, the program the chord went to gets that text, on any of its connections, also after
// the focus has moved on; another program gets what the clipboard holds; once the serving stops,
// everyone does.
TEST(X11ClipboardRequestsTest, ATextServedLateGoesToTheChordsProgramOnly) {
  REQUIRE_X_SESSION();
  std::vector<ClipboardRequest> seen;
  X11ClipboardRequests requests;
  requests.setHandler([&](const ClipboardRequest& request) { seen.push_back(request); });
  QGuiApplication::clipboard()->setText("the user's clipboard");
  ASSERT_TRUE(pumpUntil([] { return QGuiApplication::clipboard()->ownsClipboard(); }));
  Fetcher chordWindow(true);
  ASSERT_TRUE(chordWindow.started()) << "the fetch probe did not start";
  requests.chordTyped();
  Fetcher later(true);  // a window that takes the focus afterwards
  ASSERT_TRUE(later.started()) << "the fetch probe did not start";
  ASSERT_TRUE(requests.serveLate("the dictation", false));
  struct Case {
    Fetcher* by;
    int connection;
    const char* got;
    bool late;
  } cases[] = {
      {&chordWindow, 1, "got the dictation", true},
      {&chordWindow, 2, "got the dictation", true},
      {&later, 1, "got the user's clipboard", false},
      {&later, 2, "got the user's clipboard", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.by == &later ? "another program" : "the chord's program") + ", connection " +
                 std::to_string(c.connection));
    seen.clear();
    EXPECT_EQ(c.by->fetch(c.connection), c.got);
    const auto fetch = std::find_if(seen.begin(), seen.end(), [](const ClipboardRequest& r) { return r.target == "UTF8_STRING"; });
    ASSERT_NE(fetch, seen.end()) << "the fetch was not seen";
    EXPECT_EQ(fetch->late, c.late);
  }
  requests.stopServing();
  EXPECT_EQ(chordWindow.fetch(2), "got the user's clipboard");
}

}  // namespace
}  // namespace platform::desktop
