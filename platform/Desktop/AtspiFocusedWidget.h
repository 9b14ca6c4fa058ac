// The focused widget of native windows as the accessibility bus (AT-SPI over D-Bus) tells it: asks the
// session bus for that bus, registers with its registry for focus changes and keeps the widget that
// gained the focus last. roleName() asks that widget's program whether it still has the focus and for
// its role, blocking for at most `bound` in all. Everything before that goes on in the event loop; until
// it is done, and without an accessibility bus, the role is unknown. It switches accessibility on for
// no program. Main thread only, with a Qt application; throws nothing.
//   AtspiFocusedWidget widget;  ...  if (widget.roleName() == "terminal") ...
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/Desktop/PasteSeams.h"

namespace platform::desktop {
namespace detail {
class AtspiListener;
}

class AtspiFocusedWidget : public FocusedWidget {
 public:
  struct Options {
    // The longest roleName() blocks: a program busy just after its field took the focus (a file
    // manager after a rename, a loaded machine) may take a few tenths of a second to answer.
    std::chrono::milliseconds bound{500};
  };

  AtspiFocusedWidget();
  explicit AtspiFocusedWidget(Options options);
  ~AtspiFocusedWidget() override;
  AtspiFocusedWidget(const AtspiFocusedWidget&) = delete;
  AtspiFocusedWidget& operator=(const AtspiFocusedWidget&) = delete;

  std::optional<std::string> roleName() override;
  // Whether it hears focus changes: connected to the accessibility bus and registered with its registry.
  bool listening() const;

 private:
  Options options_;
  std::unique_ptr<detail::AtspiListener> listener_;
};

}  // namespace platform::desktop
