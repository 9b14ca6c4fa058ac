// Another application for the end-to-end test: a window with one text field that takes the keyboard
// focus, says "ready" on standard output once it has it, and then prints "text:" and the field's
// text after every change. It ends when its standard input closes. With "--paste-after MS" it is a
// program busy when Ctrl+V comes: it fetches the clipboard MS later; with "--ignore-paste" it never
// pastes (Ctrl+V does nothing). "--title TEXT" names its window (default: "paste target"). With
// "--second-field" a second field follows (Tab reaches it) that pastes as usual and prints "second:"
// and its text after every change.
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <unistd.h>

#include <cstdio>

namespace {

// Takes Ctrl+V away from the field: pastes `delayMs` later, or never when that is negative.
class LatePaste : public QObject {
 public:
  LatePaste(QLineEdit* field, int delayMs) : field_(field), delayMs_(delayMs) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_V || !(key->modifiers() & Qt::ControlModifier)) return false;
    if (delayMs_ >= 0) QTimer::singleShot(delayMs_, Qt::PreciseTimer, field_, [field = field_] { field->paste(); });
    return true;
  }

 private:
  QLineEdit* field_;
  int delayMs_;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  int pasteDelay = 0;  // negative: never
  const QStringList arguments = QCoreApplication::arguments();
  if (arguments.contains("--ignore-paste")) pasteDelay = -1;
  if (const auto at = arguments.indexOf("--paste-after"); at >= 0 && at + 1 < arguments.size())
    pasteDelay = arguments[at + 1].toInt();
  QApplication::setApplicationName("PasteTarget");
  QWidget window;
  const auto title = arguments.indexOf("--title");
  window.setWindowTitle(title >= 0 && title + 1 < arguments.size() ? arguments[title + 1] : "paste target");
  auto* layout = new QVBoxLayout(&window);
  auto* field = new QLineEdit;
  layout->addWidget(field);
  LatePaste late(field, pasteDelay);
  if (pasteDelay != 0) field->installEventFilter(&late);
  if (arguments.contains("--second-field")) {
    auto* second = new QLineEdit;
    layout->addWidget(second);
    QObject::connect(second, &QLineEdit::textChanged, [](const QString& text) {
      std::printf("second:%s\n", text.toUtf8().constData());
      std::fflush(stdout);
    });
  }
  window.resize(320, 80);
  window.move(40, 40);
  window.show();
  QObject::connect(field, &QLineEdit::textChanged, [](const QString& text) {
    std::printf("text:%s\n", text.toUtf8().constData());
    std::fflush(stdout);
  });
  bool ready = false;
  QTimer focus;
  QObject::connect(&focus, &QTimer::timeout, [&] {
    window.activateWindow();
    field->setFocus();
    if (!ready && QGuiApplication::focusWindow() && QApplication::focusWidget() == field) {
      ready = true;
      std::printf("ready\n");
      std::fflush(stdout);
      focus.stop();
    }
  });
  focus.start(50);
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[256];
    if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) QApplication::quit();
  });
  return app.exec();
}
