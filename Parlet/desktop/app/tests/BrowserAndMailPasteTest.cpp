// The whole application dictating into Debian's Firefox (a fresh profile: a page with a textarea and a
// contenteditable, whose title mirrors them and the keys the page saw) and Thunderbird's compose
// window (whose title mirrors its subject), under an X server of the test's own, with the default
// trigger, Right Alt on a US layout. Both open their menu bar when Alt is pressed and let go alone,
// and the paste chord then acts on the menu: the trigger held alone must reach them with another key
// before its release, whichever key the menu offers. Skips, saying why, where a program is missing.
#include <QProcess>
#include <QProcessEnvironment>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Parlet/core/HotkeyManager.h"
#include "Parlet/desktop/app/tests/EndToEndSupport.h"
#include "Parlet/desktop/app/tests/QuietProfile.h"
#include "platform/Desktop/tests/DesktopTestSession.h"
#include "platform/Desktop/tests/ForeignClipboard.h"
#include "testsupport/Fixtures.h"

// X11 last: Xlib's macros break Qt's and GoogleTest's headers.
#include <X11/keysym.h>

namespace parlet::app {
namespace {

namespace fs = std::filesystem;
using namespace endtoend;

const std::string kDictated = "Gr\xc3\xbc\xc3\x9f" "e an alle, bis morgen";


// The last `count` keys of the page's title ("+Alt", "-Unidentified"), oldest first.
std::vector<std::string> lastKeys(const std::string& title, std::size_t count) {
  const auto open = title.find("K["), close = title.find(']', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return {};
  std::vector<std::string> keys;
  std::istringstream words(title.substr(open + 2, close - open - 2));
  for (std::string word; words >> word;) keys.push_back(word);
  if (keys.size() > count) keys.erase(keys.begin(), keys.end() - static_cast<std::ptrdiff_t>(count));
  return keys;
}



// One account with an identity, whose mail is never fetched, so that a compose window can open.
const char* kMailAccount = R"(user_pref("mail.accountmanager.accounts", "account1,account2");
user_pref("mail.accountmanager.defaultaccount", "account1");
user_pref("mail.accountmanager.localfoldersserver", "server2");
user_pref("mail.account.account1.identities", "id1");
user_pref("mail.account.account1.server", "server1");
user_pref("mail.account.account2.server", "server2");
user_pref("mail.identity.id1.fullName", "Parlet Test");
user_pref("mail.identity.id1.useremail", "test@example.org");
user_pref("mail.identity.id1.valid", true);
user_pref("mail.server.server1.type", "pop3");
user_pref("mail.server.server1.hostname", "127.0.0.1");
user_pref("mail.server.server1.userName", "test");
user_pref("mail.server.server1.login_at_startup", false);
user_pref("mail.server.server1.check_new_mail", false);
user_pref("mail.server.server2.type", "none");
user_pref("mail.server.server2.hostname", "Local Folders");
user_pref("mail.server.server2.userName", "nobody");
)";

// The page: its title is "A[<textarea>] E[<contenteditable>] K[<the last keys, + down, - up>]". Once
// the textarea holds more than a key's worth, the contenteditable takes the focus.
const char* kPage = R"(<!doctype html><meta charset="utf-8"><title>loading</title>
<textarea id="area"></textarea><div id="editable" contenteditable="true" style="min-height: 3em"></div>
<script>
const area = document.getElementById("area"), editable = document.getElementById("editable");
let keys = [];
function show() {
  document.title = "A[" + area.value + "] E[" + editable.textContent + "] K[" + keys.slice(-6).join(" ") + "]";
}
addEventListener("keydown", e => { keys.push("+" + e.key); show(); }, true);
addEventListener("keyup", e => { keys.push("-" + e.key); show(); }, true);
area.addEventListener("input", () => { if (area.value.length > 1) editable.focus(); show(); });
editable.addEventListener("input", show);
area.focus();
show();
</script>
)";

// A Mozilla program on a fresh profile in a folder of its own, with no session bus to reach a running
// copy through.
class MozillaProgram {
 public:
  MozillaProgram(const std::string& program, const std::string& preferences, const QStringList& arguments) {
    const fs::path profile = folder.path() / "profile";
    fs::create_directories(profile);
    std::ofstream(profile / "user.js") << preferences;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", QString::fromStdString(folder.path().string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString((folder.path() / "config").string()));
    environment.insert("XDG_CACHE_HOME", QString::fromStdString((folder.path() / "cache").string()));
    environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QString::fromStdString((folder.path() / "no-bus").string()));
    environment.insert("NO_AT_BRIDGE", "1");
    environment.insert("GTK_A11Y", "none");
    environment.insert("MOZ_CRASHREPORTER_DISABLE", "1");
    environment.insert("LANG", "C.UTF-8");
    environment.insert("LC_ALL", "C.UTF-8");
    environment.remove("WAYLAND_DISPLAY");
    process.setProcessEnvironment(environment);
    process.setProgram(QString::fromStdString(program));
    process.setArguments(QStringList{"--no-remote", "--new-instance", "--profile", QString::fromStdString(profile.string())} +
                         arguments);
    process.start();
  }
  ~MozillaProgram() {
    process.kill();
    process.waitForFinished(5000);
  }
  testsupport::TempDir folder;
  QProcess process;
};

class BrowserAndMailPasteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_X_SESSION();
    desk = std::make_unique<desktoptest::XTestDisplay>();
    ASSERT_TRUE(desk->usable()) << "the test's X server lacks XTEST";
    ASSERT_EQ(desktoptest::session()->run({"setxkbmap", "us"}), 0) << "setxkbmap (x11-xkb-utils) failed or is absent";
    parlet = std::make_unique<LocalParlet>(engineSaying(kDictated), true);
    parlet->start();
    ASSERT_TRUE(parlet->controller().hotkeyInstalled());
    owner = std::make_unique<desktoptest::ForeignClipboardOwner>(std::map<std::string, std::string>{{"UTF8_STRING", userClipboard}});
    ASSERT_TRUE(owner->owns());
  }
  void TearDown() override { parlet.reset(); }

  // The window whose title begins with `prefix`, with the keyboard's focus; typing `probe` there must
  // show in its title as `echo` (it has the focus and takes keys), and a BackSpace takes it out again.
  std::optional<desktoptest::XTestDisplay::WindowId> focusWindow(const std::string& prefix, const std::string& echo,
                                                                 const std::string& idle) {
    std::optional<desktoptest::XTestDisplay::WindowId> window;
    if (!pumpUntil([&] { return (window = desk->windowTitled(prefix)).has_value(); }, std::chrono::seconds(90)))
      return std::nullopt;
    const unsigned x = desk->code(XK_x), backSpace = desk->code(XK_BackSpace);
    const bool took = pumpUntil([&] {
      desk->focus(*window);
      desk->key(x, true);
      desk->key(x, false);
      return pumpUntil([&] { return title(*window).find(echo) != std::string::npos; }, milliseconds(1500));
    }, std::chrono::seconds(60));
    if (!took) return std::nullopt;
    // Each x typed while the window was not ready yet may still come in: all go.
    pumpUntil([&] {
      desk->key(backSpace, true);
      desk->key(backSpace, false);
      return pumpUntil([&] { return title(*window).find(idle) != std::string::npos; }, milliseconds(500));
    }, std::chrono::seconds(20));
    return window;
  }

  std::string title(desktoptest::XTestDisplay::WindowId window) const { return desk->titleOf(window); }

  // Holds Right Alt while the microphone hears a second of tone.
  void dictate() { holdSpeaking(*desk, keyNamed("RALT"), parlet->microphone); }

  // The user's clipboard, soon after the window took the text.
  void expectTheUsersClipboardBack() {
    EXPECT_TRUE(pumpUntil([&] { return readClipboardWhilePumping("UTF8_STRING") == userClipboard; }, std::chrono::seconds(15)))
        << "the clipboard offers \"" << readClipboardWhilePumping("UTF8_STRING").value_or("nothing") << "\"";
  }

  const std::string userClipboard = "the user's own clipboard";
  std::unique_ptr<desktoptest::XTestDisplay> desk;
  testsupport::TempDir folder;
  std::unique_ptr<LocalParlet> parlet;
  std::unique_ptr<desktoptest::ForeignClipboardOwner> owner;
};

TEST_F(BrowserAndMailPasteTest, FirefoxGetsEachDictationAndOpensNoMenuWhateverTheTriggerKey) {
  if (!installed("firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed";
  const fs::path page = folder.path() / "page.html";
  std::ofstream(page) << kPage;
  MozillaProgram firefox("firefox-esr", kQuietProfile, {QString::fromStdString("file://" + page.string())});
  const auto window = focusWindow("A[", "A[x]", "A[]");
  ASSERT_TRUE(window) << "Firefox never showed the page, or it took no key: \"" << desk->titleOf(desk->windowTitled("A[").value_or(0)) << "\"";

  // Right Alt held while speaking: the textarea gets the dictation, then the contenteditable.
  dictate();
  EXPECT_TRUE(pumpUntil([&] { return title(*window).find("A[" + kDictated + "]") != std::string::npos; },
                        std::chrono::seconds(30)))
      << "the page's title is \"" << title(*window) << "\"";
  expectTheUsersClipboardBack();
  dictate();
  EXPECT_TRUE(pumpUntil([&] { return title(*window).find("E[" + kDictated + "]") != std::string::npos; },
                        std::chrono::seconds(30)))
      << "the page's title is \"" << title(*window) << "\"";
  expectTheUsersClipboardBack();

  // Every trigger the menu offers, tapped: between its press and its release the page sees another
  // key, one that types nothing, so that no tap of a lone modifier reaches it.
  const char* places[] = {"RALT", "LALT", "RWIN", "LWIN", "RCTL", "LCTL", "RTSH", "LFSH"};
  for (int row = 0; row < static_cast<int>(HotkeyManager::presets.size()); ++row) {
    SCOPED_TRACE(HotkeyManager::presets[row].title);
    parlet->controller().selectHotkey(row);
    const unsigned key = keyNamed(places[row]);
    ASSERT_NE(key, 0u);
    desk->key(key, true);
    // A person's tap is as long as the typed key takes to come; the release waits for it here.
    EXPECT_TRUE(pumpUntil([&] { return lastKeys(title(*window), 2) == std::vector<std::string>{"+Unidentified", "-Unidentified"}; },
                          std::chrono::seconds(10)))
        << "no other key reached the page while the trigger was down: \"" << title(*window) << "\"";
    desk->key(key, false);
    std::vector<std::string> keys;
    EXPECT_TRUE(pumpUntil([&] {
      keys = lastKeys(title(*window), 4);
      return keys.size() == 4 && keys[1] == "+Unidentified" && keys[2] == "-Unidentified" && keys[3][0] == '-';
    }, std::chrono::seconds(10))) << title(*window);
    if (keys.size() == 4) {
      EXPECT_EQ(keys[0].substr(1), keys[3].substr(1)) << "the trigger's press and release, around the other key";
      EXPECT_EQ(keys[0][0], '+');
    }
    const std::string seen = title(*window);
    EXPECT_TRUE(pumpUntil([&] { return !parlet->microphone || !parlet->microphone->isRunning(); }, std::chrono::seconds(10)));
    pumpFor(HotkeyManager::releaseDelay + milliseconds(100));  // no second tap: each press starts afresh
    EXPECT_NE(seen.find("E[" + kDictated + "]"), std::string::npos) << "the fields changed: \"" << seen << "\"";
    // A menu opened by the tap would take the next key; it goes to the page's field instead.
    const unsigned x = desk->code(XK_x), backSpace = desk->code(XK_BackSpace);
    desk->key(x, true);
    desk->key(x, false);
    EXPECT_TRUE(pumpUntil([&] { return title(*window).find("E[" + kDictated + "x]") != std::string::npos; },
                          std::chrono::seconds(10)))
        << "a key after the tap did not reach the page (a menu took it?): \"" << title(*window) << "\"";
    desk->key(backSpace, true);
    desk->key(backSpace, false);
    pumpUntil([&] { return title(*window).find("E[" + kDictated + "]") != std::string::npos; }, std::chrono::seconds(10));
  }
}

TEST_F(BrowserAndMailPasteTest, ThunderbirdsComposeWindowGetsTheDictationWithRightAlt) {
  if (!installed("thunderbird")) GTEST_SKIP() << "thunderbird is not installed";
  MozillaProgram thunderbird("thunderbird", std::string(kQuietProfile) + kMailAccount,
                             {"-compose", "to=someone@example.org"});
  // The compose window's focus is in the subject, which its title mirrors.
  const auto window = focusWindow("Write: ", "Write: x ", "(no subject)");
  ASSERT_TRUE(window) << "Thunderbird never showed a compose window, or it took no key";
  dictate();
  EXPECT_TRUE(pumpUntil([&] { return title(*window).rfind("Write: " + kDictated + " ", 0) == 0; },
                        std::chrono::seconds(30)))
      << "the compose window's title is \"" << title(*window) << "\"";
  expectTheUsersClipboardBack();
}

}  // namespace
}  // namespace parlet::app
