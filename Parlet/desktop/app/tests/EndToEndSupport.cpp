#include "Parlet/desktop/app/tests/EndToEndSupport.h"

#include <QGuiApplication>
#include <QProcess>
#include <QRect>
#include <QScreen>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "Parlet/core/ParletLog.h"
#include "platform/Desktop/tests/ForeignClipboard.h"

// X11 last: Xlib's macros break Qt's headers.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace parlet::app::endtoend {
namespace {

class SilentEngine : public SpeechEngine {
 public:
  std::vector<EngineResult> transcribe(const std::string&) override { return {}; }
};

class SayingEngine : public SpeechEngine {
 public:
  explicit SayingEngine(std::string text) : text_(std::move(text)) {}
  std::vector<EngineResult> transcribe(const std::string&) override { return {{" " + text_ + " "}}; }

 private:
  std::string text_;
};

}  // namespace

std::shared_ptr<SpeechEngine> engineSaying(const std::string& text) { return std::make_shared<SayingEngine>(text); }

bool installed(const std::string& program) {
  return QProcess::execute("sh", {"-c", QString::fromStdString("command -v " + program + " >/dev/null")}) == 0;
}

LocalParlet::LocalParlet(std::shared_ptr<SpeechEngine> engine, bool scriptedMicrophone)
    : archive(folder.path() / "transcripts.json") {
  environment.set("XDG_CONFIG_HOME", (folder.path() / "config").string());
  settings.setValue(UserSettings::hasOnboardedKey, true);
  DesktopApplication::Options options;
  if (!engine) engine = std::make_shared<SilentEngine>();
  options.engineFactory = [engine](const EngineOptions&) { return engine; };
  if (scriptedMicrophone)
    options.recorderFactory = captureRecorderFactory([this] {
      microphone = std::make_shared<platform::audio::FakeCaptureEngine>();
      return microphone;
    });
  options.settings = &settings;
  options.archive = &archive;
  app = std::make_unique<DesktopApplication>(queue, std::move(options));
}

void holdSpeaking(desktoptest::XTestDisplay& keyboard, unsigned key,
                  const std::shared_ptr<platform::audio::FakeCaptureEngine>& microphone, milliseconds length) {
  keyboard.key(key, true);
  EXPECT_TRUE(pumpUntil([&] { return microphone && microphone->isRunning(); })) << "no recording started";
  const auto samples = static_cast<std::size_t>(length.count()) * 16;
  for (std::size_t sample = 0; microphone && sample < samples;) {
    std::vector<float> tone(320);
    for (float& value : tone) value = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440 * double(sample++) / 16000));
    EXPECT_TRUE(microphone->push({tone})) << "the recording ended early";
    pumpFor(milliseconds(20));
  }
  keyboard.key(key, false);
}

unsigned long activeWindow(Display* d) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), 0, 1, False, XA_WINDOW, &type,
                     &format, &count, &after, &data);
  const Window active = data && count == 1 ? *reinterpret_cast<Window*>(data) : None;
  if (data) XFree(data);
  return active;
}

std::optional<std::string> readClipboardWhilePumping(const std::string& target, const std::string& selection) {
  auto reading = std::async(std::launch::async, [=] { return desktoptest::readClipboard(target, selection); });
  pumpUntil([&] { return reading.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            std::chrono::seconds(10));
  return reading.get();
}

void useOwnPrivateFolder() {
  struct Folder {
    std::string path = (std::filesystem::temp_directory_path() / "parlet-e2e-XXXXXX").string();
    Folder() {
      if (!::mkdtemp(path.data())) path.clear();
    }
    ~Folder() {
      std::error_code ignored;  // best effort: a leftover folder in the temporary directory harms nothing
      if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
  };
  static const Folder folder;
  if (!folder.path.empty()) ::setenv("XDG_RUNTIME_DIR", folder.path.c_str(), 1);
}

std::string logFrom(std::uintmax_t offset) {
  ParletLog::shared().flush();
  std::ifstream file(ParletLog::url(), std::ios::binary);
  file.seekg(static_cast<std::streamoff>(offset));
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::uintmax_t logSize() {
  ParletLog::shared().flush();
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(ParletLog::url(), error);
  return error ? 0 : size;
}

int pillPixels(const QImage& screen) {
  const QSize size = QGuiApplication::primaryScreen()->size();
  const QRect panel((size.width() - pillWidth) / 2, size.height() - 80 - pillHeight, pillWidth, pillHeight);
  const QRgb background = screen.pixel(5, size.height() - 5);
  int differing = 0;
  for (int y = panel.top(); y <= panel.bottom(); ++y)
    for (int x = panel.left(); x <= panel.right(); ++x) differing += screen.pixel(x, y) != background;
  return differing;
}

unsigned keyNamed(std::string_view name) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 0;
  unsigned found = 0;
  XkbDescPtr keyboard = XkbGetMap(display, 0, XkbUseCoreKbd);
  if (keyboard && XkbGetNames(display, XkbKeyNamesMask, keyboard) == Success && keyboard->names)
    for (int code = keyboard->min_key_code; code <= keyboard->max_key_code && !found; ++code)
      if (std::string_view(keyboard->names->keys[code].name, strnlen(keyboard->names->keys[code].name, XkbKeyNameLength)) == name)
        found = static_cast<unsigned>(code);
  if (keyboard) XkbFreeKeyboard(keyboard, XkbAllComponentsMask, True);
  XCloseDisplay(display);
  return found;
}

PasteTarget::PasteTarget(const QStringList& arguments) {
  process.setProgram(PARLET_PASTE_TARGET);
  process.setArguments(arguments);
  process.start();
}

PasteTarget::~PasteTarget() {
  process.closeWriteChannel();
  if (!process.waitForFinished(2000)) process.kill();
  process.waitForFinished(2000);
}

void PasteTarget::poll() {
  while (process.canReadLine()) {
    const std::string line = process.readLine().trimmed().toStdString();
    if (line == "ready") ready = true;
    if (line.rfind("text:", 0) == 0) text = line.substr(5);
    if (line.rfind("second:", 0) == 0) second = line.substr(7);
  }
}

}  // namespace parlet::app::endtoend
