#include "Parlet/desktop/app/tests/EndToEndSupport.h"

#include <QGuiApplication>
#include <QRect>
#include <QScreen>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "Parlet/core/ParletLog.h"

// X11 last: Xlib's macros break Qt's headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace parlet::app::endtoend {
namespace {

class SilentEngine : public SpeechEngine {
 public:
  std::vector<EngineResult> transcribe(const std::string&) override { return {}; }
};

}  // namespace

LocalParlet::LocalParlet(std::shared_ptr<SpeechEngine> engine) : archive(folder.path() / "transcripts.json") {
  environment.set("XDG_CONFIG_HOME", (folder.path() / "config").string());
  settings.setValue(UserSettings::hasOnboardedKey, true);
  DesktopApplication::Options options;
  if (!engine) engine = std::make_shared<SilentEngine>();
  options.engineFactory = [engine](const EngineOptions&) { return engine; };
  options.settings = &settings;
  options.archive = &archive;
  app = std::make_unique<DesktopApplication>(queue, std::move(options));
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

}  // namespace parlet::app::endtoend
