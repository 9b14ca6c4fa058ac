// A Qt program of the sanitizer build that leaks two objects of ours on purpose and exits: a plain
// block of 4242 bytes, and a QObject (its private part, made by Qt, leaks with it). The leak check at
// exit must report exactly those three blocks, whatever Qt keeps at start-up.
#include <QApplication>
#include <QObject>

namespace {

struct LeakedOnPurpose {
  char bytes[4242];
};

// Stored through a volatile pointer and dropped, so that the compiler keeps the allocations.
void* volatile sink = nullptr;

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  sink = new LeakedOnPurpose();
  sink = new QObject();
  sink = nullptr;
  return 0;
}
