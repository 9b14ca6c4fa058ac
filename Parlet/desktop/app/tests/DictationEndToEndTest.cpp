// The whole application under an X server of the test's own (with a tray host and a compositor):
// the trigger key held through XTEST records a scripted clip, the clip is transcribed, and the text
// is pasted with the paste chord into a text field of another application, while the user's
// clipboard, owned by yet another client, comes back byte for byte.
#include <QApplication>
#include <QProcess>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Parlet/core/ParletLog.h"
#include "Parlet/core/Paster.h"
#include "Parlet/core/tests/RoadFixtures.h"
#include "Parlet/core/UserSettings.h"
#include "Parlet/desktop/app/DesktopApplication.h"
#include "Parlet/desktop/app/QtMainQueue.h"
#include "Parlet/desktop/app/tests/EndToEndSupport.h"
#include "platform/Audio/FakeCaptureEngine.h"
#include "platform/Desktop/tests/DesktopTestSession.h"
#include "platform/Desktop/tests/ForeignClipboard.h"
#include "testsupport/Fixtures.h"
#include "testsupport/HubTestServer.h"

// X11 last: Xlib's macros break Qt's and GoogleTest's headers.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace parlet::app {
namespace {

using namespace endtoend;

// The engine of this test: it checks that a clip arrived and answers with a fixed text.
class ScriptedEngine : public SpeechEngine {
 public:
  std::vector<EngineResult> transcribe(const std::string& audioPath) override {
    {
      std::lock_guard lock(mutex);
      paths.push_back(audioPath);
    }
    // Held back while the test says so (for at most 30 s).
    for (int i = 0; i < 3000 && holding; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return {{" Parlet types what you say. "}};
  }
  std::size_t transcriptions() {
    std::lock_guard lock(mutex);
    return paths.size();
  }
  std::mutex mutex;
  std::vector<std::string> paths;
  std::atomic<bool> holding{false};
};

// The whole screen while recording: saved with PARLET_SCREENSHOT_DIR; the pill must show up in the
// panel's place at the bottom centre (80 points above the bottom edge), over a plain background.
void checkPillOnScreen(const QImage& screen) {
  ASSERT_FALSE(screen.isNull());
  if (const char* folder = std::getenv("PARLET_SCREENSHOT_DIR"))
    screen.save(QString::fromStdString((std::filesystem::path(folder) / "desktop-recording.png").string()));
  EXPECT_EQ(screen.size(), QGuiApplication::primaryScreen()->size() * screen.devicePixelRatio());
  EXPECT_GT(pillPixels(screen), pillWidth * pillHeight / 4) << "no pill on the screen";
}

// A client of the test's own asks for the clipboard's text naming the active window as the one asking
// (X11 lets any client do so), and reads nothing.
void askNamingTheActiveWindow() {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Window active = activeWindow(d);
  EXPECT_NE(active, None) << "no active window";
  XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, "UTF8_STRING", False),
                    XInternAtom(d, "PARLET_NAMED", False), active, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
}

class DictationEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { useOwnPrivateFolder(); }
  void SetUp() override {
    REQUIRE_X_SESSION();
    keyboard = std::make_unique<desktoptest::XTestDisplay>();
    ASSERT_TRUE(keyboard->usable()) << "the test's X server lacks XTEST";
    queue = std::make_unique<QtMainQueue>();
    environment.set("XDG_CONFIG_HOME", (folder.path() / "config").string());
    settings.setValue(UserSettings::hasOnboardedKey, true);
    owner = std::make_unique<desktoptest::ForeignClipboardOwner>(
        std::map<std::string, std::string>{{"UTF8_STRING", ownText}, {"application/x-parlet-check", ownBytes}});
    target = std::make_unique<PasteTarget>();
    ASSERT_TRUE(pumpUntil([&] { target->poll(); return target->ready; }, std::chrono::seconds(10)))
        << "the paste target never got the keyboard focus";
  }
  // The other application again, started with these arguments (PasteTargetProgram.cpp).
  void restartTarget(const QStringList& arguments) {
    target.reset();
    target = std::make_unique<PasteTarget>(arguments);
    ASSERT_TRUE(pumpUntil([&] { target->poll(); return target->ready; }, std::chrono::seconds(10)))
        << "the paste target never got the keyboard focus";
  }

  void TearDown() override {
    if (layoutChanged) desktoptest::session()->run({"setxkbmap", "us"});
    parlet.reset();
    target.reset();
    owner.reset();
    queue.reset();
  }

  // Parlet with this engine (none: the application's own), a scripted microphone and the test's
  // settings and archive, started.
  void startParlet(SpeechEngineFactory engines) {
    DesktopApplication::Options options;
    options.engineFactory = std::move(engines);
    options.recorderFactory = captureRecorderFactory([this] {
      microphone = std::make_shared<platform::audio::FakeCaptureEngine>();
      return microphone;
    });
    options.settings = &settings;
    options.archive = &archive;
    parlet = std::make_unique<DesktopApplication>(*queue, std::move(options));
    parlet->start();
  }

  // Parlet on the scripted engine, its hotkey in place and its log there to read.
  void startScripted() {
    startParlet([this](const EngineOptions&) { return scripted; });
    ASSERT_TRUE(parlet->controller().hotkeyInstalled());
    ASSERT_FALSE(ParletLog::url().empty()) << "no log file to read";
  }

  // The X server's keyboard on `layout`, taken up by the other application; the US layout comes back
  // when the test ends.
  void useLayout(const char* layout) {
    layoutChanged = true;
    ASSERT_EQ(desktoptest::session()->run({"setxkbmap", layout}), 0) << "setxkbmap (x11-xkb-utils) failed or is absent";
    pumpFor(milliseconds(300));
  }

  // Holds Right Alt while the microphone hears `hold` of tone; the screen as it was midway. The key
  // stays down until the recording has all of that audio, however slowly this thread gets to push
  // it on a busy machine (the engine decodes nothing from a clip of a second or less).
  QImage dictate(milliseconds hold) {
    const KeyCode rightAlt = keyNamed("RALT");
    keyboard->key(rightAlt, true);
    EXPECT_TRUE(pumpUntil([&] { return microphone && microphone->isRunning(); })) << "no recording started";
    const std::size_t samples = static_cast<std::size_t>(hold.count()) * 16;
    std::size_t sample = 0;
    QImage screen;
    while (microphone && sample < samples) {
      std::vector<float> tone(320);
      for (float& value : tone) value = 0.3f * std::sin(2 * M_PI * 440 * double(sample++) / 16000);
      EXPECT_TRUE(microphone->push({tone})) << "the recording ended early";
      pumpFor(milliseconds(20));
      if (screen.isNull() && sample > samples * 6 / 10) screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    }
    keyboard->key(rightAlt, false);
    return screen;
  }

  // Tone into the running recording for `length`, or until the recording ends.
  void speak(milliseconds length) {
    const std::size_t samples = static_cast<std::size_t>(length.count()) * 16;
    for (std::size_t sample = 0; microphone && microphone->isRunning() && sample < samples;) {
      std::vector<float> tone(320);
      for (float& value : tone) value = 0.3f * std::sin(2 * M_PI * 440 * double(sample++) / 16000);
      microphone->push({tone});
      pumpFor(milliseconds(20));
    }
  }

  // Nothing of a chord was kept: no transcription, archive entry, paste, notice or lock, the
  // microphone and the pill are off, and the log shows `chords` cancelled presses and no road.
  void expectNothingDictated(std::uintmax_t logStart, std::size_t chords) {
    pumpFor(milliseconds(700));  // past the wait for a second tap
    EXPECT_TRUE(scripted->paths.empty()) << scripted->paths.size() << " clips transcribed";
    EXPECT_TRUE(archive.entries().empty());
    const OverlayModel& pill = parlet->controller().overlay().model();
    EXPECT_EQ(pill.notice(), std::nullopt);
    EXPECT_FALSE(pill.locked());
    EXPECT_FALSE(pill.visible());
    EXPECT_FALSE(microphone && microphone->isRunning()) << "the microphone is still on";
    const std::string log = logFrom(logStart);
    std::size_t cancelled = 0;
    for (std::size_t at = log.find("hotkey chord state="); at != std::string::npos; at = log.find("hotkey chord state=", at + 1))
      ++cancelled;
    EXPECT_EQ(cancelled, chords) << log;
    EXPECT_NE(log.find("pipeline.cancel"), std::string::npos) << log;
    for (const char* road : {"pipeline.stop", "transcribe begin", "pasting"})
      EXPECT_EQ(log.find(road), std::string::npos) << road << " in\n" << log;
  }

  bool fieldShows(const std::string& text) {
    return pumpUntil([&] { target->poll(); return target->text == text; }, std::chrono::seconds(15));
  }

  // 0.6 s after the paste the clipboard is the user's again, every format byte for byte.
  void expectClipboardRestored() {
    pumpFor(milliseconds(900));
    EXPECT_EQ(readClipboardWhilePumping("UTF8_STRING"), ownText);
    EXPECT_EQ(readClipboardWhilePumping("application/x-parlet-check"), ownBytes);
  }

  // The user's clipboard, held by another client, with a format of bytes that are not text.
  const std::string ownText = "the user's own clipboard";
  const std::string ownBytes = std::string("\x00\xff\x01 binary \x7f\x80", 12);

  std::unique_ptr<desktoptest::XTestDisplay> keyboard;
  testsupport::EnvironmentGuard environment;
  testsupport::TempDir folder;
  std::unique_ptr<QtMainQueue> queue;
  InMemorySettings settings;
  TranscriptArchive archive{folder.path() / "transcripts.json"};
  std::shared_ptr<platform::audio::FakeCaptureEngine> microphone;
  std::shared_ptr<ScriptedEngine> scripted = std::make_shared<ScriptedEngine>();  // what the chords may not reach
  std::unique_ptr<desktoptest::ForeignClipboardOwner> owner;
  std::unique_ptr<PasteTarget> target;
  std::unique_ptr<DesktopApplication> parlet;
  bool layoutChanged = false;
};

TEST_F(DictationEndToEndTest, HeldTriggerKeyPastesTheTranscriptIntoAnotherApplicationAndTheClipboardComesBack) {
  auto engine = std::make_shared<ScriptedEngine>();
  startParlet([engine](const EngineOptions&) { return engine; });
  ASSERT_TRUE(parlet->controller().hotkeyInstalled());

  checkPillOnScreen(dictate(milliseconds(1000)));
  EXPECT_TRUE(fieldShows("Parlet types what you say.")) << "the field holds \"" << target->text << "\"";
  ASSERT_EQ(engine->paths.size(), 1u);
  ASSERT_FALSE(archive.entries().empty());
  EXPECT_EQ(archive.entries().front().text, "Parlet types what you say.");
  expectClipboardRestored();
}

// The application's own engine: on first start it downloads a narrow stand-in of its model from the
// local repository service (the menu showing the download), packs and loads it, and the decoder's
// scripted words reach the other application's field.
TEST_F(DictationEndToEndTest, FirstStartDownloadsTheModelWithProgressInTheMenuThenDictates) {
  const std::vector<std::int64_t> script = testing::sayWords(2, 1.0);
  testsupport::HubTestServer server;
  const std::string repo = "openai/whisper-base.en";
  const auto dims = testing::narrowDimensions();
  server.addRepository("models", repo);
  server.addFile("models", repo, "config.json", testing::checkpointConfigJson(dims));
  server.addFile("models", repo, "model.safetensors", testing::checkpointWeights(testing::scriptedWeights(dims, script)), true);
  server.addFile("models", repo, "tokenizer.json", testing::generatedTokenizerJson(), true);
  server.addFile("models", repo, "tokenizer_config.json", testing::generatedTokenizerConfigJson());
  environment.set("HOME", (folder.path() / "home").string());  // the model cache's default place
  environment.set("XDG_CACHE_HOME", std::nullopt);
  environment.set("HF_ENDPOINT", server.endpoint());
  environment.set("CI_DISABLE_NETWORK_MONITOR", "1");  // online, whatever this machine's interfaces say

  std::vector<std::optional<double>> downloads;
  std::vector<StatusIcon> icons;
  startParlet(nullptr);
  parlet->controller().menu().observe([&] {
    const StatusMenu& menu = parlet->controller().menu().get();
    if (downloads.empty() || downloads.back() != menu.modelDownload) downloads.push_back(menu.modelDownload);
    if (icons.empty() || icons.back() != menu.icon) icons.push_back(menu.icon);
  });
  ASSERT_TRUE(pumpUntil([&] { return icons.size() >= 1 && icons.back() == StatusIcon::idle; }, std::chrono::seconds(60)))
      << "the model never finished loading";
  ASSERT_GE(downloads.size(), 2u) << "the menu never showed the download";
  EXPECT_TRUE(downloads.front().has_value());
  EXPECT_EQ(downloads.back(), std::nullopt);
  EXPECT_EQ(parlet->controller().overlay().model().notice(), std::nullopt) << "the model failed to load";

  dictate(milliseconds(1600));
  EXPECT_TRUE(fieldShows(testing::spokenText(script))) << "the field holds \"" << target->text << "\"";
  expectClipboardRestored();
}

// A layout where Right Alt is AltGr, and Right Control with End: the trigger key used with another
// key types that key's character into the other application and dictates nothing, however fast the
// chords come (two within the wait for a second tap are no double tap) or however long they are
// held. The trigger alone still dictates on such a layout afterwards.
TEST_F(DictationEndToEndTest, ChordsWithTheTriggerKeyTypeTheirCharactersAndDictateNothing) {
  ASSERT_NO_FATAL_FAILURE(startScripted());

  struct Case {
    const char* layout;
    std::vector<const char*> keys;  // the keys' names, each typed while Right Alt is held
    std::string typed;
  };
  const Case cases[] = {
      {"de", {"AD01", "AD03", "AE08", "AE09", "AE07", "AE10", "AE11", "LSGT"}, "@\u20ac[]{}\\|"},
      {"fr", {"AE10", "AE04", "AE05", "AE11", "AE12", "AE03"}, "@{[]}#"},
  };
  const KeyCode altGr = keyNamed("RALT");
  ASSERT_NE(altGr, 0);
  std::string field;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    ASSERT_NO_FATAL_FAILURE(useLayout(c.layout));
    const std::uintmax_t logStart = logSize();
    for (const char* name : c.keys) {
      const KeyCode key = keyNamed(name);
      ASSERT_NE(key, 0) << name;
      for (auto [code, down] : {std::pair{altGr, true}, {key, true}, {key, false}, {altGr, false}}) {
        keyboard->key(code, down);
        pumpFor(milliseconds(40));  // at a typist's speed
      }
    }
    field += c.typed;
    EXPECT_TRUE(fieldShows(field)) << "the field holds \"" << target->text << "\"";
    expectNothingDictated(logStart, c.keys.size());
  }

  // Right Control as the trigger, held with End for 1.2 s while the microphone hears a tone.
  ASSERT_EQ(desktoptest::session()->run({"setxkbmap", "us"}), 0);
  parlet->controller().selectHotkey(4);
  const std::uintmax_t logStart = logSize();
  const KeyCode control = keyNamed("RCTL"), end = keyNamed("END");
  keyboard->key(control, true);
  ASSERT_TRUE(pumpUntil([&] { return microphone && microphone->isRunning(); })) << "no recording started";
  speak(milliseconds(300));
  keyboard->key(end, true);
  speak(milliseconds(900));
  keyboard->key(end, false);
  keyboard->key(control, false);
  expectNothingDictated(logStart, 1);
  EXPECT_EQ(target->text, field);

  // Right Alt alone, on an AltGr layout, dictates as before.
  parlet->controller().selectHotkey(0);
  ASSERT_EQ(desktoptest::session()->run({"setxkbmap", "de"}), 0);
  dictate(milliseconds(1000));
  EXPECT_TRUE(fieldShows(field + "Parlet types what you say.")) << "the field holds \"" << target->text << "\"";
  EXPECT_EQ(scripted->paths.size(), 1u);
  expectClipboardRestored();
}

// A program busy when the chord comes (Java just started, a loaded machine) fetches the clipboard a
// second or two later: it gets the dictation, not the user's old clipboard, which comes back after.
TEST_F(DictationEndToEndTest, AWindowSlowToFetchTheClipboardGetsTheDictationAndTheClipboardComesBackAfter) {
  ASSERT_NO_FATAL_FAILURE(startScripted());
  for (const char* delay : {"1200", "2000"}) {
    SCOPED_TRACE(std::string("pastes ") + delay + " ms after the chord");
    ASSERT_NO_FATAL_FAILURE(restartTarget({"--paste-after", delay}));
    dictate(milliseconds(1000));
    EXPECT_TRUE(fieldShows("Parlet types what you say.")) << "the field holds \"" << target->text << "\"";
    expectClipboardRestored();
  }
  EXPECT_EQ(parlet->controller().overlay().model().notice(), std::nullopt);
}

// A window busy past Parlet's wait (5 s) pastes its queued Ctrl+V when it wakes, here 5.5 s after the
// chord. The text stays on the clipboard, for it, for other programs and for the user's own paste,
// and the pill says so; when another program took the clipboard meanwhile, that stays, and the pill
// says the text was not taken. A client that names the window as the one asking for the clipboard
// (X11 lets any client do that) changes nothing. Under a window manager, as users run it.
TEST_F(DictationEndToEndTest, AWindowThatTakesNothingIn5sFindsWhatThePillSaysOnTheClipboard) {
  std::string whyNot;
  if (!desktoptest::session()->startWindowManager(whyNot)) GTEST_SKIP() << whyNot;
  struct StopWindowManager {
    ~StopWindowManager() { desktoptest::session()->stopWindowManager(); }
  } stopWindowManager;
  ASSERT_NO_FATAL_FAILURE(startScripted());
  const std::string dictation = "Parlet types what you say.";
  const std::string copied = "copied meanwhile";
  const std::string kept = Paster::keptNotice, notTaken = Paster::notTakenNotice;
  enum class Meanwhile { nothing, copyAt1s, fetchAt6s, nameTheWindowAt2sAnd6s, userPastesAt8s };
  struct Case {
    const char* what;
    bool held;  // the user's clipboard before, else none
    Meanwhile meanwhile;
    std::string targetGets;  // with userPastesAt8s, the field the user pastes into
    std::string clipboardAfter;
    std::string notice;  // also once the window has taken the text
  } cases[] = {
      {"held, nothing", true, Meanwhile::nothing, dictation, dictation, kept},
      {"empty, nothing", false, Meanwhile::nothing, dictation, dictation, kept},
      {"held, another program copies at 1 s", true, Meanwhile::copyAt1s, copied, copied, notTaken},
      {"held, a second program fetches at 6 s", true, Meanwhile::fetchAt6s, dictation, dictation, kept},
      {"held, a client names the window at 2 s and 6 s", true, Meanwhile::nameTheWindowAt2sAnd6s, dictation, dictation,
       kept},
      {"held, the window never fetches; the user pastes into its other field at 8 s", true, Meanwhile::userPastesAt8s,
       dictation, dictation, kept},
  };
  const OverlayModel& pill = parlet->controller().overlay().model();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool never = c.meanwhile == Meanwhile::userPastesAt8s;
    ASSERT_NO_FATAL_FAILURE(restartTarget(never ? QStringList{"--ignore-paste", "--second-field"}
                                                : QStringList{"--paste-after", "5500"}));
    owner.reset();
    desktoptest::dropClipboardOwner();
    if (c.held)
      owner = std::make_unique<desktoptest::ForeignClipboardOwner>(
          std::map<std::string, std::string>{{"UTF8_STRING", ownText}, {"application/x-parlet-check", ownBytes}});
    const std::uintmax_t logStart = logSize();
    dictate(milliseconds(1000));
    ASSERT_TRUE(pumpUntil([&] { return logFrom(logStart).find("paste: posted") != std::string::npos; },
                          std::chrono::seconds(15)));
    const auto chord = std::chrono::steady_clock::now();
    const auto until = [&](milliseconds after) {
      const auto left = std::chrono::duration_cast<milliseconds>(chord + after - std::chrono::steady_clock::now());
      pumpFor(std::max(milliseconds(0), left));
    };
    std::unique_ptr<desktoptest::ForeignClipboardOwner> other;
    switch (c.meanwhile) {
      case Meanwhile::copyAt1s:
        until(milliseconds(1000));
        other = std::make_unique<desktoptest::ForeignClipboardOwner>(
            std::map<std::string, std::string>{{"UTF8_STRING", copied}});
        break;
      case Meanwhile::fetchAt6s:
        until(milliseconds(6000));
        EXPECT_EQ(readClipboardWhilePumping("UTF8_STRING"), dictation) << "a second program's fetch";
        break;
      case Meanwhile::nameTheWindowAt2sAnd6s:
        until(milliseconds(2000));
        askNamingTheActiveWindow();
        until(milliseconds(6000));
        askNamingTheActiveWindow();
        break;
      case Meanwhile::userPastesAt8s:
        until(milliseconds(8000));
        keyboard->key(keyNamed("TAB"), true);
        keyboard->key(keyNamed("TAB"), false);
        pumpFor(milliseconds(300));
        keyboard->key(keyNamed("LCTL"), true);
        keyboard->key(keyNamed("AB04"), true);  // V on a US layout
        keyboard->key(keyNamed("AB04"), false);
        keyboard->key(keyNamed("LCTL"), false);
        break;
      case Meanwhile::nothing:
        break;
    }
    EXPECT_TRUE(pumpUntil([&] { return pill.notice() == c.notice; }, std::chrono::seconds(15))) << logFrom(logStart);
    EXPECT_TRUE(pumpUntil([&] { target->poll(); return (never ? target->second : target->text) == c.targetGets; },
                          std::chrono::seconds(15)))
        << "the field holds \"" << (never ? target->second : target->text) << "\"\n" << logFrom(logStart);
    EXPECT_EQ(pill.notice(), c.notice) << "once the window has taken the text";
    EXPECT_EQ(readClipboardWhilePumping("UTF8_STRING"), c.clipboardAfter);
    if (never) {
      EXPECT_EQ(target->text, "") << "the window that never pastes";
    }
    other.reset();
  }
  ASSERT_FALSE(archive.entries().empty());
  EXPECT_EQ(archive.entries().front().text, dictation);
  owner = std::make_unique<desktoptest::ForeignClipboardOwner>(
      std::map<std::string, std::string>{{"UTF8_STRING", ownText}, {"application/x-parlet-check", ownBytes}});
}

// A clipboard that was empty before the dictation (no program offers one) is empty again after it.
TEST_F(DictationEndToEndTest, AnEmptyClipboardIsEmptyAgainAfterTheDictation) {
  ASSERT_NO_FATAL_FAILURE(startScripted());
  owner.reset();
  desktoptest::dropClipboardOwner();
  ASSERT_EQ(readClipboardWhilePumping("UTF8_STRING"), std::nullopt);
  dictate(milliseconds(1000));
  EXPECT_TRUE(fieldShows("Parlet types what you say.")) << "the field holds \"" << target->text << "\"";
  EXPECT_TRUE(pumpUntil([] { return readClipboardWhilePumping("UTF8_STRING") == std::nullopt; }, std::chrono::seconds(15)))
      << "the clipboard still offers \"" << readClipboardWhilePumping("UTF8_STRING").value_or("") << "\"";
  EXPECT_EQ(readClipboardWhilePumping("UTF8_STRING"), std::nullopt) << "a moment later too";
}

// A keyboard whose only layout has no Latin letters (Russian, Greek, Hebrew, Arabic): no key types
// "v", yet the chord pastes and the log says so only because it did.
TEST_F(DictationEndToEndTest, OnAKeyboardWithOnlyANonLatinLayoutTheTranscriptLands) {
  ASSERT_NO_FATAL_FAILURE(startScripted());
  std::string field;
  for (const char* layout : {"ru", "gr", "il", "ara"}) {
    SCOPED_TRACE(layout);
    ASSERT_NO_FATAL_FAILURE(useLayout(layout));
    const std::uintmax_t logStart = logSize();
    dictate(milliseconds(1000));
    field += "Parlet types what you say.";
    EXPECT_TRUE(fieldShows(field)) << "the field holds \"" << target->text << "\"";
    const std::string log = logFrom(logStart);
    EXPECT_NE(log.find("paste: posted Ctrl+V"), std::string::npos) << log;
    EXPECT_EQ(log.find("not pasted"), std::string::npos) << log;
    expectClipboardRestored();
  }
}

// A keymap without Control (keys remapped by hand): no paste chord can be typed, so the transcript
// stays on the clipboard, the pill says so, the other application's field is left alone and the log
// never says the chord was posted.
TEST_F(DictationEndToEndTest, WhenNoChordCanBeTypedTheTranscriptStaysOnTheClipboardAndThePillSaysSo) {
  ASSERT_NO_FATAL_FAILURE(startScripted());
  target->poll();
  const std::string field = target->text;
  layoutChanged = true;  // the US layout puts Control back
  keyboard->unmap({XK_Control_L, XK_Control_R});
  pumpFor(milliseconds(300));
  const std::uintmax_t logStart = logSize();
  dictate(milliseconds(1000));

  const OverlayModel& pill = parlet->controller().overlay().model();
  EXPECT_TRUE(pumpUntil([&] { return pill.notice() == std::string(Paster::keptNotice); }, std::chrono::seconds(15)))
      << logFrom(logStart);
  const std::string log = logFrom(logStart);
  EXPECT_NE(log.find("paste: not pasted"), std::string::npos) << log;
  EXPECT_EQ(log.find("paste: posted"), std::string::npos) << log;
  pumpFor(milliseconds(900));  // past the time the clipboard would have been put back
  EXPECT_EQ(readClipboardWhilePumping("UTF8_STRING"), "Parlet types what you say.");
  target->poll();
  EXPECT_EQ(target->text, field);
  ASSERT_FALSE(archive.entries().empty());
  EXPECT_EQ(archive.entries().front().text, "Parlet types what you say.");
}

// Shift or Control as the trigger: a click (Shift+click extends a selection) or a turn of the wheel
// while it is held, or between two taps, is a chord and records nothing, whoever speaks meanwhile.
TEST_F(DictationEndToEndTest, ClicksAndTheWheelWithTheTriggerKeyDictateNothing) {
  ASSERT_NO_FATAL_FAILURE(startScripted());
  target->poll();
  const std::string field = target->text;
  struct Case {
    const char* name;
    int presetRow;
    const char* key;
    bool betweenTaps;  // else while held
    unsigned button;
  };
  const Case cases[] = {
      {"Left Shift held over a click", 7, "LFSH", false, 1},
      {"Right Control held over the wheel", 4, "RCTL", false, 5},
      {"a click between two taps of Right Shift", 6, "RTSH", true, 1},
      {"the wheel between two taps of Left Control", 5, "LCTL", true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parlet->controller().selectHotkey(c.presetRow);
    const std::uintmax_t logStart = logSize();
    const KeyCode trigger = keyNamed(c.key);
    ASSERT_NE(trigger, 0);
    keyboard->key(trigger, true);
    ASSERT_TRUE(pumpUntil([&] { return microphone && microphone->isRunning(); })) << "no recording started";
    if (c.betweenTaps) {
      // The click goes with the release, so that a busy machine cannot push it past the wait for a
      // second tap.
      keyboard->key(trigger, false);
      keyboard->click(200, 80, c.button);
      speak(milliseconds(1500));
    } else {
      speak(milliseconds(300));
      keyboard->click(200, 80, c.button);  // in the other application's field
      speak(milliseconds(1700));
      keyboard->key(trigger, false);
    }
    expectNothingDictated(logStart, 1);
  }
  target->poll();
  EXPECT_EQ(target->text, field);
}

// Parlet's tray icon clicked open while the transcript is still being made: the text goes to the
// window that had the focus before the menu opened, not into the menu.
TEST_F(DictationEndToEndTest, ATranscriptThatFinishesWhileTheTrayMenuIsOpenGoesToTheWindowBelow) {
  ASSERT_NO_FATAL_FAILURE(startScripted());
  const QWindow* icon = nullptr;
  ASSERT_TRUE(pumpUntil([&] {
    for (const QWindow* window : QGuiApplication::allWindows())
      if (window->isVisible() && window->type() != Qt::Popup && window->width() <= 64 && window->height() <= 64)
        icon = window;
    return icon != nullptr;
  })) << "no tray icon";
  const std::uintmax_t logStart = logSize();
  scripted->holding = true;
  dictate(milliseconds(1000));
  ASSERT_TRUE(pumpUntil([&] { return scripted->transcriptions() == 1; }, std::chrono::seconds(10)));
  const auto [x, y] = keyboard->centreOf(*icon);
  keyboard->click(x, y);
  ASSERT_TRUE(pumpUntil([] { return QApplication::activePopupWidget() != nullptr; })) << "the tray menu did not open";
  pumpFor(milliseconds(300));
  scripted->holding = false;

  EXPECT_TRUE(fieldShows("Parlet types what you say.")) << "the field holds \"" << target->text << "\"";
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << "the menu is still open";
  const std::string log = logFrom(logStart);
  EXPECT_NE(log.find("paste: a menu of Parlet is open"), std::string::npos) << log;
  EXPECT_NE(log.find("paste: posted Ctrl+V"), std::string::npos) << log;
  expectClipboardRestored();
}

}  // namespace
}  // namespace parlet::app
