// bench_paste [--smoke]: how soon a dictation lands. The whole application, on a scripted engine and
// a scripted microphone, under an X server of the benchmark's own (with a tray host and a compositor,
// as the desktop tests have them), dictates 20 times into a Qt text field of another process: each
// timed from the trigger key's release to the field showing the text, beside the paste chord's wait
// (from "paste: front" to "paste: posted" in the application's log). Median and maximum of each, with
// the processor and the load. --smoke dictates 3 times.
#include <QApplication>
#include <QProcess>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <numbers>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "Parlet/core/ParletLog.h"
#include "Parlet/core/TranscriptArchive.h"
#include "Parlet/core/UserSettings.h"
#include "Parlet/desktop/app/DesktopApplication.h"
#include "Parlet/desktop/app/QtMainQueue.h"
#include "bench/Desktop/ApplicationFolders.h"
#include "bench/MachineFacts.h"
#include "platform/Audio/FakeCaptureEngine.h"
#include "testsupport/XvfbSession.h"

// X11 last: Xlib's macros break Qt's headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kText = "Parlet types what you say.";

class ScriptedEngine : public parlet::SpeechEngine {
 public:
  std::vector<parlet::EngineResult> transcribe(const std::string&) override { return {{" " + kText + " "}}; }
};

void pumpFor(milliseconds duration) {
  const auto end = Clock::now() + duration;
  while (Clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
}

template <class Done>
bool pumpUntil(Done done, milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  }
  return true;
}

// Milliseconds since midnight of a log line's "[hh:mm:ss.mmm]" stamp.
std::optional<double> stamp(const std::string& line) {
  int h = 0, m = 0, s = 0, ms = 0;
  if (std::sscanf(line.c_str(), "[%d:%d:%d.%d]", &h, &m, &s, &ms) != 4) return std::nullopt;
  return ((h * 60 + m) * 60 + s) * 1000.0 + ms;
}

// The chord's waits in the log: "paste: front" to the "paste: posted" after it.
std::vector<double> chordWaits(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::vector<double> waits;
  double front = -1;  // none yet
  for (std::string line; std::getline(in, line);) {
    const auto time = stamp(line);
    if (!time) continue;
    if (line.find("paste: front=") != std::string::npos) front = *time;
    if (line.find("paste: posted") != std::string::npos && front >= 0) {
      waits.push_back(*time - front);
      front = -1;
    }
  }
  return waits;
}

struct Figures {
  double median = 0, max = 0;
};

Figures figures(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const int dictations = smoke ? 3 : 20;
  std::string whyNot;
  auto session = testsupport::XvfbSession::start({}, whyNot);
  if (!session) {
    std::printf("bench_paste: skipped, no X session: %s\n", whyNot.c_str());
    return 0;
  }
  const ApplicationFolders folder;
  QApplication app(argc, argv);

  QProcess target;
  target.start(PARLET_PASTE_TARGET, QStringList{});
  std::string field;
  bool ready = false;
  auto poll = [&] {
    while (target.canReadLine()) {
      const std::string line = target.readLine().trimmed().toStdString();
      if (line == "ready") ready = true;
      if (line.rfind("text:", 0) == 0) field = line.substr(5);
    }
  };
  if (!pumpUntil([&] { poll(); return ready; }, std::chrono::seconds(20))) {
    std::printf("bench_paste: the Qt field never got the focus\n");
    return 1;
  }

  parlet::InMemorySettings settings;
  settings.setValue(parlet::UserSettings::hasOnboardedKey, true);
  parlet::TranscriptArchive archive(folder.path() / "transcripts.json");
  parlet::app::QtMainQueue queue;
  std::shared_ptr<platform::audio::FakeCaptureEngine> microphone;
  parlet::app::DesktopApplication::Options options;
  auto engine = std::make_shared<ScriptedEngine>();
  options.engineFactory = [engine](const parlet::EngineOptions&) { return engine; };
  options.recorderFactory = parlet::captureRecorderFactory([&] {
    microphone = std::make_shared<platform::audio::FakeCaptureEngine>();
    return microphone;
  });
  options.settings = &settings;
  options.archive = &archive;
  auto parlet = std::make_unique<parlet::app::DesktopApplication>(queue, std::move(options));
  parlet->start();

  Display* display = XOpenDisplay(nullptr);
  const KeyCode rightAlt = XKeysymToKeycode(display, XK_Alt_R);
  auto key = [&](bool down) {
    XTestFakeKeyEvent(display, rightAlt, down ? True : False, CurrentTime);
    XSync(display, False);
  };
  const std::string load = loadAveragesText();
  std::vector<double> landed;
  int failed = 0;
  std::string expected;
  for (int i = 0; i < dictations; ++i) {
    key(true);
    if (!pumpUntil([&] { return microphone && microphone->isRunning(); }, std::chrono::seconds(5))) {
      key(false);
      ++failed;
      continue;
    }
    for (std::size_t sample = 0; sample < 16000;) {  // a second of tone
      std::vector<float> tone(320);
      for (float& value : tone) value = 0.3f * float(std::sin(2 * std::numbers::pi * 440 * double(sample++) / 16000));
      microphone->push({tone});
      pumpFor(milliseconds(20));
    }
    key(false);
    const auto released = Clock::now();
    expected += kText;
    if (pumpUntil([&] { poll(); return field == expected; }, std::chrono::seconds(10)))
      landed.push_back(std::chrono::duration<double, std::milli>(Clock::now() - released).count());
    else
      ++failed, expected = field;
    pumpFor(milliseconds(900));  // the clipboard comes back, the next dictation starts afresh
  }
  const Figures text = figures(landed);
  const Figures wait = figures(chordWaits(parlet::ParletLog::url()));
  std::printf("bench_paste: %s, load before %s, after %s\n", processorName().c_str(), load.c_str(),
              loadAveragesText().c_str());
  std::printf("release to text in a Qt field: median %.0f ms, max %.0f ms (%zu landed, %d failed)\n", text.median,
              text.max, landed.size(), failed);
  std::printf("the chord's wait (paste: front to paste: posted): median %.0f ms, max %.0f ms\n", wait.median, wait.max);
  parlet.reset();
  target.closeWriteChannel();
  target.waitForFinished(3000);
  XCloseDisplay(display);
  return failed == 0 ? 0 : 1;
}
