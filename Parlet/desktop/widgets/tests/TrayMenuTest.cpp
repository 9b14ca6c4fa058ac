#include "Parlet/desktop/widgets/TrayMenu.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QWidgetAction>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Parlet/core/tests/Fakes.h"
#include "Parlet/desktop/widgets/MenuWindow.h"
#include "Parlet/desktop/widgets/tests/WidgetsSession.h"
#ifdef PARLET_HAVE_XVFB_SESSION
#include "testsupport/XvfbSession.h"
// X11 last: Xlib's macros break Qt's and GoogleTest's headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#endif

namespace parlet::widgets {
namespace {

using ::testing::ElementsAre;

struct IdleDictation : Dictation {
  void prewarm() override {}
  void start() override {}
  void stop() override {}
  void cancel() override {}
};

class TrayMenuTest : public ::testing::Test {
 protected:
  void make(bool trusted) {
    settings.setValue(UserSettings::hasOnboardedKey, true);
    AppController::Dependencies d;
    d.mainQueue = &queue;
    d.settings = &settings;
    d.archive = &archive;
    d.pasteboard = pasteboard;
    d.makeDictation = [this](Pipeline::Callbacks given) {
      callbacks = std::move(given);
      return std::make_unique<IdleDictation>();
    };
    d.isTrusted = [trusted] { return trusted; };
    d.version = "0.1.0";
    d.quit = [this] { ++quits; };
    d.log = [](const std::string&) {};
    d.systemLog = [](const std::string&) {};
    app = std::make_unique<AppController>(std::move(d));
    tray = std::make_unique<TrayMenu>(*app);
    app->launch();
  }
  // The menu as a person sees it: visible items top to bottom, "-" for separators.
  std::vector<std::string> shown() {
    std::vector<std::string> items;
    for (QAction* action : tray->menu().actions())
      if (action->isVisible()) items.push_back(action->isSeparator() ? "-" : action->text().toStdString());
    return items;
  }
  QAction* item(const std::string& text) {
    for (QAction* action : tray->menu().actions())
      if (action->text().toStdString() == text) return action;
    return nullptr;
  }

  kestrum::ManualMainQueue queue;
  InMemorySettings settings;
  TranscriptArchive archive{"", {nullptr, nullptr, [](const std::string&) {}}};
  std::shared_ptr<testing::FakePasteboard> pasteboard = std::make_shared<testing::FakePasteboard>();
  Pipeline::Callbacks callbacks;
  int quits = 0;
  std::unique_ptr<AppController> app;
  std::unique_ptr<TrayMenu> tray;
};

bool processEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    if (done()) return true;
  }
  return done();
}

TEST_F(TrayMenuTest, ItemsFollowThePermission) {
  make(true);
  EXPECT_THAT(shown(), ElementsAre("Parlet 0.1.0", "-", "Accessibility: Granted", "Hotkey", "Launch at Login", "-",
                                   "Copy Last Transcript", "Show Archive\u2026", "Show Welcome\u2026", "Quit Parlet"));
  EXPECT_EQ(tray->icon().toolTip().toStdString(), "Parlet \u2014 hold Right Alt to dictate");
  tray.reset();
  app.reset();
  make(false);
  EXPECT_THAT(shown(), ElementsAre("Parlet 0.1.0", "-", "Grant Accessibility\u2026", "Launch at Login", "-",
                                   "Copy Last Transcript", "Show Archive\u2026", "Show Welcome\u2026", "Quit Parlet"));
  EXPECT_EQ(tray->icon().toolTip().toStdString(), "Parlet needs Accessibility access");
}

// Dictation after dictation, the tray shows one icon per state, the same each time the state comes
// back: a new one at every change would leave its scaled copies behind in Qt's pixmap cache.
TEST_F(TrayMenuTest, EachStateShowsTheSameIconEveryTimeItComesBack) {
  make(true);
  std::map<Pipeline::State, qint64> icons;
  for (int dictation = 0; dictation < 3; ++dictation) {
    for (Pipeline::State state : {Pipeline::State::recording, Pipeline::State::processing, Pipeline::State::idle}) {
      callbacks.onStateChange(state);
      const qint64 shown = tray->icon().icon().cacheKey();
      const auto [first, inserted] = icons.emplace(state, shown);
      EXPECT_EQ(first->second, shown) << "dictation " << dictation << ", state " << static_cast<int>(state);
    }
  }
  EXPECT_EQ(std::set<qint64>({icons[Pipeline::State::recording], icons[Pipeline::State::processing],
                              icons[Pipeline::State::idle]})
                .size(),
            3u);
}

TEST_F(TrayMenuTest, ChoosingAKeyInTheSubmenuStoresItAndMovesTheCheck) {
  make(true);
  QMenu* keys = item("Hotkey")->menu();
  ASSERT_NE(keys, nullptr);
  std::vector<std::string> titles;
  for (QAction* key : keys->actions()) titles.push_back(key->text().toStdString());
  EXPECT_THAT(titles, ElementsAre("Right Alt", "Left Alt", "Right Super", "Left Super", "Right Control",
                                  "Left Control", "Right Shift", "Left Shift"));
  EXPECT_TRUE(keys->actions()[0]->isChecked());
  keys->actions()[3]->trigger();
  EXPECT_EQ(settings.integer(UserSettings::triggerKeyCodeKey), 55);
  for (int row = 0; row < 8; ++row) EXPECT_EQ(keys->actions()[row]->isChecked(), row == 3) << row;
  EXPECT_EQ(tray->icon().toolTip().toStdString(), "Parlet \u2014 hold Left Super to dictate");
}

TEST_F(TrayMenuTest, CopyLastIsEnabledOnOpeningWithAnEntryAndTheDownloadShowsWhileItRuns) {
  make(true);
  Q_EMIT tray->menu().aboutToShow();
  EXPECT_FALSE(item("Copy Last Transcript")->isEnabled());
  archive.add("hello there");
  Q_EMIT tray->menu().aboutToShow();
  EXPECT_TRUE(item("Copy Last Transcript")->isEnabled());
  item("Copy Last Transcript")->trigger();
  EXPECT_EQ(pasteboard->string(), "hello there");

  app->setModelDownload(0.5);
  EXPECT_THAT(shown()[1], "Downloading speech model\u2026 50%");
  app->setModelDownload(std::nullopt);
  EXPECT_EQ(shown()[1], "-");
}

// The model's line is laid out at its full height from its first show: a line that appears or
// changes while the menu is closed or open, in one line or in two, is never cut to part of itself.
TEST_F(TrayMenuTest, TheModelsLineHasItsFullHeightFromItsFirstShow) {
  make(true);
  auto* line = tray->menu().findChild<QLabel*>();
  ASSERT_NE(line, nullptr);
  auto settle = [] {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
  };
  auto open = [&] {
    tray->menu().popup(QPoint(100, 100));
    settle();
  };
  auto close = [&] {
    tray->menu().hide();
    settle();
  };
  int shots = 0;
  auto measure = [&](const std::string& when) {
    SCOPED_TRACE(when);
    settle();
    ASSERT_TRUE(line->isVisible());
    EXPECT_GE(line->height(), line->heightForWidth(line->width())) << line->text().toStdString();
    if (const char* folder = std::getenv("PARLET_SCREENSHOT_DIR"))
      tray->menu().grab().save(QString(folder) + "/tray-menu-line-" + QString::number(++shots) + ".png");
  };
  const std::string problem = "Download failed: Could not resolve host: huggingface.co";
  struct Step {
    const char* what;
    bool openFirst;  // the change comes while the menu is open
    std::function<void()> change;
  };
  const Step steps[] = {
      {"the download appears while the menu is closed", false, [&] { app->setModelDownload(0.0, 31'600'000); }},
      {"the download appears while the menu is open", true, [&] { app->setModelDownload(0.0, 31'600'000); }},
      {"a longer line replaces a shorter one while open", true, [&] { callbacks.onModelLoad(problem); }},
      {"a shorter line replaces a longer one while open", true, [&] {
         callbacks.onModelLoad(std::nullopt);
         app->setModelDownload(0.5);
       }},
  };
  for (const Step& step : steps) {
    app->setModelDownload(std::nullopt);
    callbacks.onModelLoad(std::nullopt);
    close();
    if (step.openFirst) open();
    step.change();
    if (!step.openFirst) open();
    measure(std::string(step.what) + ", first opening");
    close();
    open();
    measure(std::string(step.what) + ", second opening");
    close();
  }
}

// The model's line is drawn in the menu's normal text colour (a disabled item's would be faint), and
// while the model is unavailable it says why, above "Try Again".
TEST_F(TrayMenuTest, TheModelsLineIsPlainTextAndAFailedLoadOffersTryAgain) {
  make(true);
  app->setModelDownload(0.25, 200'000'000);
  ASSERT_EQ(shown()[1], "Downloading speech model\u2026 25% (50.0 of 200.0 MB)");
  auto* line = tray->menu().findChild<QLabel*>();
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->text().toStdString(), shown()[1]);
  EXPECT_TRUE(line->isEnabled());
  EXPECT_EQ(line->palette().color(QPalette::WindowText), tray->menu().palette().color(QPalette::Active, QPalette::Text));
  app->setModelDownload(std::nullopt);

  callbacks.onNotice("Couldn't load model");
  callbacks.onModelLoad("Download failed: Could not resolve host: huggingface.co");
  const std::vector<std::string> items = shown();
  ASSERT_GE(items.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(items.begin(), items.begin() + 4),
              ElementsAre("Parlet 0.1.0",
                          "Speech model unavailable: no connection to the model repository, and the speech model "
                          "has not been downloaded yet.",
                          "Try Again", "-"));
  EXPECT_THAT(tray->icon().toolTip().toStdString(), ::testing::HasSubstr("Speech model unavailable"));
  if (const char* folder = std::getenv("PARLET_SCREENSHOT_DIR")) {
    tray->menu().adjustSize();
    tray->menu().grab().save(QString(folder) + "/tray-menu-model-unavailable.png");
  }
  ASSERT_TRUE(item("Try Again")->isEnabled());
  item("Try Again")->trigger();
  EXPECT_FALSE(item("Try Again")->isEnabled()) << "a second try while one runs";
  callbacks.onModelLoad(std::nullopt);
  EXPECT_EQ(shown()[1], "-");
}

// A folder of Parlet's passed over because another user could have it is said below the header,
// above the model's line, until Parlet quits, with its command as plain text the user can select and
// copy; the menu's window grows to hold it.
TEST_F(TrayMenuTest, AFolderPassedOverForAnotherUsersSakeIsSaidInTheMenu) {
  make(true);
  const std::string notice = "One copy per user is kept with /home/a/.parlet: the lock folder /home/a/.cache/Parlet "
                             "belongs to user <b>bob</b> (`mv /home/a/.cache/Parlet /home/a/.cache/Parlet.aside` moves it aside)";
  MenuWindow window(*app);  // shown before the line comes: it grows to hold it, uncut
  window.show();
  QApplication::processEvents();
  app->showFolderNotice(notice);
  QApplication::processEvents();
  EXPECT_GE(window.height(), window.sizeHint().height()) << "the window cuts its lines";
  window.detach();
  ASSERT_GE(shown().size(), 2u);
  EXPECT_EQ(shown()[1], notice);
  callbacks.onModelLoad("Download failed: Could not resolve host: huggingface.co");
  EXPECT_EQ(shown()[1], notice);
  EXPECT_EQ(shown()[3], "Try Again") << "the model's line and its Try Again stay together below it";
  bool drawn = false;
  for (auto* label : tray->menu().findChildren<QLabel*>())
    if (label->text().toStdString() == notice) drawn = label->textFormat() == Qt::PlainText;
  EXPECT_TRUE(drawn) << "the notice is no plain-text label of the menu";
}

// Under HF_HUB_OFFLINE a try cannot help: the line below the problem says offline mode is on and
// cannot be chosen, and a model that loads later clears both.
TEST_F(TrayMenuTest, OfflineModeIsSaidInsteadOfOfferingTryAgain) {
  make(true);
  callbacks.onNotice("Couldn't load model");
  callbacks.onModelLoad("HF_HUB_OFFLINE is set: No local copy of model \"base.en\" of openai/whisper-base.en in /c");
  const std::vector<std::string> items = shown();
  ASSERT_GE(items.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(items.begin(), items.begin() + 4),
              ElementsAre("Parlet 0.1.0",
                          "Speech model unavailable: offline mode is on (HF_HUB_OFFLINE), and the speech model has "
                          "not been downloaded yet.",
                          "Offline mode is on (HF_HUB_OFFLINE is set)", "-"));
  EXPECT_FALSE(item("Offline mode is on (HF_HUB_OFFLINE is set)")->isEnabled());
  EXPECT_FALSE(app->menu().get().retryEnabled);
  app->retryModelLoad();
  EXPECT_FALSE(app->menu().get().retryEnabled);

  callbacks.onModelLoad("Download failed: Could not resolve host: huggingface.co");
  EXPECT_EQ(shown()[2], "Try Again");
  EXPECT_TRUE(item("Try Again")->isEnabled());
}

// Parlet's window, for desktops without a tray, holds every item the tray menu shows, as the menu
// shows it (visible, checked, enabled), whatever the permission and the model's state; its items
// call the same actions.
TEST_F(TrayMenuTest, TheMenusWindowHoldsEveryItemTheMenuShows) {
  for (const bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "with the permission" : "without it");
    make(trusted);
    callbacks.onNotice("Couldn't load model");
    callbacks.onModelLoad("Download failed: Could not resolve host: huggingface.co");
    app->showFolderNotice("One copy per user is kept with /home/a/.parlet: the lock folder /tmp/c/Parlet lies in /tmp/c, "
                          "which belongs to user bob");
    MenuWindow window(*app);
    window.show();
    QApplication::processEvents();
    std::map<std::string, QWidget*> controls;
    for (QWidget* control : window.findChildren<QWidget*>()) {
      QString text;
      if (auto* button = qobject_cast<QAbstractButton*>(control)) text = button->text();
      else if (auto* label = qobject_cast<QLabel*>(control)) text = label->text();
      if (!text.isEmpty() && control->isVisible()) controls[text.toStdString()] = control;
    }
    for (QAction* action : tray->menu().actions()) {
      if (!action->isVisible() || action->isSeparator()) continue;
      const std::string text = action->menu() ? "Hotkey" : action->text().toStdString();
      ASSERT_TRUE(controls.count(text)) << text << " is not in the window";
      // What can be chosen in the menu can be pressed in the window; the rest is said by labels.
      if (qobject_cast<QAbstractButton*>(controls[text])) EXPECT_EQ(controls[text]->isEnabled(), action->isEnabled()) << text;
      else EXPECT_FALSE(action->isEnabled() && !action->menu() && !qobject_cast<QWidgetAction*>(action))
          << text << " cannot be chosen in the window";
    }
    EXPECT_EQ(window.findChild<QComboBox*>()->isVisible(), trusted);
    EXPECT_EQ(window.findChild<QComboBox*>()->count(), 8);
    if (const char* folder = std::getenv("PARLET_SCREENSHOT_DIR"))
      window.grab().save(QString(folder) + (trusted ? "/menu-window.png" : "/menu-window-no-permission.png"));

    static_cast<QAbstractButton*>(controls["Quit Parlet"])->click();
    EXPECT_EQ(quits, trusted ? 1 : 2);
    window.detach();
    tray.reset();
    app.reset();
  }
}

TEST(MenuOriginAtIconTest, TheMenuOpensBesideTheIconInsideTheScreen) {
  const QRect area(0, 24, 1280, 776);  // a panel of 24 at the top
  const QSize menu(200, 300);
  EXPECT_EQ(menuOriginAtIcon(QRect(600, 1, 22, 22), menu, area), QPoint(600, 24));      // top panel: below
  EXPECT_EQ(menuOriginAtIcon(QRect(1257, 1, 22, 22), menu, area), QPoint(1080, 24));    // kept inside on the right
  EXPECT_EQ(menuOriginAtIcon(QRect(600, 777, 22, 22), menu, area), QPoint(600, 477));   // bottom panel: above
  EXPECT_EQ(menuOriginAtIcon(QRect(600, 100, 22, 22), QSize(200, 900), area), QPoint(600, 24));  // taller than the screen
}

#ifdef PARLET_HAVE_XVFB_SESSION
// The X window Qt embeds in the tray for the icon.
Window trayIconWindow() {
  for (QWidget* widget : QApplication::allWidgets())
    if (std::string(widget->metaObject()->className()) == "QSystemTrayIconSys" && widget->isVisible())
      return widget->winId();
  return 0;
}

// A click on the icon opens the menu at the icon, whether the tray host was there before Parlet or
// came after it (a tray extension switched on while Parlet runs), although the X server saw the
// pointer last far away: the click comes as the host passes it on, with the pointer where it was.
TEST_F(TrayMenuTest, AClickOnTheIconOpensTheMenuAtTheIconWhicheverCameFirst) {
  REQUIRE_WIDGETS_X_SESSION();
  testsupport::XvfbSession& session = *widgetsSession();
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  Time time = 100000;  // clicks far apart: two at one time would be a double click
  for (const bool hostFirst : {true, false}) {
    SCOPED_TRACE(hostFirst ? "the tray host first" : "the tray host after Parlet");
    std::string whyNot;
    if (hostFirst) {
      ASSERT_TRUE(session.startTrayHost(whyNot)) << whyNot;
    } else {
      session.stopTrayHost();
    }
    make(true);
    if (!hostFirst) {
      ASSERT_TRUE(session.startTrayHost(whyNot)) << whyNot;
    }
    // Where the X server has the icon, once it is in the tray and the tray has settled.
    QRect icon;
    int steady = 0;
    ASSERT_TRUE(processEventsUntil([&] {
      const Window window = trayIconWindow();
      int x = 0, y = 0;
      Window child = 0;
      if (!window || !XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child)) return false;
      const QRect now(x, y, 22, 22);
      steady = now == icon ? steady + 1 : 0;
      icon = now;
      return steady >= 5 && QGuiApplication::primaryScreen()->geometry().contains(icon);
    })) << "the icon never reached the tray";
    XTestFakeMotionEvent(display, -1, 300, 500, CurrentTime);
    XEvent click{};
    click.xbutton.type = ButtonPress;
    click.xbutton.window = trayIconWindow();
    click.xbutton.root = DefaultRootWindow(display);
    click.xbutton.x = click.xbutton.y = icon.width() / 2;
    click.xbutton.x_root = icon.center().x();
    click.xbutton.y_root = icon.center().y();
    click.xbutton.button = Button1;
    click.xbutton.same_screen = True;
    click.xbutton.time = time += 100000;
    XSendEvent(display, click.xbutton.window, True, ButtonPressMask, &click);
    click.xbutton.type = ButtonRelease;
    click.xbutton.time += 50;
    XSendEvent(display, click.xbutton.window, True, ButtonReleaseMask, &click);
    XSync(display, False);
    ASSERT_TRUE(processEventsUntil([&] { return tray->menu().isVisible(); })) << "the click opened no menu";
    processEventsUntil([] { return false; }, std::chrono::milliseconds(100));
    const QRect menu = tray->menu().geometry();
    const QPoint c = icon.center();
    const int dx = std::max({0, menu.left() - c.x(), c.x() - menu.right()});
    const int dy = std::max({0, menu.top() - c.y(), c.y() - menu.bottom()});
    EXPECT_LT(dx + dy, 40) << "the menu opened at " << menu.x() << "," << menu.y() << ", the icon is at " << c.x()
                           << "," << c.y();
    tray->menu().hide();
    tray.reset();
    app.reset();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the icon's window goes now
  }
  XCloseDisplay(display);
}

// Ctrl+Q, which the menu shows beside Quit Parlet, quits while the menu is open.
TEST_F(TrayMenuTest, CtrlQQuitsWhileTheMenuIsOpen) {
  REQUIRE_WIDGETS_X_SESSION();
  make(true);
  tray->menu().popup(QPoint(200, 200));
  ASSERT_TRUE(processEventsUntil([&] { return tray->menu().isVisible(); }));
  processEventsUntil([] { return false; }, std::chrono::milliseconds(100));
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const KeyCode control = XKeysymToKeycode(display, XK_Control_L), q = XKeysymToKeycode(display, XK_q);
  for (const auto& [key, down] : {std::pair{control, True}, {q, True}, {q, False}, {control, False}})
    XTestFakeKeyEvent(display, key, down, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  EXPECT_TRUE(processEventsUntil([&] { return quits > 0; })) << "Ctrl+Q did nothing";
  EXPECT_EQ(quits, 1);
  EXPECT_FALSE(tray->menu().isVisible());
}
#endif

}  // namespace
}  // namespace parlet::widgets
