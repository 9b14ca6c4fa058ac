// bench_taps [--smoke]: what a flood of trigger-key taps leaves behind. The whole application, on a
// scripted engine and the real microphone path against a sound server of the benchmark's own, under
// an X server of its own, gets four floods of 6,000 taps of Right Alt at 200 a second through XTEST,
// with 5 s of quiet after each. It prints the resident size after start-up and after each flood's
// quiet, the lines the flood wrote to standard error (every log line goes there) and the size of
// parlet.log then, with the processor and the load. --smoke: two floods of 300 taps; --taps N: floods
// of N taps.
#include <QApplication>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "Parlet/core/ParletLog.h"
#include "Parlet/core/TranscriptArchive.h"
#include "Parlet/core/UserSettings.h"
#include "Parlet/desktop/app/DesktopApplication.h"
#include "Parlet/desktop/app/QtMainQueue.h"
#include "bench/Desktop/ApplicationFolders.h"
#include "bench/MachineFacts.h"
#include "bench/ProcessStatus.h"
#include "platform/Audio/tests/PulseAudioServer.h"
#include "testsupport/XvfbSession.h"

// X11 last: Xlib's macros break Qt's headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class ScriptedEngine : public parlet::SpeechEngine {
 public:
  std::vector<parlet::EngineResult> transcribe(const std::string&) override { return {{" Tap. "}}; }
};

void pumpFor(milliseconds duration) {
  const auto end = Clock::now() + duration;
  while (Clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
}

std::uintmax_t lineCount(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::uintmax_t lines = 0;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) lines += buffer[i] == '\n';
    if (!in) break;
  }
  return lines;
}

std::uintmax_t sizeOf(const std::filesystem::path& file) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  return error ? 0 : size;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  int floods = smoke ? 2 : 4, taps = smoke ? 300 : 6000;
  if (argc == 3 && std::strcmp(argv[1], "--taps") == 0) taps = std::atoi(argv[2]);  // a profiler's run
  std::string whyNot;
  auto session = testsupport::XvfbSession::start({}, whyNot);
  if (!session) {
    std::printf("bench_taps: skipped, no X session: %s\n", whyNot.c_str());
    return 0;
  }
  audiotest::PulseAudioServer server(audiotest::PulseAudioServer::Microphone::live);
  if (server.whyNot()) {
    std::printf("bench_taps: skipped: %s\n", server.whyNot()->c_str());
    return 0;
  }
  const audiotest::LiveTone microphone(server, 440);
  const ApplicationFolders folder;
  QApplication app(argc, argv);

  // Standard error, where every log line goes, into a file of ours to count them.
  const std::filesystem::path printed = folder.path() / "stderr.txt";
  const int savedError = ::dup(STDERR_FILENO);
  const int errorFile = ::open(printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(errorFile, STDERR_FILENO);

  parlet::InMemorySettings settings;
  settings.setValue(parlet::UserSettings::hasOnboardedKey, true);
  parlet::TranscriptArchive archive(folder.path() / "transcripts.json");
  parlet::app::QtMainQueue queue;
  parlet::app::DesktopApplication::Options options;
  auto engine = std::make_shared<ScriptedEngine>();
  options.engineFactory = [engine](const parlet::EngineOptions&) { return engine; };
  options.settings = &settings;
  options.archive = &archive;
  auto parlet = std::make_unique<parlet::app::DesktopApplication>(queue, std::move(options));
  parlet->start();
  pumpFor(milliseconds(3000));  // start-up, the model, the audio system made ready

  Display* display = XOpenDisplay(nullptr);
  const KeyCode rightAlt = XKeysymToKeycode(display, XK_Alt_R);
  auto key = [&](bool down) {
    XTestFakeKeyEvent(display, rightAlt, down ? True : False, CurrentTime);
    XFlush(display);
  };
  const std::filesystem::path log = parlet::ParletLog::url();
  const std::string load = loadAveragesText();
  struct Row {
    long residentKb;
    std::uintmax_t lines, logBytes;
  };
  parlet::ParletLog::shared().flush();
  std::vector<Row> rows{{statusKilobytes("VmRSS:"), lineCount(printed), sizeOf(log)}};
  for (int flood = 0; flood < floods; ++flood) {
    auto due = Clock::now();
    for (int tap = 0; tap < taps; ++tap) {
      key(true);
      due += milliseconds(2) + std::chrono::microseconds(500);
      while (Clock::now() < due) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
      key(false);
      due += milliseconds(2) + std::chrono::microseconds(500);
      while (Clock::now() < due) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    pumpFor(milliseconds(5000));  // the last dictation ends, the pill and the clipboard settle
    parlet::ParletLog::shared().flush();
    rows.push_back({statusKilobytes("VmRSS:"), lineCount(printed), sizeOf(log)});
  }
  parlet.reset();
  XCloseDisplay(display);
  ::dup2(savedError, STDERR_FILENO);

  std::printf("bench_taps: %s, load before %s, after %s\n", processorName().c_str(), load.c_str(),
              loadAveragesText().c_str());
  std::printf("after start-up: resident %.1f MB, parlet.log %.2f MB\n", rows[0].residentKb / 1024.0,
              rows[0].logBytes / 1e6);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const double lines = static_cast<double>(rows[i].lines - rows[i - 1].lines);
    std::printf("after flood %zu (%d taps at 200 a second, 5 s quiet): resident %.1f MB (%+.1f MB), %.0f log lines "
                "(%.1f a tap), parlet.log %.2f MB\n",
                i, taps, rows[i].residentKb / 1024.0, (rows[i].residentKb - rows[i - 1].residentKb) / 1024.0, lines,
                lines / taps, rows[i].logBytes / 1e6);
  }
  return 0;
}
