#include "Parlet/desktop/app/DesktopApplication.h"

#include <QApplication>
#include <QMessageBox>
#include <QRect>
#include <QRectF>
#include <QSystemTrayIcon>

#include <exception>
#include <string>

#include "Parlet/core/ParletLog.h"
#include "Parlet/core/Paster.h"
#include "Parlet/core/Pipeline.h"
#include "Parlet/core/Transcriber.h"
#include "Parlet/desktop/app/EngineWiring.h"
#include "Parlet/desktop/app/PathMonitorWatch.h"
#include "Parlet/desktop/ModelDownloadFeed.h"
#include "Parlet/desktop/PermissionText.h"
#include "Parlet/desktop/widgets/ArchiveWindow.h"
#include "Parlet/desktop/widgets/MenuWindow.h"
#include "Parlet/desktop/widgets/OverlayWindow.h"
#include "Parlet/desktop/widgets/QtWindowHandle.h"
#include "Parlet/desktop/widgets/Symbols.h"
#include "Parlet/desktop/widgets/TrayMenu.h"
#include "Parlet/desktop/widgets/WelcomeWindow.h"
#include "platform/Desktop/AtspiFocusedWidget.h"
#include "platform/Desktop/Compositing.h"
#include "platform/Desktop/EvdevAccessibility.h"
#include "platform/Desktop/GrantAccessWindow.h"
#include "platform/Desktop/InputServices.h"
#include "platform/Desktop/KeyboardLayoutWatch.h"
#include "platform/Desktop/LaunchAtLogin.h"
#include "platform/Desktop/QtPasteboard.h"
#include "platform/Desktop/WaylandClipboard.h"
#include "platform/Desktop/X11ClipboardRequests.h"
#include "platform/Desktop/X11FocusedApplication.h"
#include "platform/Desktop/XkbLayout.h"
#include "platform/System/Environment.h"

namespace parlet::app {
namespace {

class PipelineDictation : public Dictation {
 public:
  PipelineDictation(Pipeline::Callbacks callbacks, Pipeline::Dependencies dependencies)
      : pipeline_(std::move(callbacks), std::move(dependencies)) {}
  void prewarm() override { pipeline_.prewarm(); }
  void start() override { pipeline_.start(); }
  void stop() override { pipeline_.stop(); }
  void cancel() override { pipeline_.cancel(); }

 private:
  Pipeline pipeline_;
};

// Paste keys where the backend has none: the text stays on the clipboard for the user to paste.
class NoPasteKeys : public PasteKeys {
 public:
  bool sendPasteChord(platform::desktop::PasteChord) override {
    ParletLog::write("paste chord unavailable: the input backend cannot type it");
    return false;
  }
};

}  // namespace

struct DesktopApplication::Parts {
  kestrum::MainQueue& queue;
  std::unique_ptr<JsonFileSettings> ownSettings;
  std::shared_ptr<platform::desktop::QtPasteboard> pasteboard = std::make_shared<platform::desktop::QtPasteboard>();
  platform::desktop::InputServices input;  // trigger key, paste chord and trust of the chosen backend
  std::shared_ptr<PasteKeys> pasteKeys;
  std::shared_ptr<Paster> paster;
  std::shared_ptr<platform::desktop::X11FocusedApplication> focus;  // the paster's
  platform::desktop::LaunchAtLogin login;
  std::shared_ptr<ModelDownloadFeed> download;  // shared with the engine factory, which may outlive us
  std::shared_ptr<Transcriber> transcriber;
  std::shared_ptr<AudioRecorder> recorder;
  widgets::OverlayWindow pill;
  std::unique_ptr<AppController> app;
  std::unique_ptr<widgets::TrayMenu> tray;
  std::unique_ptr<platform::desktop::KeyboardLayoutWatch> layout;  // the key's label follows the layout
  std::shared_ptr<Parts*> self = std::make_shared<Parts*>(this);  // weak handle for the download feed

  explicit Parts(kestrum::MainQueue& queue) : queue(queue) {}
};

DesktopApplication::DesktopApplication(kestrum::MainQueue& queue, Options options)
    : parts_(std::make_unique<Parts>(queue)) {
  Parts& p = *parts_;
  // Every window (welcome, archive, notices) shows the pencil, as the launcher entry does.
  QApplication::setWindowIcon(widgets::applicationIcon());
  UserSettings* settings = options.settings;
  if (!settings) {
    p.ownSettings = std::make_unique<JsonFileSettings>(JsonFileSettings::defaultLocation());
    settings = p.ownSettings.get();
  }
  auto postToMain = [&queue](std::function<void()> work) { queue.post(std::move(work)); };
  p.input = platform::desktop::makeInputServices(postToMain, [](const std::string& line) { ParletLog::write(line); });
  p.pasteKeys = p.input.pasteKeys;
  if (!p.pasteKeys) p.pasteKeys = std::make_shared<NoPasteKeys>();
  Paster::Dependencies pasting;
  pasting.mainQueue = &queue;
  pasting.pasteboard = p.pasteboard;
  pasting.keys = p.pasteKeys;
  p.focus = std::make_shared<platform::desktop::X11FocusedApplication>();
  pasting.focus = p.focus;
  p.pill.setFocusedWindow([focus = p.focus]() -> std::optional<QRect> {
    const auto frame = focus->focusedWindowFrame();
    if (!frame) return std::nullopt;
    const qreal scale = qGuiApp->devicePixelRatio();  // X11's pixels per Qt coordinate
    return QRectF(frame->x / scale, frame->y / scale, frame->width / scale, frame->height / scale).toRect();
  });
  pasting.selection =
      std::make_shared<platform::desktop::QtPasteboard>(platform::desktop::QtPasteboard::Selection::primary);
  pasting.requests = std::make_shared<platform::desktop::X11ClipboardRequests>();
  // Native windows, which X11 cannot name, exist only on a Wayland session. There the user's
  // clipboard is kept and put back through the compositor's data control where it offers one: X11
  // sees a native window's clipboard only while an X window has the focus.
  if (!platform::system::environmentVariable("WAYLAND_DISPLAY").value_or("").empty()) {
    pasting.widget = std::make_shared<platform::desktop::AtspiFocusedWidget>();
    std::string why;
    if (auto wayland = platform::desktop::WaylandClipboard::connect(why)) {
      ParletLog::write("paste: the clipboard is kept through the compositor's " + wayland->protocol());
      pasting.pasteboard = std::make_shared<platform::desktop::DataControlPasteboard>(p.pasteboard, std::move(wayland));
    } else {
      ParletLog::write("paste: the clipboard is kept through Xwayland: " + why);
    }
  }
  p.paster = std::make_shared<Paster>(std::move(pasting));

  SpeechEngineFactory engines = std::move(options.engineFactory);
  if (!engines) {
    std::weak_ptr<Parts*> weak = p.self;
    p.download = std::make_shared<ModelDownloadFeed>(&queue, [weak](std::optional<double> fraction, std::int64_t total) {
      if (auto self = weak.lock(); self && (*self)->app) (*self)->app->setModelDownload(fraction, total);
    });
    auto feed = p.download;
    engines = applicationEngineFactory([feed](const kestrum::Progress& progress) { feed->handler()(progress); },
                                       [feed] { feed->finished(); });
  }
  p.transcriber = std::make_shared<Transcriber>(std::move(engines));
  if (options.recorderFactory) {
    AudioRecorder::Dependencies recording;
    recording.makeRecorder = std::move(options.recorderFactory);
    p.recorder = std::make_shared<AudioRecorder>(std::move(recording));
  }

  AppController::Dependencies d;
  d.mainQueue = &queue;
  d.settings = settings;
  d.archive = options.archive ? options.archive : &TranscriptArchive::shared();
  d.pasteboard = p.pasteboard;
  d.keyMonitors = p.input.keys.get();
  d.maskTriggerTap = [keys = p.pasteKeys] { keys->typeMaskingKey(); };
  d.makeDictation = [&p, archive = d.archive](Pipeline::Callbacks callbacks) -> std::unique_ptr<Dictation> {
    Pipeline::Dependencies parts;
    parts.mainQueue = &p.queue;
    parts.transcriber = p.transcriber;
    parts.paster = p.paster;
    parts.recorder = p.recorder;
    parts.archive = archive;
    return std::make_unique<PipelineDictation>(std::move(callbacks), std::move(parts));
  };
  d.isTrusted = [&p] { return p.input.accessibility().trusted; };
  d.untrustedReason = [&p] { return p.input.accessibility().reason; };
  if (p.input.showGrantSteps) {
    d.grantSteps = [] { return platform::desktop::grantAccessSteps(platform::desktop::currentUserName()); };
  }
  // The steps window of the evdev backend, its reason's paths kept whole where lines wrap.
  auto showSteps = [&p] {
    const auto status = p.input.accessibility();
    if (status.trusted) return p.input.showGrantSteps();
    platform::desktop::showGrantAccessWindow(keepPathsTogether(status.reason));
  };
  // The system's request for the permission: why it is missing and what to do, with the steps where
  // there are steps (the evdev backend). The welcome's permission page carries both itself.
  d.promptForTrust = [&p, showSteps] {
    const auto status = p.input.accessibility();
    if (status.trusted || (p.app && p.app->onboarding() && p.app->onboarding()->isShown())) return;
    if (p.input.showGrantSteps) return showSteps();
    auto* notice = new QMessageBox(QMessageBox::Warning, "Parlet", QString::fromStdString(keepPathsTogether(status.reason)));
    notice->setAttribute(Qt::WA_DeleteOnClose);
    notice->show();
  };
  d.openAccessibilitySettings = [&p, showSteps] {
    if (p.input.showGrantSteps) return showSteps();
    const auto status = p.input.accessibility();
    QMessageBox::information(nullptr, "Parlet",
                             status.trusted ? "Parlet can watch the trigger key and paste."
                                            : QString::fromStdString(status.reason));
  };
  // A tray may come or go while Parlet runs (a desktop extension switched on or off).
  d.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  d.makeMenuWindow = [](AppController& app) -> std::unique_ptr<WindowHandle> {
    auto* window = new widgets::MenuWindow(app);
    return std::make_unique<widgets::QtWindowHandle>(window, [window] { window->detach(); });
  };
  d.launchAtLoginEnabled = [&p] { return p.login.status() == platform::desktop::LaunchAtLogin::Status::enabled; };
  d.setLaunchAtLogin = [&p](bool on) { on ? p.login.registerItem() : p.login.unregister(); };
  d.placeOverlay = [&p] { p.pill.placeOnActiveScreen(); };
  d.makeOnboardingWindow = [](OnboardingController& controller) -> std::unique_ptr<WindowHandle> {
    auto* window = new widgets::WelcomeWindow(controller);
    return std::make_unique<widgets::QtWindowHandle>(window, [window] { window->detach(); });
  };
  d.makeArchiveWindow = [](ArchiveWindowController& controller,
                           std::unique_ptr<ArchiveViewModel> view) -> std::unique_ptr<WindowHandle> {
    auto* window = new widgets::ArchiveWindow(&controller, std::move(view));
    return std::make_unique<widgets::QtWindowHandle>(window, [window] { window->detach(); });
  };
  d.quit = [] { QApplication::quit(); };
  d.keyName = [](const HotkeyManager::Key& key) {
    return platform::desktop::currentLayoutKeyName(key.keyCode).value_or(key.title);
  };
  d.version = QApplication::applicationVersion().toStdString();
  d.network = std::make_unique<PathMonitorWatch>(queue);
  p.app = std::make_unique<AppController>(std::move(d));
}

DesktopApplication::~DesktopApplication() {
  Parts& p = *parts_;
  p.self.reset();
  if (p.download) p.download->close();  // a load still running keeps the feed, but not its queue
  p.pill.setModel(nullptr);
  p.layout.reset();
  p.tray.reset();
  p.app.reset();
  p.download.reset();
}

void DesktopApplication::start() {
  Parts& p = *parts_;
  p.tray = std::make_unique<widgets::TrayMenu>(*p.app);
  p.focus->watchMenu(p.tray->menu());
  p.app->launch();
  p.layout = std::make_unique<platform::desktop::KeyboardLayoutWatch>([&p] { p.app->keyboardLayoutChanged(); });
  p.pill.setCompositing(platform::desktop::compositingActive);
  p.pill.setModel(&p.app->overlay().model());  // maps the pill's window while the pill shows
}

AppController& DesktopApplication::controller() { return *parts_->app; }

}  // namespace parlet::app
