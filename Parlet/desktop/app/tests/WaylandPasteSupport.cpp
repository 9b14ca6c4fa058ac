#include "Parlet/desktop/app/tests/WaylandPasteSupport.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>

#include "platform/Desktop/QtPasteboard.h"
#include "testsupport/Fixtures.h"

#include <linux/input-event-codes.h>
#include <X11/keysym.h>

namespace parlet::app::waylandtest {
namespace {

using Clock = std::chrono::steady_clock;

// Ends the keyboard and the application before the session.
class Teardown : public ::testing::Environment {
 public:
  void TearDown() override {
    desktop().keyboard.reset();
    desktop().app.reset();
    desktop().session.reset();
  }
};
[[maybe_unused]] const auto* const teardown = ::testing::AddGlobalTestEnvironment(new Teardown);

class SessionKeySink : public platform::desktop::KeyEventSink {
 public:
  explicit SessionKeySink(testsupport::SessionKeyboard& keyboard) : keyboard_(keyboard) {}
  void write(unsigned type, unsigned code, int value) override {
    if (type == EV_KEY) keyboard_.keycode(code, value != 0);
  }

 private:
  testsupport::SessionKeyboard& keyboard_;
};

}  // namespace

Desktop::Desktop(const DesktopOptions& options) {
  std::snprintf(name, sizeof name, "%s", options.program);
  testsupport::WaylandSession::Options started;
  started.compositor = options.compositor;
  session = testsupport::WaylandSession::start(started, whyNot);
  if (!session) return;
  qputenv("QT_QPA_PLATFORM", "xcb");  // Parlet's windows and clipboard go through Xwayland
  app = std::make_unique<QApplication>(argc, argv);
  keyboard = options.makeKeyboard();
  if (!keyboard->ready()) whyNot = keyboard->whyNot();
}

Desktop& desktop() {
  static Desktop d(desktopOptions());
  return d;
}

bool pumpUntil(const std::function<bool()>& done, milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

void pumpFor(milliseconds duration) {
  pumpUntil([] { return false; }, duration);
}

bool settled(const std::function<bool()>& check) {
  pumpFor(milliseconds(300));
  return check();
}

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> linesFrom(const std::string& text, std::size_t offset) {
  std::vector<std::string> lines;
  std::istringstream in(text.substr(std::min(offset, text.size())));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool installed(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null").c_str()) == 0;
}

Prompt writePrompt(const std::filesystem::path& folder) {
  Prompt prompt{folder / "prompt.sh", folder / "ready", folder / "focused", folder / "out"};
  std::ofstream(prompt.script) << "printf ready > '" << prompt.ready.string() << "'\n"
                               << "IFS= read -r -s -n 1 key\n"
                               << "printf focused > '" << prompt.focused.string() << "'\n"
                               << "IFS= read -e -r -p '$ ' line\n"
                               << "printf '%s' \"$line\" > '" << prompt.out.string() << ".part'\n"
                               << "mv '" << prompt.out.string() << ".part' '" << prompt.out.string() << "'\n";
  return prompt;
}

std::shared_ptr<platform::desktop::UinputPasteKeys> virtualKeyboard(testsupport::SessionKeyboard& keyboard) {
  platform::desktop::UinputPasteKeys::Options options;
  options.openSink = [&keyboard] { return std::make_unique<SessionKeySink>(keyboard); };
  return std::make_shared<platform::desktop::UinputPasteKeys>(std::move(options));
}

TriggerKey triggerKey(const std::string& title) {
  static const std::pair<const char*, TriggerKey> keys[] = {
      {"Right Alt", {XK_Alt_R, "Alt_R"}},         {"Left Alt", {XK_Alt_L, "Alt_L"}},
      {"Right Super", {XK_Super_R, "Super_R"}},   {"Left Super", {XK_Super_L, "Super_L"}},
      {"Right Control", {XK_Control_R, "Control_R"}}, {"Left Control", {XK_Control_L, "Control_L"}},
      {"Right Shift", {XK_Shift_R, "Shift_R"}},   {"Left Shift", {XK_Shift_L, "Shift_L"}}};
  for (const auto& [known, key] : keys)
    if (title == known) return key;
  ADD_FAILURE() << "no keysym for the trigger " << title;
  return {};
}

void SessionPasteTest::enterSession(const std::string& name, const std::string& clipboard,
                                    const std::string& selection) {
  if (!desktop().session || !desktop().keyboard || !desktop().keyboard->ready())
    GTEST_SKIP() << "no " << name << " session: " << desktop().whyNot;
  if (!installed("wl-copy") || !installed("wl-paste")) GTEST_SKIP() << "wl-clipboard is not installed";
  session = desktop().session.get();
  keyboard = desktop().keyboard.get();
  clipboardOwner = own({}, clipboard);
  ASSERT_NE(clipboardOwner, -1) << "wl-copy did not take the clipboard";
  selectionOwner = own({"--primary"}, selection);
  ASSERT_NE(selectionOwner, -1) << "wl-copy did not take the selection";
}

void SessionPasteTest::makePaster(const std::function<void(Paster::Dependencies&)>& complete) {
  queue = std::make_unique<QtMainQueue>();
  Paster::Dependencies d;
  d.mainQueue = queue.get();
  d.selection = std::make_shared<platform::desktop::QtPasteboard>(platform::desktop::QtPasteboard::Selection::primary);
  typist = virtualKeyboard(*keyboard);
  keys = std::make_shared<NotedChordKeys>(typist);
  d.keys = keys;
  focus = std::make_shared<platform::desktop::X11FocusedApplication>();
  d.focus = focus;
  d.log = [this](const std::string& line) { log.push_back(line); };
  complete(d);
  if (HasFatalFailure()) return;
  paster = std::make_unique<Paster>(std::move(d));
}

void SessionPasteTest::TearDown() {
  paster.reset();
  queue.reset();
  if (session) session->stopLaunched();  // the owners, and what a test that stopped early left running
}

pid_t SessionPasteTest::own(const std::vector<std::string>& options, const std::string& text) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<std::string> command{"wl-copy", "--foreground"};
    command.insert(command.end(), options.begin(), options.end());
    command.push_back(text);
    const pid_t pid = session->launch(command);
    if (pumpUntil([&] { return settled([&] { return paste(options) == text; }); }, std::chrono::seconds(8))) return pid;
    session->stop(pid);
  }
  return -1;
}

std::string SessionPasteTest::paste(std::vector<std::string> options) {
  // One that never gets the focus (a popup holds the keyboard) gives up, and the look reads nothing.
  std::vector<std::string> command{"timeout", "10", "wl-paste", "--no-newline"};
  command.insert(command.end(), options.begin(), options.end());
  auto reading = std::async(std::launch::async, [&] { return session->run(command).second; });
  pumpUntil([&] { return reading.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            std::chrono::seconds(10));
  return reading.get();
}

void SessionPasteTest::holdTrigger(std::uint32_t trigger, milliseconds hold) {
  keyboard->key(trigger, true);
  EXPECT_TRUE(typist->typeMaskingKey());
  pumpFor(hold);
  keyboard->key(trigger, false);
}

bool SessionPasteTest::typeUntil(std::uint32_t keysym, const std::function<bool()>& ready, std::chrono::seconds limit) {
  return pumpUntil([&] {
    keyboard->press({keysym});
    return settled(ready);
  }, limit);
}

bool SessionPasteTest::clearPage(const PageServer& server) {
  return pumpUntil([&] {
    keyboard->press({XK_Control_L, XK_End});
    for (std::size_t i = 0, n = server.text().value_or("").size(); i < n; ++i) keyboard->press({XK_BackSpace});
    return settled([&] { return server.text() == ""; });
  }, std::chrono::seconds(20));
}

namespace {

// The compositor and its Xwayland keep their settings, caches and state (KWin: its outputs, desktops
// and shortcuts) in the session, never in the home of whoever runs the tests.
TEST(WaylandSessionTest, TheCompositorLeavesTheUsersHomeAsItWas) {
  const testsupport::StandInHome home;
  {
    testsupport::WaylandSession::Options options;
    options.compositor = desktopOptions().compositor;
    std::string whyNot;
    const auto session = testsupport::WaylandSession::start(options, whyNot);
    if (!session) GTEST_SKIP() << whyNot;
  }
  EXPECT_EQ(home.left(), std::vector<std::string>{});
}

}  // namespace

}  // namespace parlet::app::waylandtest
