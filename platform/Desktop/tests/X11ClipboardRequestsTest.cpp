#include "platform/Desktop/X11ClipboardRequests.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "platform/Desktop/tests/DesktopTestSession.h"
#include "platform/Desktop/tests/ForeignClipboard.h"

// X11 last: Xlib's macros break Qt's and GoogleTest's headers.
#include <X11/Xlib.h>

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

// A request for content is reported again, as read, once its asker has taken the answer: a short text,
// and one longer than a request may carry, which Qt sends in parts and which still arrives whole. A
// client that names a window as the asker and never reads what it was given makes no second report.
TEST(X11ClipboardRequestsTest, AFetchIsReportedAsReadOnlyOnceItsAnswerIsTaken) {
  REQUIRE_X_SESSION();
  std::vector<ClipboardRequest> seen;
  X11ClipboardRequests requests;
  requests.setHandler([&](const ClipboardRequest& request) { seen.push_back(request); });
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  ASSERT_TRUE(x11 && x11->connection());
  const std::size_t oneRequest = std::size_t{xcb_get_maximum_request_length(x11->connection())} * 4;
  struct Case {
    const char* what;
    std::string text;
    bool read;
  } cases[] = {
      {"a short text, read", "the dictation", true},
      {"a text longer than a request, read in parts", std::string(oneRequest + 4096, 'x'), true},
      {"a short text that nobody reads", "the dictation", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QGuiApplication::clipboard()->setText(QString::fromStdString(c.text));
    ASSERT_TRUE(pumpUntil([] { return QGuiApplication::clipboard()->ownsClipboard(); }));
    seen.clear();
    if (c.read) {
      auto got = std::async(std::launch::async, [] { return desktoptest::readClipboard("UTF8_STRING"); });
      ASSERT_TRUE(pumpUntil([&] { return got.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                            std::chrono::seconds(60)));
      const std::optional<std::string> text = got.get();
      ASSERT_TRUE(text.has_value()) << "no answer";
      EXPECT_EQ(text->size(), c.text.size());
      EXPECT_TRUE(*text == c.text) << "the text arrived changed";
    } else {
      Display* d = XOpenDisplay(nullptr);
      ASSERT_NE(d, nullptr);
      const Window named = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
      XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, "UTF8_STRING", False),
                        XInternAtom(d, "PARLET_UNREAD", False), named, CurrentTime);
      XFlush(d);
      XEvent answer;
      EXPECT_TRUE(pumpUntil([&] { return XCheckTypedWindowEvent(d, named, SelectionNotify, &answer); }))
          << "no answer";
      desktoptest::pumpFor(std::chrono::milliseconds(300));
      XCloseDisplay(d);
    }
    desktoptest::pumpFor(std::chrono::milliseconds(100));
    const auto fetches = std::count_if(seen.begin(), seen.end(), [](const ClipboardRequest& r) {
      return r.target == "UTF8_STRING" && !r.read;
    });
    const auto reads = std::count_if(seen.begin(), seen.end(), [](const ClipboardRequest& r) {
      return r.target == "UTF8_STRING" && r.read;
    });
    EXPECT_EQ(fetches, 1);
    EXPECT_EQ(reads, c.read ? 1 : 0);
  }
}

}  // namespace
}  // namespace platform::desktop
