// The whole application under an X server of the test's own, on its real microphone: a sound server
// of the test's own whose microphone is live, as a real one is (what it hears before a recording
// starts is gone). The trigger key goes down through XTEST as the user starts to speak; the
// recording that reaches the engine must hold the speech from its start, and Parlet's log and
// standard error show how the press went.
#include <QApplication>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Parlet/desktop/app/DesktopApplication.h"
#include "Parlet/desktop/app/tests/EndToEndSupport.h"
#include "platform/Audio/AudioFile.h"
#include "platform/Audio/tests/PulseAudioServer.h"
#include "platform/Audio/tests/Signals.h"
#include "platform/Audio/tests/SoundConfiguration.h"
#include "platform/Audio/tests/StandardError.h"
#include "platform/Desktop/tests/DesktopTestSession.h"
#include "testsupport/Fixtures.h"

// X11 last: Xlib's macros break Qt's and GoogleTest's headers.
#include <X11/keysym.h>

namespace parlet::app {
namespace {

using namespace endtoend;

// The engine of this test: it keeps the samples of each recording it is given.
class KeepingEngine : public SpeechEngine {
 public:
  std::vector<EngineResult> transcribe(const std::string& audioPath) override {
    platform::audio::AudioFile file(audioPath);
    auto buffer = platform::audio::AudioPCMBuffer::make(file.processingFormat(), static_cast<std::uint32_t>(file.length()));
    if (buffer) file.read(*buffer, buffer->frameCapacity());
    std::lock_guard lock(mutex);
    recordings.push_back(buffer ? std::move(*buffer).takeChannel0() : std::vector<float>{});
    return {{" Every word of it. "}};
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return recordings.size();
  }
  std::mutex mutex;
  std::vector<std::vector<float>> recordings;
};

// A sound server of the test's own whose microphone is live, and Right Alt pressed or released
// through XTEST.
class MicrophoneEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    useOwnPrivateFolder();
    REQUIRE_X_SESSION();
    server.emplace(audiotest::PulseAudioServer::Microphone::live);
    if (server->whyNot()) GTEST_SKIP() << *server->whyNot();
    display.emplace();
    ASSERT_TRUE(display->usable()) << "the test's X server lacks XTEST";
    rightAlt = display->code(XK_Alt_R);
  }
  void key(bool down) { display->key(rightAlt, down); }
  // Parlet on `engine`, its trigger key watched; a second for start-up, then the user reaches for it.
  void startParlet() {
    parlet = std::make_unique<LocalParlet>(engine);
    parlet->start();
    ASSERT_TRUE(parlet->controller().hotkeyInstalled());
    pumpFor(milliseconds(1000));
  }

  std::optional<audiotest::PulseAudioServer> server;
  std::optional<desktoptest::XTestDisplay> display;
  unsigned rightAlt = 0;
  std::shared_ptr<KeepingEngine> engine = std::make_shared<KeepingEngine>();
  std::unique_ptr<LocalParlet> parlet;
};

// The sound configuration also holds another device, on a sound server that takes 0.3 s to answer,
// which a dictation has no business opening. Twice, the user presses Right Alt as they start to
// speak a 1.5 s phrase and lets go when it is over: each recording holds the phrase from its first
// syllable to its last, the log says how soon the first audio came and nothing failed, and standard
// error carries the application's log lines only.
TEST_F(MicrophoneEndToEndTest, ADictationSpokenFromTheMomentTheKeyGoesDownComesBackWhole) {
  testsupport::TempDir folder;
  audiotest::OtherServer slow(folder.path() / "slow", milliseconds(300));
  const audiotest::AlsaConfiguration configuration(folder.path() / "test.conf", slow.deviceDefinition("slow"));
  ASSERT_NO_FATAL_FAILURE(startParlet());

  const std::vector<float> speech = audiotest::sweep(1.5);
  const std::uintmax_t logStart = logSize();
  const std::string printed = audiotest::standardErrorOf([&] {
    for (std::size_t dictation = 1; dictation <= 2; ++dictation) {
      server->heardOut();  // nothing of the first phrase is left to begin the second recording
      std::thread speaker([&] { server->speakLive(speech); });
      key(true);
      // The phrase, and a moment for its last syllable to reach the recording.
      pumpFor(milliseconds(1500 + 300));
      speaker.join();
      key(false);
      EXPECT_TRUE(pumpUntil([&] { return engine->count() >= dictation; }, std::chrono::seconds(10)))
          << "dictation " << dictation << " never reached the engine:\n" << logFrom(logStart);
    }
  });
  parlet.reset();

  const std::string log = logFrom(logStart);
  ASSERT_EQ(engine->recordings.size(), 2u);
  for (const std::vector<float>& recording : engine->recordings) {
    ASSERT_GE(recording.size(), 800u);
    EXPECT_LT(audiotest::startWithin(speech, recording), 0.15) << "the first syllable is missing:\n" << log;
    EXPECT_GT(recording.size(), speech.size() * 85 / 100) << "the recording lacks much of the phrase";
  }
  std::size_t heard = 0;
  for (std::size_t at = log.find("recorder first audio "); at != std::string::npos; at = log.find("recorder first audio ", at + 1))
    ++heard;
  EXPECT_EQ(heard, 2u) << log;
  EXPECT_EQ(log.find("FAILED"), std::string::npos) << log;
  EXPECT_EQ(slow.connections(), 0) << "a dictation opened another device";
  // The application's log lines ("[12:34:56.789] pipeline.start ..."), nothing of the sound libraries.
  std::istringstream lines(printed);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(line.starts_with("[")) << line;
}

// The sound server stops answering (SIGSTOP) while Parlet is idle, and the user presses Right Alt:
// the event loop never waits for it (a timer ticking every 20 ms is never late by 1.5 s, which leaves
// room for a busy machine and is still well short of the 2 s a wait for the server's answer would
// take), and within 3 s of the press the pill says "Microphone not answering"; so does a second press
// while the server still hangs. Once the server answers again, the next press records the speech.
TEST_F(MicrophoneEndToEndTest, ASoundServerThatHangsNeverHoldsTheApplication) {
  ASSERT_NO_FATAL_FAILURE(startParlet());
  const OverlayModel& pill = parlet->controller().overlay().model();

  using Clock = std::chrono::steady_clock;
  Clock::duration longestGap{};
  Clock::time_point lastBeat = Clock::now();
  QTimer beat;
  beat.setInterval(20);
  QObject::connect(&beat, &QTimer::timeout, [&] {
    longestGap = std::max(longestGap, Clock::now() - lastBeat);
    lastBeat = Clock::now();
  });
  beat.start();

  const std::uintmax_t logStart = logSize();
  server->freeze();
  for (int press = 1; press <= 2; ++press) {
    SCOPED_TRACE(press);
    const Clock::time_point pressed = Clock::now();
    key(true);
    const bool answered = pumpUntil([&] { return pill.notice() == "Microphone not answering"; }, std::chrono::seconds(5));
    EXPECT_TRUE(answered) << logFrom(logStart);
    EXPECT_LT(Clock::now() - pressed, std::chrono::seconds(3));
    key(false);
    pumpFor(milliseconds(300));
  }
  beat.stop();
  EXPECT_LT(longestGap, milliseconds(1500)) << "the event loop waited for the sound server";

  server->thaw();
  pumpFor(milliseconds(500));
  const std::vector<float> speech = audiotest::sweep(1.5);
  std::thread speaker([&] { server->speakLive(speech); });
  key(true);
  pumpFor(milliseconds(1500 + 300));
  speaker.join();
  key(false);
  EXPECT_TRUE(pumpUntil([&] { return engine->count() >= 1; }, std::chrono::seconds(10)))
      << "the press after the server came back reached no engine:\n" << logFrom(logStart);
  parlet.reset();
  ASSERT_EQ(engine->recordings.size(), 1u);
  EXPECT_GT(engine->recordings[0].size(), speech.size() * 85 / 100) << "the recording lacks much of the phrase";
}

// The sound server is killed 1.2 s into a hold, as the user speaks: the pill says the rest was not
// recorded while the key is still down, and at the release the engine gets the phrase spoken before
// the kill, which is pasted; the log says the microphone was lost and how much audio was kept.
TEST_F(MicrophoneEndToEndTest, ASoundServerKilledDuringAHoldKeepsWhatWasSaidBefore) {
  ASSERT_NO_FATAL_FAILURE(startParlet());
  const OverlayModel& pill = parlet->controller().overlay().model();

  const std::uintmax_t logStart = logSize();
  const std::vector<float> speech = audiotest::sweep(1.2);
  std::thread speaker([&] { server->speakLive(speech); });
  key(true);
  pumpFor(milliseconds(1200 + 300));  // the phrase reaches the recording
  speaker.join();
  server->kill();
  const bool told = pumpUntil([&] { return pill.notice() == Pipeline::microphoneLostNotice; }, std::chrono::seconds(5));
  EXPECT_TRUE(told) << logFrom(logStart);
  key(false);
  EXPECT_TRUE(pumpUntil([&] { return engine->count() >= 1; }, std::chrono::seconds(10)))
      << "what was said before the kill reached no engine:\n" << logFrom(logStart);
  pumpFor(milliseconds(300));
  const std::string log = logFrom(logStart);
  parlet.reset();

  ASSERT_EQ(engine->recordings.size(), 1u);
  const std::vector<float>& recording = engine->recordings[0];
  ASSERT_GE(recording.size(), 800u);
  EXPECT_LT(audiotest::startWithin(speech, recording), 0.15) << "the first syllable is missing";
  EXPECT_GT(recording.size(), speech.size() * 80 / 100) << "the recording lacks much of what was said";
  EXPECT_NE(log.find("recorder FAILED: "), std::string::npos) << log;
  EXPECT_NE(log.find("pipeline: the microphone was lost after "), std::string::npos) << log;
  EXPECT_NE(log.find("pasting "), std::string::npos) << log;
  EXPECT_EQ(log.find("Mic unavailable"), std::string::npos) << log;
}

}  // namespace
}  // namespace parlet::app
