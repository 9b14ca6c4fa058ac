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

}  // namespace
}  // namespace platform::desktop
